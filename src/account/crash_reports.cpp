/*
 * Ties access to the user's data to the origin stamped into this build: the checks hand the caller
 * and a freshly read stamped_target() to the rules in core. crash_log_person stands apart and asks
 * for a local page instead.
 */
#include "account/crash_reports.hpp"

#include "account/build_id.hpp"
#include "account/crash_redact.hpp"
#include "config/grants.hpp"
#include "core/text.hpp"

namespace marlow::crash_reports {

std::string stamped_target() { return build_id::BuildId::current(build_id::FALLBACK_VERSION).target; }

bool caller_allowed(const core::Caller& caller) {
  return core::page_allowed(caller.label, caller.page_url, stamped_target());
}

// Not a recursion: the gate declared here takes two arguments, so the three-argument call resolves
// through its argument types to core's.
core::Result<std::filesystem::path> gate(const core::Caller& caller, const core::GateTexts& texts) {
  return gate(caller, stamped_target(), texts);
}

core::Result<std::filesystem::path> data_dir_for(const core::Caller& caller) {
  return gate(caller, core::GateTexts{core::refusal_for("crash reports"), core::app_data_dir_unavailable()});
}

core::Result<core::Json> crash_log_person(const core::Caller& caller) {
  if (!grants::is_local_page(caller.page_url)) return core::err(std::string("crash log: only the program's own pages"));
  const Person who = this_person();
  // A name that is not UTF-8 can never stand in a page's text: it is not sent at all.
  const auto said = [](const std::string& s) { return core::is_valid_utf8(s) ? s : std::string(); };
  return core::Json{{"home", said(who.home)}, {"login", said(who.login)}};
}

}  // namespace marlow::crash_reports
