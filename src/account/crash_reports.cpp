#include "account/crash_reports.hpp"

#include "account/build_id.hpp"

namespace marlow::crash_reports {

std::string stamped_target() { return build_id::BuildId::current(build_id::FALLBACK_VERSION).target; }

bool caller_allowed(const core::Caller& caller) { return core::page_allowed(caller.label, caller.page_url, stamped_target()); }

core::Result<std::filesystem::path> gate(const core::Caller& caller, const core::GateTexts& texts) {
  return gate(caller, stamped_target(), texts);
}

core::Result<std::filesystem::path> data_dir_for(const core::Caller& caller) {
  return gate(caller, core::GateTexts{core::refusal_for("crash reports"), core::app_data_dir_unavailable()});
}

}  // namespace marlow::crash_reports
