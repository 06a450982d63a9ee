#include "core/file_body.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

namespace marlow::core {
namespace {

struct Reader {
  FileBody spec;
  std::string buffer = std::string(FILE_BODY_PIECE, '\0');
  std::uint64_t last_pct = ~std::uint64_t{0};

  Result<std::string> next() {
    if (spec.cancel && spec.cancel->load()) return err(FILE_BODY_CANCELLED);
    ssize_t got;
    do got = ::read(spec.fd, buffer.data(), buffer.size());
    while (got < 0 && errno == EINTR);
    if (got < 0) return err(fmt::format("read: {}", std::strerror(errno)));
    if (got == 0) return std::string();
    const auto n = static_cast<std::uint64_t>(got);
    const std::uint64_t s = spec.sent->fetch_add(n) + n;
    const std::uint64_t pct = spec.total ? s * 100 / spec.total : 100;
    if (std::exchange(last_pct, pct) != pct && spec.report) spec.report(pct, s);
    return buffer.substr(0, static_cast<std::size_t>(got));
  }
};

}  // namespace

HttpBodySource file_body(FileBody body) {
  if (!body.sent) body.sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::uint64_t total = body.total;
  auto reader = std::make_shared<Reader>(Reader{std::move(body)});
  return HttpBodySource{total, [reader] { return reader->next(); }};
}

}  // namespace marlow::core
