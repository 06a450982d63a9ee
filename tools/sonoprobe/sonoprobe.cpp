/*
 * Runs the whole probe: it checks the input, starts the loudness pass, and has an ffmpeg child
 * decode the file to samples on a pipe. The read loop cuts the samples into fixed blocks and
 * pushes them through a pipeline whose stages feed the level, hum, song and classifier measures.
 * Once the child has ended and the pipeline is finished, the measures are closed and their facts
 * are gathered into one JSON answer. Facts that build on others come later: clipping needs the
 * true peak, and the song candidates need the class slots.
 */
#include "sonoprobe/sonoprobe.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

#include "core/child.hpp"
#include "core/text.hpp"
#include "frame/child_guard.hpp"
#include "frame/media_input.hpp"
#include "sonoprobe/block_pipeline.hpp"
#include "sonoprobe/decode.hpp"
#include "sonoprobe/hum.hpp"
#include "sonoprobe/levels.hpp"
#include "sonoprobe/loudness.hpp"
#include "sound/signal.hpp"
#include "sonoprobe/song.hpp"

namespace marlow::sonoprobe {
namespace {

// Searched in this order; the first executable match wins.
constexpr std::string_view FFMPEG_FOLDERS[] = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};

// Length of the UTF-8 sequence a lead byte opens (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  // Bytes from 0xF8 upwards also reach this line and count as stray, while continuation bytes fall
  // through to the last return.
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

core::Json rounded3(const std::vector<double>& values) {
  core::Json out = core::Json::array();
  for (double v : values) out.push_back(r3(v));
  return out;
}

}  // namespace

