// Installs two releases in turn, for ever, into the installed tree of the program at argv[1],
// each started once after its install (each pass clears leftovers first, as a check does): the
// test kills it at random moments.
// usage: update_install_probe <exe> <archive A> <version A> <archive B> <version B>
#include <cstdio>

#include "account/update_install.hpp"

int main(int argc, char** argv) {
  using namespace marlow;
  if (argc != 6) return 2;
  auto layout = update_install::layout_for_exe(argv[1]);
  if (!layout) {
    std::fprintf(stderr, "%s\n", layout.error().c_str());
    return 1;
  }
  const auto running = semver::parse(layout->running);
  if (!running) return 1;
  for (int i = 0;; ++i) {
    const char* archive = argv[2 + 2 * (i % 2)];
    auto offered = semver::parse(argv[3 + 2 * (i % 2)]);
    if (!offered) return 1;
    update_install::prune(*layout);
    if (auto st = update_install::install(*layout, archive, *offered, *running); !st) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      return 1;
    }
    // The new release's first start, which makes it current.
    auto started = update_install::layout_for_exe(layout->program_of(offered->to_string()));
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      return 1;
    }
    (void)update_install::settle_trial(*started);
  }
}
