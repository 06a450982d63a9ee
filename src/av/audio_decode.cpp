#include "av/audio_decode.hpp"

#include <string>

#include <fmt/format.h>

#include "av/av_module.hpp"
#include "av/media_probe.hpp"

namespace marlow::audio_decode {

namespace fs = std::filesystem;

// The decoding itself runs behind the media door (the FFmpeg module).
struct Decoder::Impl {
  std::unique_ptr<av_module::DecoderBackend> backend;
};

Decoder::Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

const Format& Decoder::format() const { return impl_->backend->format(); }

core::Result<Decoder> Decoder::open(const fs::path& path, const Options& options) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return core::err(fmt::format("open: {}", ec.message()));
  if (auto regular = media_probe::check_regular_file(absolute); !regular) return core::err(regular.error());

  auto av = av_module::table();
  if (!av) return core::err(fmt::format("decoder: {}", av.error()));
  auto backend = (*av)->open_decoder(absolute, options);
  if (!backend) return core::err(backend.error());
  return Decoder(std::make_unique<Impl>(Impl{std::move(*backend)}));
}

core::Result<Totals> Decoder::run(const Sink& sink) { return impl_->backend->run(sink); }

}  // namespace marlow::audio_decode
