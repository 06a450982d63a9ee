#include "account/crash_reports.hpp"

#include "account/build_id.hpp"

namespace marlow::crash_reports {

std::string stamped_target() { return build_id::BuildId::current(build_id::FALLBACK_VERSION).target; }

bool caller_allowed(const Caller& caller) { return page_allowed(caller.label, caller.page_url, stamped_target()); }

core::Result<std::filesystem::path> gate(const Caller& caller, const GateTexts& texts) {
  return gate(caller, stamped_target(), texts);
}

core::Result<std::filesystem::path> data_dir_for(const Caller& caller) {
  return gate(caller, GateTexts{refusal_for("crash reports"), app_data_dir_unavailable()});
}

}  // namespace marlow::crash_reports
