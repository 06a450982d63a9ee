#include "shell/bridge.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/url.hpp"

namespace marlow::bridge {
namespace {
constexpr const char* LOG_TARGET = "marlow_desktop_lib::bridge";
}

std::string not_allowed_message(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string not_found_message(std::string_view command) { return fmt::format("Command {} not found", command); }

Bridge::Bridge(platform::Webshell& shell, const grants::GrantTable& grants, const dispatcher::Dispatcher& dispatcher,
               const page_api::PageApi& page_api)
    : shell_(&shell), grants_(&grants), dispatcher_(&dispatcher), page_api_(&page_api) {}

void Bridge::handle(platform::PageCall pc, std::function<void(platform::PageAnswer)> answer) const {
  if (!grants_->allows(pc.command, pc.window_label, pc.page_url)) {
    core::log(LOG_TARGET, core::Level::Warn, "[bridge] refused {} from window {} on {}", pc.command, pc.window_label,
              core::origin_and_path(pc.page_url));
    answer(platform::PageAnswer::rejected(not_allowed_message(pc.command)));
    return;
  }
  dispatcher::Call call{pc.command, std::move(pc.args), core::Caller{pc.window_label, pc.page_url},
                        dispatcher::Reply(pc.command, std::move(answer))};
  // A page that sends no arguments sends an empty object.
  if (call.args.is_null()) call.args = core::Json::object();
  // The transports refuse deep text before parsing it; a call handed over already built is held
  // to the same bound before anything copies or prints it.
  if (core::nests_deeper_than(call.args, core::MAX_JSON_DEPTH)) {
    call.reply.fail(fmt::format("invalid args for command `{}`: {}", call.name, core::too_deep_message()));
    return;
  }
  if (!call.args.is_object()) {
    call.reply.fail(fmt::format("invalid args for command `{}`: invalid type: {}, expected a map", call.name,
                                core::describe(call.args)));
    return;
  }
  const dispatcher::Env env{shell_};
  if (page_api_->call(call, env)) return;
  if (dispatcher_->dispatch(call)) return;
  call.reply.fail(not_found_message(call.name));
}

void Bridge::install() const {
  shell_->set_page_call_handler([this](platform::PageCall call, std::function<void(platform::PageAnswer)> answer) {
    handle(std::move(call), std::move(answer));
  });
}

}  // namespace marlow::bridge
