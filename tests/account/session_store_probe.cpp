// Saves the paired session over and over to the store MARLOW_SESSION_STORE_FILE names, each
// record with the next number as its access token, until it is killed. Prints "saving" once the
// first save is done. For the test that kills a save half way.
#include <cstdio>
#include <string>

#include "account/session.hpp"

int main() {
  using namespace marlow;
  const session::Location where = session::backend();
  session::StoredSession s;
  s.api_base = "https://api.fenwick.app";
  s.refresh = "refresh";
  s.refresh_exp = 4102444800;
  s.account = {1, "a@example.com", "A"};
  for (unsigned long i = 0;; ++i) {
    s.access = "token-" + std::to_string(i) + std::string(4096, 'x');
    if (auto saved = session::save_to(where, s); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().c_str());
      return 1;
    }
    if (i == 0) {
      std::printf("saving\n");
      std::fflush(stdout);
    }
  }
}
