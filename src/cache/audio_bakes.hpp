// Effect bakes: a source sound rendered through an effect chain (natively, or by the page and
// stored) and kept under the page's key in "<cache>/bakes/<hash_key(key)>/" as "baked.wav" with
// its tag "baked.meta.json" (which engine made it, and the chain version of a native bake). A
// sound is only ever fresh while its tag vouches for it: the tag goes before a sound is replaced
// and comes back after the new one is in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::audio_cache {

namespace fs = std::filesystem;

// The version of the native effect chain; raising it makes every native bake stale.
inline constexpr std::uint32_t DSP_VERSION = 1;
inline constexpr std::string_view NOT_NATIVE_SAFE = "chain not supported by native bake (use browser render)";

// The longest sound a bake holds and writes, in frames: its 16-bit stereo WAV then fits the
// bakes class of the largest cache ceiling (15% of 5 GiB, 768 MiB), about 70 minutes at
// 48 kHz. A longer one is refused before it is decoded when its file states its length, and
// stopped at this length when it does not.
inline constexpr std::uint64_t BAKE_MAX_FRAMES = 805'306'368 / 4;

// Stops every native bake that is rendering now (the quit, clearing the cache): each ends at
// its next check with "bake cancelled" and leaves nothing under a real name.
void stop_bakes();
// How many native bakes are rendering now.
std::size_t running_bakes();

struct BakeMeta {
  std::string engine;                // "native" or "web"
  std::optional<std::uint32_t> dsp;  // the chain version of a native bake

  std::string to_text() const;
  static core::Result<BakeMeta> from_json(const core::Json& j);
};

struct BakedResult {
  std::string path;
  bool hit = false;
  std::uint64_t bytes = 0;
  std::string engine;

  core::Json to_json() const;
};

struct BakeMissing {};
struct BakeStale {
  std::string reason;  // "untagged", "dsp<n>"
};
using BakeState = std::variant<BakeMissing, BakeStale, BakedResult>;

fs::path bake_dir(const fs::path& root, std::string_view key);
std::string key_hex(const fs::path& bake_folder);
// At most 32 names of at most 24 of [A-Za-z0-9_-], "?" for none, "unparsed" when not an array.
std::string effect_names(std::string_view chain_json);
// Nothing when every effect may be baked natively, else the refusal text.
std::optional<std::string> refuse_unless_native_safe(std::string_view chain_json);
BakeState inspect_bake(const fs::path& bake_folder);
std::optional<BakedResult> get_baked_in(const fs::path& root, std::string_view key);
core::Result<BakedResult> put_baked_in(const fs::path& root, std::string_view key, std::string_view wav);
core::Status write_bake_meta(const fs::path& baked_wav, const BakeMeta& meta);
// Renders into a temporary file beside the target and puts it in place untagged, then tags it.
core::Status bake_to(const fs::path& source, std::string_view chain_json, const fs::path& baked_wav,
                     std::optional<double> start_s, std::optional<double> end_s);
// "rename" for a failure to put the bake in place or tag it, "dsp" for every other.
std::string_view bake_stage(std::string_view error);
core::Result<BakedResult> bake_effects_in(const fs::path& root, std::string_view key, std::string_view source_url,
                                          std::string_view chain_json, std::optional<double> start_s,
                                          std::optional<double> end_s);

namespace command {
core::Result<BakedResult> cache_bake_effects(const std::string& key, const std::string& source_url,
                                             const std::string& chain_json, std::optional<double> start_s,
                                             std::optional<double> end_s);
core::Result<BakedResult> cache_put_baked(const std::string& key, const std::string& wav_b64);
core::Result<std::optional<BakedResult>> cache_get_baked(const std::string& key);
}  // namespace command

}  // namespace marlow::audio_cache
