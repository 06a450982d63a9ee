// A program that fails on demand, with the crash capture installed as the real program does it
// (MARLOW_CRASH_NO_HOOK=1 leaves it out, for comparing exit statuses). Prints the line of the
// failure first so the test can check the report's place.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "account/crash_capture.hpp"
#include "core/panic.hpp"

namespace {

void say_line(int line) {
  std::printf("line %d\n", line);
  std::fflush(stdout);
}

// An address in the first page, never mapped; not the null pointer itself, which the compiler
// may treat as undefined and drop.
volatile int* near_null() {
  const char* env = std::getenv("CRASH_CHILD_ADDRESS");
  return reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(env ? std::strtoul(env, nullptr, 0) : 8));
}

// A real integer division by zero: the processor's fault, not the sanitizer's report.
__attribute__((no_sanitize("undefined"), noinline)) int divide(int a, int b) {
  volatile int x = a;
  volatile int y = b;
  say_line(__LINE__ + 1);
  return x / y;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int depth_of(volatile char* above, int n) {
  volatile char frame[512];
  frame[0] = static_cast<char>(n);
  frame[511] = above ? above[0] : 0;
  return depth_of(frame, n + 1) + frame[1];
}
#pragma GCC diagnostic pop

}  // namespace

int main(int argc, char** argv) {
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  if (!std::getenv("MARLOW_CRASH_NO_HOOK")) marlow::crash_reports::install_panic_hook();
  const std::string mode = argc > 1 ? argv[1] : "start";
  if (mode == "start") return 0;
  if (mode == "panic") {
    say_line(__LINE__ + 1);
    marlow::core::panic("could not open /home/ana/Show/Final Cut.mov for Bearer abc123");
  }
  if (mode == "panic-person") {
    // A failure that spells the person's login name, a folder of their home and two secrets.
    const char* home = std::getenv("HOME");
    const std::string text = marlow::crash_reports::this_person().login + " could not write " +
                             std::string(home ? home : "") +
                             "/Wedding Films/take 1.mov (refresh_token=abc, GET https://h.example/cb#access_token=xyz)";
    say_line(__LINE__ + 1);
    marlow::core::panic(text);
  }
  if (mode == "throw") {
    say_line(__LINE__ + 1);
    throw std::runtime_error("bad state in /home/ana/x/take.wav");
  }
  if (mode == "throw-int") {
    say_line(__LINE__ + 1);
    throw 42;
  }
  if (mode == "null-write") {
    say_line(__LINE__ + 1);
    *near_null() = 1;
  }
  if (mode == "abort") {
    say_line(__LINE__ + 1);
    std::abort();
  }
  if (mode == "bus") {
    // A mapping past the end of an empty file: touching it is a bus error.
    std::FILE* f = std::tmpfile();
    auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fileno(f), 0));
    if (page == MAP_FAILED) return 3;
    say_line(__LINE__ + 1);
    page[0] = 1;
  }
  if (mode == "trap") {
    say_line(__LINE__ + 1);
    __builtin_trap();
  }
  if (mode == "divide") {
    return divide(1, std::getenv("CRASH_CHILD_NEVER_SET") ? 1 : 0);
  }
  if (mode == "stack-overflow") {
    say_line(__LINE__ + 1);
    return depth_of(nullptr, 0);
  }
  if (mode == "two-threads") {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        *near_null() = 1;
      });
    }
    for (auto& t : threads) t.join();
  }
  if (mode == "allocator") {
    // Another thread keeps taking and giving back the allocator's lock while this one faults.
    std::atomic<bool> started{false};
    std::thread churn([&] {
      std::vector<void*> held(64, nullptr);
      for (std::size_t k = 0;; ++k) {
        std::free(held[k % held.size()]);
        held[k % held.size()] = std::malloc(16 + (k * 7919) % 65536);
        started.store(true);
      }
    });
    while (!started.load()) {
    }
    ::usleep(20'000);
    say_line(__LINE__ + 1);
    *near_null() = 1;
    churn.join();
  }
  if (mode == "kill-me") {
    // Waits for the test's signal (a signal another process sends).
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  return 2;
}
