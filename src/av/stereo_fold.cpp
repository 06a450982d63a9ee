/*
 * Works out the weights that fold a sound of any supported channel count to stereo and hands them
 * to libswresample. Control runs from set_on to matrix_for, which answers one and two channels by
 * itself and for more asks channel_names for the names and the table for their weights. The table
 * is parsed from compiled-in JSON on first use and shared from then on; a failed parse is kept as
 * text, so it surfaces as an ordinary error when a wider sound needs folding.
 */
#include "av/stereo_fold.hpp"

#include <algorithm>
#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "av/stereo_fold_text.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace marlow::stereo_fold {

namespace {

// More channels than any layout FFmpeg names: a count past it is refused rather than folded.
constexpr int MAX_CHANNELS = 64;

struct Table {
  // Channel name to its (left, right) weights, before any scaling.
  std::map<std::string, std::pair<double, double>> weights;
  std::map<std::string, std::vector<std::string>> layouts;
  // Channel count to a key of `layouts`, for sounds that give no channel order.
  std::map<int, std::string> unstated;
  std::string broken;  // why the compiled-in table did not read, or empty
};

Table read_table() {
  Table t;
  try {
    const auto doc = nlohmann::json::parse(STEREO_FOLD_TABLE);
    for (const auto& [name, w] : doc.at("weights").items()) {
      t.weights[name] = {w.at(0).get<double>(), w.at(1).get<double>()};
    }
    for (const auto& [name, list] : doc.at("layouts").items()) {
      t.layouts[name] = list.get<std::vector<std::string>>();
    }
    // JSON keys are text, so the count is read back with stoi; a key that is no number throws and
    // ends up in `broken`.
    for (const auto& [count, name] : doc.at("unstated").items()) t.unstated[std::stoi(count)] = name.get<std::string>();
  } catch (const std::exception& e) {
    t.broken = fmt::format("the stereo fold's table did not read: {}", e.what());
  }
  return t;
}

const Table& table() {
  static const Table t = read_table();
  return t;
}

}  // namespace

std::vector<std::string> channel_names(const AVChannelLayout& in) {
  std::vector<std::string> out;
  if (in.nb_channels <= 0 || in.nb_channels > MAX_CHANNELS) return out;
  // Such a layout carries a count but no channel identities, so the names come from the table.
  if (in.order == AV_CHANNEL_ORDER_UNSPEC) {
    const auto& t = table();
    const auto named = t.unstated.find(in.nb_channels);
    if (named == t.unstated.end()) return out;
    const auto layout = t.layouts.find(named->second);
    if (layout != t.layouts.end()) out = layout->second;
    return out;
  }
  for (int i = 0; i < in.nb_channels; ++i) {
    char name[64] = {0};
    const AVChannel ch = av_channel_layout_channel_from_index(&in, static_cast<unsigned>(i));
    // One channel without a name empties the whole list, which matrix_for then refuses by its
    // length.
    if (ch == AV_CHAN_NONE || av_channel_name(name, sizeof name, ch) < 0) return {};
    out.emplace_back(name);
  }
  return out;
}

core::Result<std::vector<double>> matrix_for(const AVChannelLayout& in) {
  const int n = in.nb_channels;
  if (n <= 0 || n > MAX_CHANNELS)
    return core::err(fmt::format("a sound of {} channels cannot be brought to stereo", n));
  // Row by row: the left weight of channel c is m[c], the right one m[n + c].
  std::vector<double> m(static_cast<std::size_t>(2 * n), 0.0);
  if (n == 1) {
    m[0] = m[1] = 1;  // whole on both sides, at the level it was recorded
    return m;
  }
  if (n == 2) {
    m[0] = m[3] = 1;  // as it is
    return m;
  }
  const auto& t = table();
  if (!t.broken.empty()) return core::err(t.broken);
  const auto names = channel_names(in);
  // Catches an empty list as well as a table layout whose length differs from the sound's count.
  if (names.size() != static_cast<std::size_t>(n)) {
    return core::err(fmt::format("a sound of {} channels in no layout the stereo fold knows", n));
  }
  double left = 0, right = 0;
  for (int c = 0; c < n; ++c) {
    const auto w = t.weights.find(names[static_cast<std::size_t>(c)]);
    if (w == t.weights.end()) {
      return core::err(
          fmt::format("the sound's channel {} has no place in the stereo fold", names[static_cast<std::size_t>(c)]));
    }
    m[static_cast<std::size_t>(c)] = w->second.first;
    m[static_cast<std::size_t>(n + c)] = w->second.second;
    left += w->second.first;
    right += w->second.second;
  }
  // Both sides share the larger sum as divisor, which keeps the balance between them. Left weights
  // 1, 0.7 and 0.7 sum to 2.4 and become about 0.417, 0.292 and 0.292, so full-scale input reaches
  // 1 at most.
  const double sum = std::max(left, right);
  if (!(sum > 0)) return core::err(std::string("the sound has no channel the stereo fold plays"));
  for (auto& x : m) x /= sum;
  return m;
}

core::Status set_on(SwrContext* swr, const AVChannelLayout& in) {
  auto m = matrix_for(in);
  if (!m) return core::err(m.error());
  // The last argument is the stride between rows, which is why the right side's row has to start
  // at m[n].
  const int rc = swr_set_matrix(swr, m->data(), in.nb_channels);
  if (rc < 0) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(rc, buf, sizeof buf);
    return core::err(fmt::format("the stereo fold: {}", buf));
  }
  return {};
}

}  // namespace marlow::stereo_fold
