// The model download beside curl, for bench/model_download.sh:
//   serve DIR PORTFILE                 a range-capable static file server on 127.0.0.1 (cpp-httplib)
//   fetch URL SOURCE MODELS BYTES SHA  the row download of URL into MODELS, resumed from a part
//                                      holding the first half of SOURCE (as a cancelled download leaves it)
#include <cstdio>
#include <fstream>
#include <string>

#include <httplib.h>

#include "runtime/model_downloads.hpp"

using namespace marlow;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) {
    httplib::Server server;
    if (!server.set_mount_point("/", argv[2])) return 2;
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 2;
    std::ofstream(argv[3]) << port;
    return server.listen_after_bind() ? 0 : 1;
  }
  if (mode == "fetch" && argc == 7) {
    const fs::path models = argv[4];
    const std::uint64_t bytes = std::stoull(argv[5]);
    runtime::ModelRow row{"bench", "bench.gguf", argv[2], bytes, argv[6], true};
    fs::remove_all(models);
    fs::create_directories(models);
    {
      std::ifstream in(argv[3], std::ios::binary);
      std::ofstream part(models / "bench.gguf.part", std::ios::binary);
      std::string half(bytes / 2, '\0');
      in.read(half.data(), static_cast<std::streamsize>(half.size()));
      part.write(half.data(), in.gcount());
    }
    auto done = runtime::download_row(row, models, nullptr, runtime::DownloadParams{});
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().message.c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: model_download_tool serve DIR PORTFILE | fetch URL SOURCE MODELS BYTES SHA\n");
  return 2;
}
