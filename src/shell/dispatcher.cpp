/*
 * Finds the table entry for a named call and runs it in place, or moves the call into a task for
 * the runtime. Both ways pass through run_guarded, which turns an escaping exception into a
 * rejection. Reply uses its send function as the mark of an open call: answering empties it, and a
 * destructor that still finds it rejects the call.
 */
#include "shell/dispatcher.hpp"

#include <exception>
#include <memory>

#include <fmt/format.h>

#include "core/log.hpp"
#include "shell/workspace_windows.hpp"

namespace marlow::dispatcher {
namespace {

constexpr const char* LOG_TARGET = "marlow_desktop_lib";

// Runs an entry; a body that throws fails its call instead of taking the thread down.
void run_guarded(const Handler& handler, Call& call, const Env& env) {
  try {
    handler(call, env);
  } catch (const std::exception& e) {
    core::log("marlow_desktop_lib::dispatcher", core::Level::Error, "[bridge] command {} threw: {}", call.name,
              e.what());
    // Does nothing if the handler had already answered or had moved the reply elsewhere; in the
    // second case the new holder still owes the answer.
    call.reply.fail(fmt::format("{}: internal error: {}", call.name, e.what()));
  } catch (...) {
    core::log("marlow_desktop_lib::dispatcher", core::Level::Error, "[bridge] command {} threw", call.name);
    call.reply.fail(fmt::format("{}: internal error", call.name));
  }
}

}  // namespace

std::string_view mode_word(Mode mode) {
  switch (mode) {
    case Mode::Main: return "main";
    case Mode::Task: return "task";
    case Mode::Blocking: return "blocking";
    case Mode::Fetch: return "fetch";
  }
  return "main";
}

Reply::Reply(std::string command, Send send) : command_(std::move(command)), send_(std::move(send)) {}

Reply::Reply(Reply&& other) noexcept : command_(std::move(other.command_)), send_(std::move(other.send_)) {
  // A moved-from std::function has an unspecified state, so without this the old reply could
  // answer a second time when destroyed.
  other.send_ = nullptr;
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The call held until now would lose its answer when overwritten, so it is rejected first.
    if (send_) send(platform::PageAnswer::rejected(fmt::format("command {} ended without an answer", command_)));
    command_ = std::move(other.command_);
    send_ = std::move(other.send_);
    other.send_ = nullptr;
  }
  return *this;
}

Reply::~Reply() {
  if (send_) send(platform::PageAnswer::rejected(fmt::format("command {} ended without an answer", command_)));
}

void Reply::send(platform::PageAnswer answer) {
  // Emptied before the call, so a callback that comes back to this reply finds it answered.
  auto out = std::move(send_);
  send_ = nullptr;
  if (out) out(std::move(answer));
}

void Reply::ok(core::Json value) {
  if (!send_) return;
  send(platform::PageAnswer::resolved(std::move(value)));
}

void Reply::fail(core::Rejection reason) {
  if (!send_) return;
  send(platform::PageAnswer::rejected(std::move(reason)));
}

Dispatcher::Dispatcher(std::vector<Entry> entries, platform::Webshell& shell, core::Runtime& runtime)
    : entries_(std::move(entries)), env_{&shell}, runtime_(&runtime) {
  // emplace keeps the first row if a name occurs twice. The index stores positions, so entries_
  // must keep its order afterwards.
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].name, i);
}

const Entry* Dispatcher::find(std::string_view name) const {
  if (name.size() < MIN_NAME || name.size() > MAX_NAME) return nullptr;
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.emplace_back(e.name);
  return out;
}

bool Dispatcher::dispatch(Call& call) const {
  const Entry* entry = find(call.name);
  if (!entry) return false;
  if (entry->mode == Mode::Main) {
    run_guarded(entry->handler, call, env_);
    return true;
  }
  // A fetch counts against its window's share of the lanes.
  std::string share = call.caller.label;
  // The call moves whole into the task; the task owns the answer from here on.
  auto task = [handler = entry->handler, env = env_, owned = std::make_shared<Call>(std::move(call))] {
    // std::function needs a copyable closure and Call can only be moved, hence the shared pointer.
    // If the task is dropped without running, destroying the Call rejects it through Reply.
    run_guarded(handler, *owned, env);
  };
  if (entry->mode == Mode::Task) runtime_->spawn(std::move(task));
  else if (entry->mode == Mode::Fetch) runtime_->spawn_fetch(std::move(task), std::move(share));
  else runtime_->spawn_blocking(std::move(task));
  return true;
}

void trimhall_open_window(platform::Webshell& shell) { workspace_windows::open(shell, workspace_windows::TRIMHALL); }

void studio_open_window(platform::Webshell& shell) { workspace_windows::open(shell, workspace_windows::STUDIO); }

}  // namespace marlow::dispatcher
