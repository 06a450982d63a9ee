// Prints what the crash-report gate answers for a page, with the stamped target of the
// Info.plist found beside this program. The caller-check test runs copies of it.
#include <iostream>

#include "account/crash_reports.hpp"

int main(int argc, char** argv) {
  using namespace marlow;
  if (argc != 2) return 2;
  core::Caller caller{"main", argv[1]};
  auto answer = crash_reports::data_dir_for(caller);
  std::cout << "caller-check target=" << crash_reports::stamped_target() << "\n"
            << "caller-check allowed=" << crash_reports::caller_allowed(caller) << "\n"
            << "caller-check answer=" << (answer.ok() ? answer->string() : "refused: " + answer.error()) << "\n";
  return 0;
}
