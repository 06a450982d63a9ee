/*
 * Brings one sound into the audio cache under the caller's key and answers in JSON text, for a
 * success and a refusal alike. sound_fetch_to_cache finds the cache root and passes it, or its
 * error, to sound_fetch_in, which checks the key and the address before the cache is asked. Both
 * endings report the traffic since the ledger total read at the start, so a download has to be
 * recorded before the answer is built.
 */
#include "studio/sound_fetch.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "cache/audio_cache.hpp"
#include "cache/cache.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "studio/sound_client.hpp"
#include "studio/sound_ledger.hpp"

namespace marlow::studio {

namespace {

constexpr std::string_view NO_KEY = "A cached sound needs an identity to be cached under.";
constexpr std::string_view KEY_IS_A_URL =
    "The cache key must be the sound's own id, not its signed URL. A signature rotates and the same sound would be "
    "downloaded again under a new key.";
constexpr std::string_view INSECURE_URL = "Marlow only fetches sounds over https.";
// The fetch's transport failures begin with this; they mean the host was not reached.
constexpr std::string_view TRANSPORT_FAILURE = "HTTP fetch failed";

// Members of every object in alphabetical order, as the page's answer expects.
core::Json sorted(const core::Json& j) {
  if (j.is_object()) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    core::Json out = core::Json::object();
    // Inserting in sorted order gives the right output even if the JSON type keeps insertion
    // order. Arrays keep their order; only the objects inside them are rebuilt.
    for (const auto& k : keys) out[k] = sorted(j.at(k));
    return out;
  }
  if (j.is_array()) {
    core::Json out = core::Json::array();
    for (const auto& v : j) out.push_back(sorted(v));
    return out;
  }
  return j;
}

}  // namespace

std::string sound_fetch_in(const std::filesystem::path* root, std::string_view root_error, std::string_view key_in,
                           std::string_view url) {
  const Moved start = session_total();
  auto refuse = [&](std::string code, std::string message) {
    const Moved tally = Moved::since(start, session_total());
    return core::dump_compact(sorted(Refusal{std::move(code), std::move(message)}.json(tally)));
  };

  const std::string key(core::trim_unicode(key_in));
  if (key.empty()) return refuse("no_key", std::string(NO_KEY));
  if (key.starts_with("http://") || key.starts_with("https://"))
    return refuse("key_is_a_url", std::string(KEY_IS_A_URL));
  if (!url.starts_with("https://")) return refuse("insecure_url", std::string(INSECURE_URL));
  // The offline message names this origin alone, which keeps the path and the signature in the
  // query out of it.
  const std::string origin = core::origin_of(url).serialize();

  // Without a root, its error takes the same way as a failed fetch and is sorted by the tests
  // below.
  auto got = root != nullptr ? audio_cache::get_source_in(*root, key, url, core::PageFetchRules{.https_only = true})
                             : core::Result<audio_cache::SourceResult>(core::err(std::string(root_error)));
  if (!got) {
    // A hop that left https is the same refusal as a first address that was not https; a hop to
    // a private address is no sign of being offline.
    if (got.error().find(core::REDIRECT_LEFT_HTTPS) != std::string::npos)
      return refuse("insecure_url", std::string(INSECURE_URL));
    // Has to come before the transport test: an error holding both texts would otherwise be
    // reported as offline.
    if (got.error().find(core::PRIVATE_PEER_REFUSED) != std::string::npos) return refuse("fetch_failed", got.error());
    if (got.error().find(TRANSPORT_FAILURE) != std::string::npos) {
      return refuse("offline", offline_message(origin));
    }
    return refuse("fetch_failed", got.error());
  }
  Moved tally;
  // A hit moves nothing over the network. For a sound of 5000 bytes a download adds 5000 received
  // bytes and one fetched file, a hit adds neither, and "bytes_on_disk" is 5000 both times.
  if (!got->hit) {
    tally.received_bytes = got->bytes;
    tally.fetched_files = 1;
    tally.fetched_bytes = got->bytes;
  }
  record(tally);
  core::Json answer = core::Json::object();
  answer["ok"] = true;
  answer["path"] = got->path;
  answer["hit"] = got->hit;
  answer["bytes_on_disk"] = got->bytes;
  answer["bytes"] = report(Moved::since(start, session_total()));
  return core::dump_compact(sorted(answer));
}

std::string sound_fetch_to_cache(const std::string& key, const std::string& url) {
  auto root = cache::cache_root();
  if (!root) return sound_fetch_in(nullptr, root.error(), key, url);
  return sound_fetch_in(&*root, "", key, url);
}

}  // namespace marlow::studio
