// The stems archive's writer alone, as stems_zip.sh times it: ENTRIES stored entries of MIB MiB
// each written into OUT in 64 KiB pieces (the size a body arrives in), with their lengths stated
// or, with "unknown", not (ZIP64 sizes after the data), then flushed to the disk.
//   stems-zip-run OUT ENTRIES MIB [unknown]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "studio/stems_zip.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: stems-zip-run OUT ENTRIES MIB [unknown]\n");
    return 2;
  }
  const int entries = std::atoi(argv[2]);
  const std::uint64_t bytes = std::strtoull(argv[3], nullptr, 10) << 20;
  const bool stated = !(argc > 4 && std::string(argv[4]) == "unknown");
  std::string piece(64 * 1024, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 131 + 7) & 0xff);
  const int fd = ::open(argv[1], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  stems_zip::ZipWriter zip(fd);
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "stems-zip-run: %s\n", why.c_str());
    return 1;
  };
  if (auto ok = zip.open(); !ok) return fail(ok.error());
  for (int e = 0; e < entries; ++e) {
    const std::optional<std::uint64_t> size = stated ? std::optional<std::uint64_t>(bytes) : std::nullopt;
    if (auto ok = zip.start("stem " + std::to_string(e + 1) + ".wav", size); !ok) return fail(ok.error());
    for (std::uint64_t done = 0; done < bytes; done += piece.size()) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), bytes - done));
      if (auto ok = zip.data(std::string_view(piece).substr(0, n)); !ok) return fail(ok.error());
    }
    if (auto ok = zip.finish_entry(); !ok) return fail(ok.error());
  }
  if (auto ok = zip.finish(); !ok) return fail(ok.error());
  if (::fsync(fd) != 0 || ::close(fd) != 0) return 1;
  return 0;
}