// Splits on commas and Unicode whitespace and returns the cuts in ascending order, duplicates
// included. Pieces that do not parse or are not positive are skipped without an error: "300,
// 100,,0" gives 100 and 300.
std::vector<std::int64_t> parse_cuts(std::string_view text) {
  std::vector<std::int64_t> cuts;
  std::string piece;
  auto take = [&] {
    if (piece.empty()) return;
    if (auto v = frame::parse_c_integer(piece); v && *v > 0) cuts.push_back(*v);
    piece.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    // Clipped to what is left, so a sequence broken off at the end of the text is not read past
    // it.
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    const std::string_view ch = text.substr(i, n);
    const bool separator = ch == "," || (core::is_valid_utf8(ch) && core::is_unicode_whitespace_only(ch));
    if (separator) take();
    else piece.append(ch);
    i += n;
  }
  // The last piece has no separator after it, so it is taken here.
  take();
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

// The inline list wins over the file. An unreadable file, or one that is not valid UTF-8, counts
// as no cuts rather than failing the run.
std::vector<std::int64_t> cuts_from(const frame::Frame& frame) {
  if (auto ms = frame.arg("cuts-ms")) return parse_cuts(*ms);
  if (auto file = frame.arg("cuts-file")) {
    if (!frame::is_regular_file(*file)) return {};  // a FIFO would hold the run before it starts
    std::ifstream in(*file, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !core::is_valid_utf8(text)) return {};
    return parse_cuts(text);
  }
  return {};
}

// A name with a slash is used as given. A bare name found in none of the folders is returned
// unchanged, leaving the outcome to the spawn.
std::string resolve_ffmpeg(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  for (auto folder : FFMPEG_FOLDERS) {
    const std::filesystem::path p = std::filesystem::path(folder) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return name;
}

std::string media_url(const std::string& in) { return frame::media_url(in); }

core::Result<core::Json> run(const frame::Frame& frame, const ClassifierFactory& make_classifier) {
  // The stages below hold references to these objects, so they are declared before the pipeline
  // and outlive it on every return path.
  LevelFacts levels;
  HumDetector hum;
  SongBoundaries song;

  const auto in = frame.arg("in");
  if (!in) return core::err(std::string(USAGE));
  if (auto refusal = frame::media_input_refusal(*in)) return core::err(*refusal);
  const std::string ffmpeg = resolve_ffmpeg(frame.arg("ffmpeg", "ffmpeg"));
  const auto cuts = cuts_from(frame);
  const std::string url = media_url(*in);

  // The loudness pass reads the file on a thread of its own while the ffmpeg child decodes it for
  // the other measures.
  LoudnessPass loudness(*in);
  core::Command cmd{.program = ffmpeg, .args = decode_args(url)};
  cmd.stdout_mode = core::Stdio::Pipe;
  // Nothing here reads the child's error output; on an unread pipe the child could block once the
  // pipe filled up.
  cmd.stderr_mode = core::Stdio::Null;
  auto spawned = frame::spawn_guarded(cmd);
  if (!spawned) return core::err(std::string(NO_FFMPEG));  // the loudness pass is stopped on the way out
  core::Child decoder = std::move(spawned.value());

  // Both an empty factory and one that returns null mean no classifier: its stage is left out, the
  // class rows are empty and the answer names NO_CLASSIFIER.
  std::unique_ptr<SoundClassifier> classifier = make_classifier ? make_classifier() : nullptr;

  // Three lanes of about equal weight: the level measures with hum, the spectral stream of the
  // song boundaries, and the classifier.
  std::vector<BlockPipeline::Stage> stages{
      [&](std::span<const float> block, std::int64_t) {
        levels.feed(block);
        hum.feed(block);
      },
      [&](std::span<const float> block, std::int64_t) { song.feed(block); },
  };
  if (classifier) stages.push_back([&](std::span<const float> block, std::int64_t at) { classifier->feed(block, at); });
  BlockPipeline pipeline(std::move(stages));

  std::int64_t samples = 0, last_report = 0;
  auto block_steps = [&](std::span<const float> block) {
    // The block gets its own copy because carry is trimmed after the loop over blocks. The
    // position passed along is that of the block's first sample, so the count is raised only
    // afterwards.
    pipeline.push(std::vector<float>(block.begin(), block.end()), samples);
    samples += static_cast<std::int64_t>(block.size());
    if (samples - last_report >= PROGRESS_EVERY) {
      last_report = samples;
      frame.progress({{"phase", "progress"}, {"t_ms", samples * 1000 / SR}});
    }
  };

  PcmReader pcm;
  std::vector<float> carry;
  std::vector<char> buf(READ_CHUNK);
  const int fd = decoder.stdout_fd();
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // An interrupted read is retried; end of stream and any other error both end the loop, and the
    // exit status is checked later.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pcm.append(std::string_view(buf.data(), static_cast<std::size_t>(n)), carry);
    // Whole blocks are taken by offset and erased together once per read, which avoids shifting
    // the buffer for every block. Fewer than BLOCK samples stay for the next read.
    std::size_t at = 0;
    for (; carry.size() - at >= static_cast<std::size_t>(BLOCK); at += BLOCK)
      block_steps(std::span<const float>(carry).subspan(at, BLOCK));
    carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // Waited for only after the read loop: a child still writing to a full pipe would never exit.
  const auto exit_status = decoder.wait();
  if (!carry.empty()) block_steps(carry);  // the last, shorter block; a partial sample is dropped
  // The pipeline must be finished before the measures are closed, since its stages are what feed
  // them.
  pipeline.finish();
  if (classifier) classifier->complete();
  hum.finish();
  song.finish();

  // A failure answers at once: the loudness pass is stopped on the way out, not waited for.
  if (samples == 0) {
    // No sample at all: only a file that opens and holds no audio stream has "no audio"; an audio
    // stream ffmpeg could not decode, or a file that does not open, is a decoding failure.
    if (probe_audio(url) == AudioPresence::Absent) return core::err(std::string(NO_AUDIO));
    return core::err(std::string(NOT_DECODED));
  }
  // Samples alone are not enough: a decoder that failed partway leaves an incomplete measurement,
  // so the whole run is reported as failed.
  if (!exit_status.ok() || !exit_status->success()) return core::err(std::string(NOT_DECODED));
  const core::Json loud = loudness.wait();

  // The duration comes from the decoded samples, not from what the file states about itself.
  const std::int64_t duration_ms = round_ms(static_cast<double>(samples) * 1000.0 / SR);
  core::Json dead_air_facts = dead_air(levels.rms_db());
  core::Json hum_facts = hum.result();
  core::Json clipping_facts = clipping(levels.clip_score(), loud["true_peak_dbtp"]);
  core::Json room_tone_facts = room_tone(levels.band_db(), duration_ms, cuts);
  const std::vector<ClassRow> rows = classifier ? classifier->rows() : std::vector<ClassRow>{};
  // One set of slots serves both the class segments and the song candidates, so the two cannot
  // disagree about what is music.
  const std::vector<Slot> slots = make_slots(rows, duration_ms, levels.rms_db());
  core::Json classes = class_segments(slots);
  core::Json songs = song.result(slots);

  core::Json answer = {
      {"ok", true},
      {"sonoprobe", FACT_VERSION},
      {"duration_ms", duration_ms},
      {"sample_rate", SR},
      {"loudness", loud},
      {"dead_air", dead_air_facts},
      {"hum", hum_facts},
      {"clipping", clipping_facts},
      {"room_tone", room_tone_facts},
      {"classes", classes},
      {"song_boundaries", songs},
      {"by",
       {{"engine", std::string(ENGINE)}, {"classifier", classifier ? classifier->name() : std::string(NO_CLASSIFIER)}}},
  };
  // The novelty curve read below is filled by the song result above, so this part has to come
  // after it.
  if (frame.flag("debug")) {
    core::Json hum_rows[2] = {core::Json::array(), core::Json::array()};
    // Index 0 goes out as hum50 and index 1 as hum60.
    for (std::size_t i = 0; i < 2; ++i)
      for (const auto& row : hum.prominences()[i])
        hum_rows[i].push_back(rounded3(std::vector<double>(row.begin(), row.end())));
    std::vector<ClassRow> sorted = rows;
    // Sorts a copy by time; rows with equal times keep the classifier's order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const ClassRow& a, const ClassRow& b) { return a.t < b.t; });
    core::Json sa = core::Json::array();
    for (const auto& r : sorted) sa.push_back(rounded3({r.t, r.speech, r.music, r.applause}));
    answer["debug"] = {{"rms_db", rounded3(levels.rms_db())},
                       {"band_db", rounded3(levels.band_db())},
                       {"clip", rounded3(levels.clip_score())},
                       {"hum50", hum_rows[0]},
                       {"hum60", hum_rows[1]},
                       {"novelty", rounded3(song.novelty_curve())},
                       {"sa", sa}};
  }
  return answer;
}

}  // namespace marlow::sonoprobe
