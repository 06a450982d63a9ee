// Running one test in a process of its own, for tests that leave process-wide state behind.
#pragma once

namespace marlow::testkit {

// For a test that leaves process-wide state behind it (the quit flags, which nothing lowers
// again): when this process runs other tests too, runs the calling test again in a process of
// its own, fails the calling test with that run's output when it fails, and answers true (the
// caller returns at once); answers false when the caller is to run the test here.
bool ran_in_own_process();

}  // namespace marlow::testkit
