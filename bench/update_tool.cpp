// What updates.sh times beside its peers: the signature check of a downloaded release and the
// unpack of one, each exactly as an update runs them.
//   update_tool verify <public key file> <.minisig file> <archive>
//   update_tool unpack <archive> <folder>   (the folder plays releases/: the release lands in a
//                                            fresh .incoming-* below it)
#include <cstdio>
#include <string>

#include "account/update_install.hpp"
#include "account/update_signature.hpp"
#include "core/encoding.hpp"
#include "core/file_io.hpp"

int main(int argc, char** argv) {
  using namespace marlow;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "verify" && argc == 5) {
    auto key = core::read_file(argv[2]);
    auto sig = core::read_file(argv[3]);
    if (!key || !sig) return 2;
    auto ok = update_signature::verify_file(core::base64_encode(*key), core::base64_encode(*sig), argv[4]);
    if (!ok) std::fprintf(stderr, "%s\n", ok.error().c_str());
    return ok ? 0 : 1;
  }
  if (mode == "unpack" && argc == 4) {
    auto done = update_install::unpack(argv[2], argv[3]);
    if (!done) std::fprintf(stderr, "%s\n", done.error().c_str());
    return done ? 0 : 1;
  }
  std::fprintf(stderr, "usage: update_tool verify KEY SIG FILE | unpack ARCHIVE FOLDER\n");
  return 2;
}
