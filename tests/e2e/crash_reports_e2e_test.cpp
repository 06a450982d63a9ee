// Crash reports end to end: the real program, killed by a signal while its editor page is up,
// lists one redacted report to that page after the next start.
#include <csignal>

#include <gtest/gtest.h>

#include "account/crash_store.hpp"
#include "cache/kv_cache.hpp"
#include "core/paths.hpp"
#include "e2e/e2e_harness.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using e2e::Harness;

namespace {

// PAGE_HELPERS goes ahead of the script in the same element, because the scripts call its report
// and settle as soon as they run.
std::string page(const std::string& script) {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>editor</title></head><body><script>") +
         e2e::PAGE_HELPERS + script + "</script></body></html>";
}

}  // namespace

TEST(E2eCrashReports, AProgramKilledBySigsegvListsOneReportAfterTheNextStart) {
  Harness h;
  const auto data = *core::app_data_dir();
  // Consent is on disk before the first launch, so it already holds when the crash comes.
  testkit::write_file(
      crash_reports::consent_entry_path(data),
      kv_cache::entry_text(kv_cache::KvEntry{"first-run", R"({"crash_reports":true,"crash_send":true})"}));
  h.serve("/editor", {page("report('ready', true);"), {}});
  h.serve("/list", {page("(async () => { const shell = window.__MARLOW_SHELL__;"
                         " await report('pending', await settle(shell.invoke('crash_reports_pending', {}))); })();"),
                    {}});
  h.launch(std::string(e2e::ORIGIN) + "/editor");
  h.wait_report("ready");
  const pid_t program = h.program_pid();
  // A pid of 0 would make kill signal the test's own process group, and -1 nearly every process it
  // may reach.
  ASSERT_GT(program, 0);
  ASSERT_EQ(::kill(program, SIGSEGV), 0);
  // Waiting here also keeps the next launch from being handed to an instance that is still
  // running.
  EXPECT_NE(h.wait_end(), 0);

  h.launch(std::string(e2e::ORIGIN) + "/list");
  const core::Json answer = h.wait_report("pending");
  // Each check guards the indexing after it: value[0] needs an array that holds a row.
  ASSERT_TRUE(answer.is_object()) << answer;
  ASSERT_EQ(answer["ok"], true) << answer;
  ASSERT_TRUE(answer["value"].is_array()) << answer;
  ASSERT_EQ(answer["value"].size(), 1u) << answer;
  const core::Json& report = answer["value"][0];
  EXPECT_EQ(report["kind"], "native_panic");
  EXPECT_TRUE(crash_reports::is_report_id(report["report_id"].get<std::string>()));
  const std::string message = report["message"].get<std::string>();
  // The sender is this test, so with pid 4242 the message starts "SIGSEGV (sent by another
  // process, pid 4242) at "; what follows is left unchecked.
  EXPECT_TRUE(message.starts_with("SIGSEGV (sent by another process, pid " + std::to_string(::getpid()) + ") at "))
      << message;
  // Nothing of the user's folders reaches the page.
  EXPECT_EQ(report["backtrace"].get<std::string>().find(h.home().string()), std::string::npos);
  EXPECT_EQ(message.find(h.home().string()), std::string::npos);
  EXPECT_EQ(h.stop(), 0);
}
