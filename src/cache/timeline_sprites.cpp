#include "cache/timeline_sprites.hpp"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "cache/folder_turns.hpp"
#include "core/child.hpp"
#include "core/cores.hpp"
#include "core/file_io.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "av/ffmpeg_input.hpp"
#include "av/media_probe.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/resources.hpp"

namespace marlow::timeline_sprites {

namespace {

constexpr std::string_view NO_LENGTH = "video has no length";
constexpr std::string_view MANIFEST = "sprites.json";

bool near(double a, double b) { return std::fabs(a - b) <= 1e-9; }

// The frame rate up to which a branch's clones of the last frame reach one tile past it.
constexpr double HOLD_RATE = 240;

// A tier of one tile scales one frame: the finest filter costs nothing there.
std::string scaler() {
  return ::fmt::format(
      "scale={}:{}:force_original_aspect_ratio=increase:flags=lanczos+accurate_rnd+full_chroma_int,crop={}:{},"
      "setsar=1",
      TILE_WIDTH, TILE_HEIGHT, TILE_WIDTH, TILE_HEIGHT);
}

// The tiers' tiles, up to ten a second of video: only the middle of the frame that the tile
// shows is scaled (the crop moves no pixels), with an area filter, which at this shrinking is
// as sharp as lanczos at a fraction of its cost.
std::string tile_scaler() {
  return ::fmt::format("crop=w=min(iw\\,ih*{0}/{1}):h=min(ih\\,iw*{1}/{0}),scale={0}:{1}:flags=area,setsar=1",
                       TILE_WIDTH, TILE_HEIGHT);
}

// The first `n` characters of a text, invalid sequences replaced.
std::string first_chars(std::string_view text, std::size_t n) {
  const std::string valid = core::to_valid_utf8(text);
  std::size_t at = 0;
  for (std::size_t chars = 0; at < valid.size() && chars < n; ++chars) {
    const auto lead = static_cast<unsigned char>(valid[at]);
    at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return valid.substr(0, std::min(at, valid.size()));
}

bool examinable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---------------------------------------------------------------- naming and planning

std::string fmt(double value) {
  std::string s = ::fmt::format("{:.10f}", value);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

namespace {

// The name of a tier's sheets without the part number and the extension.
std::string base_name(double interval) {
  if (near(interval, MAIN_TIER_S)) return "sprite";
  if (near(interval, std::round(interval)))
    return ::fmt::format("sprite_{}s", static_cast<long long>(std::round(interval)));
  std::string text = fmt(interval);
  for (char& c : text) {
    if (c == '.') c = '_';
  }
  return ::fmt::format("sprite_{}s", text);
}

}  // namespace

std::string filename(std::uint64_t index, std::uint64_t tier_sheets, double interval) {
  const std::string base = base_name(interval);
  if (tier_sheets < 2) return base + ".jpg";
  return ::fmt::format("{}_part{}.jpg", base, index);
}

Plan build_jobs(double duration_s, bool coarse) {
  Plan plan;
  const auto* begin = coarse ? std::begin(COARSE_TIERS) : std::begin(FULL_TIERS);
  const auto* end = coarse ? std::end(COARSE_TIERS) : std::end(FULL_TIERS);
  for (const double* it = begin; it != end; ++it) {
    const double interval = *it;
    std::uint64_t tiles = 0;
    std::uint64_t sheets = 0;
    if (duration_s > 0) {
      const double exact = std::ceil(duration_s / interval);
      if (!near(interval, MAIN_TIER_S) && exact > static_cast<double>(MAX_TIER_TILES)) continue;
      tiles = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(exact));
      sheets = std::max<std::uint64_t>(
          1, (tiles * static_cast<std::uint64_t>(TILE_WIDTH) + SHEET_TARGET_WIDTH - 1) / SHEET_TARGET_WIDTH);
    }
    plan.tiers.emplace_back(interval, sheets);
    if (sheets == 0) continue;
    const std::uint64_t per = (tiles + sheets - 1) / sheets;
    for (std::uint64_t k = 0; k < sheets; ++k) {
      const std::uint64_t first = k * per;
      if (first >= tiles) break;
      Part p;
      p.interval = interval;
      p.tier_tiles = tiles;
      p.tier_sheets = sheets;
      p.index = k;
      p.count = std::min(tiles, (k + 1) * per) - first;
      p.start = interval * static_cast<double>(first);
      p.end = k == sheets - 1 ? duration_s
                              : std::min(duration_s, interval * static_cast<double>(std::min((k + 1) * per, tiles)));
      plan.jobs.push_back(p);
    }
  }
  // Tiers without tiles are not part of the set.
  std::erase_if(plan.tiers, [](const auto& t) { return t.second == 0; });
  return plan;
}

std::vector<Branch> branches(const std::vector<Part>& jobs) {
  std::vector<Branch> out;
  for (std::size_t i = 0; i < jobs.size();) {
    std::size_t n = 1;
    while (i + n < jobs.size() && near(jobs[i + n].interval, jobs[i].interval)) ++n;
    if (n > 1) out.push_back(Branch{&jobs[i], n - 1, true});
    out.push_back(Branch{&jobs[i + n - 1], 1, false});
    i += n;
  }
  return out;
}

namespace {

// How many tiles a branch's sheet holds (its tile filter's width); 1 for a tier of one tile.
std::uint64_t sheet_tiles(const Branch& b) {
  const Part& p = *b.first;
  if (b.sequence || p.tier_sheets > 1) return p.count;
  return p.tier_tiles >= 2 ? p.tier_tiles : 1;
}

// Sampled branches: `count` tiles over `span` seconds, each showing the last frame before its
// middle, with the video's last frame held until the last tile. The rate filter stops where the
// decoder's end of stream says, at the last frame's time rather than at its end, so alone it
// would neither give that frame the tile it falls in nor make the tiles after it (a sheet showed
// them black). Clones of the last frame before it carry that frame a tile further (for rates up
// to HOLD_RATE; a faster video may show its last frame but one there), and clones of the last
// tile after the scaler (small, and scaled once) fill the sheet up to its count; both are bounded
// whatever rate the video claims.
std::string sample(std::uint64_t count, double span) {
  const double tile_s = span / static_cast<double>(count);
  const auto clones = static_cast<std::uint64_t>(std::ceil(tile_s * HOLD_RATE)) + 1;
  return ::fmt::format("tpad=stop_mode=clone:stop={},fps={}/{}", clones, count, fmt(span));
}

bool sampled(const Branch& b) { return !b.sequence && b.first->tier_tiles >= 2; }

// A branch's frames picked by time from the decoded video, before anything is scaled.
std::string pick(const Branch& b, double duration_s) {
  const Part& p = *b.first;
  // The full sheets of a tier, one after the other from one tile row: the rate of a full sheet,
  // cut after the last of their tiles. They hold nothing: a picture that stops before their end
  // leaves the last sheet without any frame to hold.
  if (b.sequence)
    return ::fmt::format("fps={}/{},trim=end_frame={}", p.count, fmt(p.end - p.start), p.count * b.sheets);
  // The last sheet of a tier spreads its tiles over what is left of the video.
  if (p.tier_sheets > 1) {
    return ::fmt::format("trim=start={}:end={},setpts=PTS-STARTPTS,{}", fmt(p.start), fmt(p.end),
                         sample(p.count, p.end - p.start));
  }
  if (p.tier_tiles >= 2) return sample(p.tier_tiles, duration_s);
  return "select=eq(n\\,0)";
}

// What follows a sampled branch's scaler: its last tile repeated up to the sheet's count.
std::string hold(const Branch& b) {
  return sampled(b) ? ::fmt::format("tpad=stop_mode=clone:stop=-1,trim=end_frame={},", sheet_tiles(b)) : std::string();
}

std::string shrink(const Branch& b) { return sheet_tiles(b) > 1 ? tile_scaler() : scaler(); }

// The tiles of a branch side by side, in the JPEG encoder's pixel format.
std::string sheet(const Branch& b) {
  const std::uint64_t n = sheet_tiles(b);
  return n > 1 ? ::fmt::format("tile={}x1,format=yuvj420p", n) : std::string("format=yuvj420p");
}

// A branch's tiles on their way from the decoding run to the thread that makes its sheets: bare
// pictures one after the other, nothing before or after them, at no cost to encode or decode.
std::vector<std::string> tile_stream_format() {
  return {"-f", "rawvideo", "-pix_fmt", "yuvj420p", "-video_size", ::fmt::format("{}x{}", TILE_WIDTH, TILE_HEIGHT)};
}

// How many of the jobs (whole tiers, from the first) make their sheets in the decoding run.
std::size_t first_run_jobs(const std::vector<Part>& jobs) {
  const auto groups = runs(jobs);
  return groups.empty() ? 0 : groups.front().size();
}

bool in_first_run(const Branch& b, const std::vector<Part>& jobs, std::size_t first) {
  return static_cast<std::size_t>(b.first - jobs.data()) < first;
}

// An image2 name pattern: a "%" of the folder stands for itself.
std::string pattern_of(const fs::path& scratch, double interval) {
  std::string folder;
  for (char c : scratch.string()) {
    folder += c;
    if (c == '%') folder += '%';
  }
  return folder + "/" + base_name(interval) + "_part%d.jpg";
}

// The outputs of a branch's sheets.
void sheet_outputs(std::vector<std::string>& args, const Branch& b, std::size_t label, const fs::path& scratch) {
  const Part& p = *b.first;
  // One encoder thread: a sheet is one wide picture, and each thread would hold its own copy.
  args.insert(args.end(), {"-map", ::fmt::format("[v{}]", label), "-threads", "1", "-q:v", "1"});
  if (b.sequence) {
    args.insert(args.end(), {"-frames:v", std::to_string(b.sheets), "-start_number", "0", "-f", "image2",
                             "file:" + pattern_of(scratch, p.interval)});
  } else {
    args.insert(args.end(), {"-frames:v", "1", "-update", "1",
                             "file:" + (scratch / filename(p.index, p.tier_sheets, p.interval)).string()});
  }
}

}  // namespace

std::vector<std::size_t> streamed(const std::vector<Part>& jobs) {
  const std::vector<Branch> parts = branches(jobs);
  const std::size_t first = first_run_jobs(jobs);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!in_first_run(parts[i], jobs, first)) out.push_back(i);
  }
  return out;
}

std::string filter_complex(const std::vector<Part>& jobs, double duration_s, bool hold_to_end) {
  const std::vector<Branch> parts = branches(jobs);
  const std::size_t first = first_run_jobs(jobs);
  // Held: the picture on a grid of the finest tier's rate, its last frame repeated for the whole
  // length after it, so that a sheet that begins after the picture stops still gets its frames
  // (the branches' own bounds cut what runs past the end).
  const std::string held =
      hold_to_end ? ::fmt::format("fps={},tpad=stop_mode=clone:stop_duration={},", HOLD_GRID_RATE, fmt(duration_s))
                  : std::string();
  std::string graph = ::fmt::format("[0:v]{}split={}", held, parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) graph += ::fmt::format("[p{}]", i);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Tiers past the first run's width leave as tiles, which a later run puts side by side.
    const std::string tail = in_first_run(parts[i], jobs, first) ? sheet(parts[i]) : "format=yuvj420p";
    graph += ::fmt::format(";[p{}]{},{},{}{}[v{}]", i, pick(parts[i], duration_s), shrink(parts[i]), hold(parts[i]),
                           tail, i);
  }
  return graph;
}

std::vector<std::vector<Part>> runs(const std::vector<Part>& jobs) {
  std::vector<std::vector<Part>> out;
  std::uint64_t width = 0;
  for (std::size_t i = 0; i < jobs.size();) {
    std::size_t n = 1;
    while (i + n < jobs.size() && near(jobs[i + n].interval, jobs[i].interval)) ++n;
    // What the tier holds at once: its open sheet of the sequence and its last sheet.
    std::uint64_t tier_width = jobs[i + n - 1].count * static_cast<std::uint64_t>(TILE_WIDTH);
    if (n > 1) tier_width += jobs[i].count * static_cast<std::uint64_t>(TILE_WIDTH);
    if (out.empty() || width + tier_width > MAX_RUN_WIDTH) {
      out.emplace_back();
      width = 0;
    }
    out.back().insert(out.back().end(), jobs.begin() + static_cast<std::ptrdiff_t>(i),
                      jobs.begin() + static_cast<std::ptrdiff_t>(i + n));
    width += tier_width;
    i += n;
  }
  return out;
}

std::vector<std::string> ffmpeg_args(const fs::path& video, const fs::path& scratch, const std::vector<Part>& jobs,
                                     double duration_s, bool coarse, bool hold_to_end) {
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error"};
  if (coarse) {
    args.push_back("-skip_frame");
    args.push_back("nokey");
  }
  // The video reaches ffmpeg as a file and nothing else: no other protocol, no demuxer that
  // opens files named inside it, no name that ffmpeg could read as an option or a device.
  const auto input = ffmpeg_input::input_args(video);
  // The filtering thread picks, scales and encodes every tile, one frame after another, and sets
  // the pace once the decoder is spread over the cores: the decoder leaves it a core of its own,
  // and it does its scaling itself (a scale filter would otherwise cut each small frame into
  // slices for a pool of threads as large as the machine and wait for the last of them at every
  // picked frame).
  const unsigned cores = core::usable_cores();
  args.insert(args.end(), {"-threads", std::to_string(std::clamp(cores - 1, 1u, MAX_DECODER_THREADS))});
  // Every frame is decoded (any of them may be picked), but a frame no other frame refers to is
  // not deblocked: the difference drowns in the shrinking to a tile (the sheets stay within
  // rounding of fully filtered ones), and nothing is carried into later frames.
  args.insert(args.end(), {"-skip_loop_filter", "noref"});
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(),
              {"-filter_complex_threads", "1", "-filter_complex", filter_complex(jobs, duration_s, hold_to_end)});
  const std::vector<Branch> parts = branches(jobs);
  const std::vector<std::size_t> later = streamed(jobs);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto at = std::find(later.begin(), later.end(), i);
    if (at == later.end()) {
      sheet_outputs(args, parts[i], i, scratch);
    } else {
      // The tiles of a later tier, written as they come to the descriptor its sheets are made from.
      args.insert(args.end(), {"-map", ::fmt::format("[v{}]", i)});
      const auto format = tile_stream_format();
      args.insert(args.end(), format.begin(), format.end());
      args.push_back(::fmt::format("pipe:{}", FIRST_TILE_FD + (at - later.begin())));
    }
  }
  return args;
}

// ---------------------------------------------------------------- the set

core::Json SpriteSet::to_json() const {
  core::Json j = core::Json::object();
  j["dir"] = dir;
  core::Json t = core::Json::array();
  for (const auto& [interval, sheets] : tiers) t.push_back(core::Json::array({interval, sheets}));
  j["tiers"] = std::move(t);
  j["files"] = files;
  j["complete"] = complete;
  return j;
}

namespace {

constexpr std::string_view ILL_TYPED_MEMBER = "sprites: ill-typed member";

// [interval, sheets] pairs.
core::Status read_tiers(const core::Json& v, std::vector<std::pair<double, std::uint64_t>>& out) {
  if (!v.is_array()) return core::err(std::string(ILL_TYPED_MEMBER));
  for (const auto& t : v) {
    double interval = 0;
    std::uint64_t sheets = 0;
    if (!t.is_array() || t.size() != 2 || !core::record::finite(t[0], interval) || !core::record::u64(t[1], sheets))
      return core::err(std::string("sprites: ill-typed tier"));
    out.emplace_back(interval, sheets);
  }
  return {};
}

// One list of sheet paths a tier.
core::Status read_files(const core::Json& v, std::vector<std::vector<std::string>>& out) {
  if (!v.is_array()) return core::err(std::string(ILL_TYPED_MEMBER));
  for (const auto& list : v) {
    if (!list.is_array()) return core::err(std::string("sprites: ill-typed files"));
    std::vector<std::string> paths;
    if (!core::record::text_list(list, paths)) return core::err(std::string("sprites: ill-typed file"));
    out.push_back(std::move(paths));
  }
  return {};
}

}  // namespace

core::Result<SpriteSet> SpriteSet::from_text(std::string_view text) {
  auto j = core::record::parse(text);
  if (!j) return core::err(std::string("sprites: ") + j.error().message);
  return from_json(*j);
}

core::Result<SpriteSet> SpriteSet::from_json(const core::Json& j) {
  namespace record = core::record;
  static const record::Field<SpriteSet> FIELDS[] = {
      record::field("dir", &SpriteSet::dir, record::worded(record::text, ILL_TYPED_MEMBER), true),
      record::field("tiers", &SpriteSet::tiers, read_tiers, true),
      record::field("files", &SpriteSet::files, read_files, true),
      record::field("complete", &SpriteSet::complete, record::worded(record::boolean, ILL_TYPED_MEMBER), true),
  };
  static constexpr record::Shape SHAPE{.what = "a sprite set", .missing = [](std::string_view key) {
                                         return ::fmt::format("sprites: missing {}", key);
                                       }};
  if (!j.is_object()) return core::err(std::string("sprites: not an object"));
  SpriteSet s;
  if (auto read = record::read(j, FIELDS, s, SHAPE); !read) return core::err(read.error());
  return s;
}

// ---------------------------------------------------------------- the pass

namespace {

// A pipe whose two ends close themselves when dropped.
struct TilePipe {
  int read = -1;
  int write = -1;
  TilePipe() = default;
  TilePipe(const TilePipe&) = delete;
  TilePipe& operator=(const TilePipe&) = delete;
  ~TilePipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(std::exchange(read, -1));
  }
  void close_write() {
    if (write >= 0) ::close(std::exchange(write, -1));
  }
};

core::Status failed(const core::Result<core::Captured>& ran) {
  if (!ran) return core::err(::fmt::format("ffmpeg: {}", ran.error()));
  if (!ran->status.success()) return core::err(::fmt::format("ffmpeg failed: {}", first_chars(ran->err, STDERR_SHOWN)));
  return {};
}

constexpr std::size_t TILE_LUMA = static_cast<std::size_t>(TILE_WIDTH) * TILE_HEIGHT;
constexpr std::size_t TILE_CHROMA = TILE_LUMA / 4;
constexpr std::size_t TILE_BYTES = TILE_LUMA + 2 * TILE_CHROMA;

// Reads one whole tile; false at the end of the stream (a tile cut short by it is dropped).
bool read_tile(int fd, unsigned char* tile, core::Status& status) {
  std::size_t got = 0;
  while (got < TILE_BYTES) {
    const ssize_t n = ::read(fd, tile + got, TILE_BYTES - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = core::err(::fmt::format("tiles: {}", std::strerror(errno)));
      return false;
    }
    if (n == 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void write_whole(int fd, const unsigned char* data, std::size_t size, core::Status& status) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      status = core::err(std::strerror(n < 0 ? errno : EIO));
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// JPEG quality of a sheet made by the pass itself: the quantisation ffmpeg's own sheets get at its
// finest quantiser (the standard tables at an eighth of their size).
constexpr int SHEET_QUALITY = 94;

struct JpegFailure {
  jpeg_error_mgr mgr;
  std::jmp_buf back;
};

void on_jpeg_failure(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->back, 1); }

// One row of tiles in planes padded to whole blocks (4:2:0, full range, as JPEG keeps them), its
// edges repeated into the padding so that no block straddles a hard edge. The planes are made
// once a branch and never cleared: every byte is written before a sheet is encoded (by its tiles,
// the black after a short row's last tile, and the padding), so a sheet touches no memory it does
// not show.
struct SheetPlanes {
  std::size_t width = 0;  // of the picture, in luma samples
  std::size_t stride = 0;
  static constexpr std::size_t ROWS = 96;  // TILE_HEIGHT up to whole 16-row blocks
  std::unique_ptr<unsigned char[]> planes[3];

  explicit SheetPlanes(std::size_t w)
      : width(w),
        stride((w + 15) / 16 * 16),
        planes{std::make_unique_for_overwrite<unsigned char[]>(stride * ROWS),
               std::make_unique_for_overwrite<unsigned char[]>(stride / 2 * ROWS / 2),
               std::make_unique_for_overwrite<unsigned char[]>(stride / 2 * ROWS / 2)} {}
  // Black after the first `placed` tiles, as ffmpeg's tile filter leaves a row that its stream
  // leaves short.
  void blacken_after(std::size_t placed) {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::size_t from = c == 0 ? placed * TILE_WIDTH : placed * TILE_WIDTH / 2;
      const std::size_t w = c == 0 ? width : width / 2;
      const std::size_t st = c == 0 ? stride : stride / 2;
      const std::size_t h = c == 0 ? TILE_HEIGHT : TILE_HEIGHT / 2;
      if (from >= w) continue;
      for (std::size_t y = 0; y < h; ++y)
        std::fill(&planes[c][y * st + from], &planes[c][y * st + w], c == 0 ? 0 : 128);
    }
  }
  void place(const unsigned char* tile, std::size_t at) {
    const std::size_t x = at * TILE_WIDTH;
    for (std::size_t y = 0; y < TILE_HEIGHT; ++y)
      std::memcpy(&planes[0][y * stride + x], tile + y * TILE_WIDTH, TILE_WIDTH);
    for (std::size_t c = 1; c < 3; ++c) {
      const unsigned char* from = tile + TILE_LUMA + (c - 1) * TILE_CHROMA;
      for (std::size_t y = 0; y < TILE_HEIGHT / 2; ++y)
        std::memcpy(&planes[c][y * (stride / 2) + x / 2], from + y * (TILE_WIDTH / 2), TILE_WIDTH / 2);
    }
  }
  void pad() {
    for (std::size_t c = 0; c < 3; ++c) {
      const std::size_t w = c == 0 ? width : width / 2;
      const std::size_t st = c == 0 ? stride : stride / 2;
      const std::size_t h = c == 0 ? TILE_HEIGHT : TILE_HEIGHT / 2;
      const std::size_t rows = c == 0 ? ROWS : ROWS / 2;
      for (std::size_t y = 0; y < h; ++y)
        std::fill(&planes[c][y * st + w], &planes[c][y * st + st], planes[c][y * st + w - 1]);
      for (std::size_t y = h; y < rows; ++y) std::memcpy(&planes[c][y * st], &planes[c][(h - 1) * st], st);
    }
  }
};

// The sheet as a JPEG file's bytes, or why not.
core::Result<std::string> encode_sheet(SheetPlanes& sheet) {
  sheet.pad();
  jpeg_compress_struct info{};
  JpegFailure failure{};
  info.err = jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = on_jpeg_failure;
  unsigned char* bytes = nullptr;
  unsigned long size = 0;
  if (setjmp(failure.back)) {
    jpeg_destroy_compress(&info);
    std::free(bytes);
    return core::err(std::string("the JPEG encoder failed"));
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &bytes, &size);
  info.image_width = static_cast<JDIMENSION>(sheet.width);
  info.image_height = TILE_HEIGHT;
  info.input_components = 3;
  info.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, JCS_YCbCr);
  jpeg_set_quality(&info, SHEET_QUALITY, TRUE);
  // The standard Huffman tables: optimised ones would hold the whole sheet's coefficients (about
  // 19 MB for the widest sheet) in every thread that encodes at once.
  info.optimize_coding = FALSE;
  info.dct_method = JDCT_ISLOW;
  info.raw_data_in = TRUE;
  info.comp_info[0].h_samp_factor = info.comp_info[0].v_samp_factor = 2;
  for (int c : {1, 2}) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
  jpeg_start_compress(&info, TRUE);
  JSAMPROW rows[3][16];
  JSAMPARRAY planes[3] = {rows[0], rows[1], rows[2]};
  for (std::size_t y = 0; y < SheetPlanes::ROWS; y += 16) {
    for (std::size_t i = 0; i < 16; ++i) rows[0][i] = &sheet.planes[0][(y + i) * sheet.stride];
    for (std::size_t c = 1; c < 3; ++c) {
      for (std::size_t i = 0; i < 8; ++i) rows[c][i] = &sheet.planes[c][(y / 2 + i) * (sheet.stride / 2)];
    }
    jpeg_write_raw_data(&info, planes, 16);
  }
  jpeg_finish_compress(&info);
  std::string out(reinterpret_cast<const char*>(bytes), size);
  jpeg_destroy_compress(&info);
  std::free(bytes);
  return out;
}

// The sheets of one streamed branch, made in this process from the tiles it reads on `fd`: each
// tile put at its place in a row as ffmpeg's tile filter puts it (a row the stream leaves short is
// filled with black), each full or last row encoded as a JPEG file. A thread each, beside the
// decoding run: no program to start, and a sheet is written while the next one's tiles come.
core::Status branch_sheets(int fd, const Branch& b, const fs::path& scratch) {
  const Part& p = *b.first;
  const std::uint64_t per = sheet_tiles(b);
  SheetPlanes sheet(static_cast<std::size_t>(per) * TILE_WIDTH);
  std::vector<unsigned char> tile(TILE_BYTES);
  core::Status status;
  for (std::size_t k = 0; k < b.sheets && status; ++k) {
    std::uint64_t placed = 0;
    for (; placed < per; ++placed) {
      if (!read_tile(fd, tile.data(), status)) break;
      sheet.place(tile.data(), static_cast<std::size_t>(placed));
    }
    if (!status || placed == 0) break;
    sheet.blacken_after(static_cast<std::size_t>(placed));
    const std::string name = filename(p.index + k, p.tier_sheets, p.interval);
    auto bytes = encode_sheet(sheet);
    if (!bytes) return core::err(::fmt::format("{}: {}", name, bytes.error()));
    const int out = ::open((scratch / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return core::err(::fmt::format("{}: {}", name, std::strerror(errno)));
    write_whole(out, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), status);
    if (::close(out) != 0 && status) status = core::err(std::strerror(errno));
    if (!status) return core::err(::fmt::format("{}: {}", name, status.error()));
    if (placed < per) break;
  }
  if (!status) return status;
  // Whatever follows the last sheet is read to its end, so that the decoding run never finds the
  // pipe closed while it ends.
  while (read_tile(fd, tile.data(), status)) {
  }
  return status;
}

// Every sheet of the plan into `scratch`, or why not. `decoded`: the decoding run ended well.
core::Status make_sheets(const fs::path& ffmpeg, const fs::path& video, const fs::path& scratch, const Plan& plan,
                         bool coarse, double duration_s, bool hold_to_end, bool& decoded) {
  decoded = false;
  // The video is decoded once: that run makes the sheets of the first group of tiers itself, and
  // hands every later tier's tiles, as they come, through a pipe to a thread of this process that
  // puts them side by side, so that what the run holds stays the same whatever the length, and no
  // sheet is left to make once the decoding ends.
  if (runs(plan.jobs).empty()) return core::err(std::string(NO_LENGTH));
  const std::vector<Branch> parts = branches(plan.jobs);
  const std::vector<std::size_t> later = streamed(plan.jobs);
  std::vector<TilePipe> pipes(later.size());
  for (TilePipe& p : pipes) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return core::err(::fmt::format("ffmpeg: pipe: {}", std::strerror(errno)));
    p.read = ends[0];
    p.write = ends[1];
    // Room for some tiles, so that the decoding run seldom waits while a sheet is encoded; the
    // system's own size where it refuses.
    ::fcntl(p.write, F_SETPIPE_SZ, TILE_PIPE_BYTES);
  }
  core::Command decode;
  decode.program = ffmpeg.string();
  decode.args = ffmpeg_args(video, scratch, plan.jobs, duration_s, coarse, hold_to_end);
  child_runner::add_tool_env(decode);
  decode.stdout_mode = core::Stdio::Pipe;
  decode.stderr_mode = core::Stdio::Pipe;
  for (std::size_t k = 0; k < later.size(); ++k)
    decode.fds.emplace_back(pipes[k].write, FIRST_TILE_FD + static_cast<int>(k));
  auto decoding = child_runner::start(decode);
  // Our write ends close once they are handed over, so that each sheet thread meets the end of
  // its tiles when the decoding run ends, however it ends; a thread that fails closes its read
  // end, which the decoding run meets as a broken pipe rather than a wait.
  for (TilePipe& p : pipes) p.close_write();
  if (!decoding) return core::err(::fmt::format("ffmpeg: {}", decoding.error()));

  std::vector<core::Status> made(later.size());
  core::Result<core::Captured> run = core::err(std::string("not started"));
  {
    std::vector<std::jthread> sheets;
    for (std::size_t k = 0; k < later.size(); ++k) {
      try {
        sheets.emplace_back([&, k] {
          made[k] = branch_sheets(pipes[k].read, parts[later[k]], scratch);
          pipes[k].close_read();
        });
      } catch (const std::system_error& e) {
        // The tiles nobody would read: the decoding run meets a broken pipe instead of a wait.
        made[k] = core::err(std::string(e.what()));
        for (std::size_t j = k; j < later.size(); ++j) pipes[j].close_read();
        break;
      }
    }
    run = child_runner::capture(std::move(*decoding), false);
  }
  // A sheet that could not be made broke the decoding run's pipe: its words are the answer.
  for (const core::Status& m : made) {
    if (!m) return core::err(::fmt::format("sheets: {}", m.error()));
  }
  if (auto status = failed(run); !status) {
    if (run && ffmpeg_input::refused(run->err)) return core::err(ffmpeg_input::not_media(video.filename().string()));
    return status;
  }
  decoded = true;
  for (const Part& p : plan.jobs) {
    const std::string name = filename(p.index, p.tier_sheets, p.interval);
    struct stat st {};
    if (::stat((scratch / name).c_str(), &st) != 0 || st.st_size == 0) return core::err("missing " + name);
  }
  return {};
}

}  // namespace

core::Result<SpriteSet> run_pass(const fs::path& ffmpeg, const fs::path& video, const fs::path& out_dir, bool coarse,
                                 double duration_s) {
  const Plan plan = build_jobs(duration_s, coarse);
  if (plan.jobs.empty()) return core::err(std::string(NO_LENGTH));
  if (plan.jobs.size() > MAX_SHEET_JOBS) {
    return core::err(::fmt::format("video too long for one sprite pass: {} sheets", plan.jobs.size()));
  }
  auto turn = folder_turns::take(out_dir, coarse ? "coarse sprites" : "full sprites");
  const fs::path scratch = out_dir / (coarse ? ".coarse-tmp" : ".full-tmp");
  cache::remove_tree(scratch);
  if (auto made = cache::ensure_dir(scratch); !made) return core::err(made.error());

  // A picture that stops long before the length (a short clip under a long recording) leaves the
  // sheets that begin after it without a frame: the pass is made once more with its last frame
  // held to the end. A video the decoding run refuses is not tried again.
  bool decoded = false;
  auto made = make_sheets(ffmpeg, video, scratch, plan, coarse, duration_s, false, decoded);
  if (!made && decoded) {
    cache::remove_tree(scratch);
    if (auto again = cache::ensure_dir(scratch); !again) return core::err(again.error());
    made = make_sheets(ffmpeg, video, scratch, plan, coarse, duration_s, true, decoded);
  }
  if (!made) return core::err(made.error());

  SpriteSet set;
  set.dir = core::to_valid_utf8(out_dir.string());
  set.tiers = plan.tiers;
  set.files.resize(plan.tiers.size());
  set.complete = !coarse;
  for (const Part& p : plan.jobs) {
    const std::string name = filename(p.index, p.tier_sheets, p.interval);
    std::error_code ec;
    fs::rename(scratch / name, out_dir / name, ec);
    if (ec) return core::err(::fmt::format("rename {}: {}", name, ec.message()));
    for (std::size_t t = 0; t < plan.tiers.size(); ++t) {
      if (near(plan.tiers[t].first, p.interval)) set.files[t].push_back(core::to_valid_utf8((out_dir / name).string()));
    }
  }
  cache::remove_tree(scratch);
  return set;
}

core::Result<SpriteSet> sprites_for(const fs::path& data_dir, const fs::path& ffmpeg, const core::Caller& caller,
                                    std::string_view key, const std::string& video_path, double duration_s,
                                    bool coarse) {
  if (auto rule = cache::main_window_media_path(data_dir, caller, video_path); !rule) {
    return core::err(rule.error());
  }
  if (!std::isfinite(duration_s) || duration_s <= 0) return core::err(std::string(NO_LENGTH));
  auto root = cache::cache_root(data_dir);
  if (!root) return core::err(root.error());
  const fs::path dir = *root / "sprites" / cache::hash_key(key);
  if (auto made = cache::ensure_dir(dir); !made) return core::err(made.error());

  const fs::path manifest = dir / MANIFEST;
  if (auto text = core::read_file(manifest)) {
    if (auto kept = SpriteSet::from_text(*text)) {
      bool whole = true;
      for (const auto& tier : kept->files) {
        for (const auto& p : tier) whole = whole && examinable(p);
      }
      if (whole) return kept;
    }
  }

  // The page names the length; the container has the last word on how far past it a plan may go.
  auto probed = media_probe::duration_s(video_path);
  if (!probed && probed.error().rfind("open: ", 0) == 0)
    return core::err(::fmt::format("video not found at {}", video_path));
  if (probed && *probed && duration_s > **probed * DURATION_SLACK_FACTOR + DURATION_SLACK_S) {
    return core::err(::fmt::format("durationS {} is far beyond the video's own {} s", fmt(duration_s), fmt(**probed)));
  }

  auto set = cache::finished_or("sprites join", [&] { return run_pass(ffmpeg, video_path, dir, coarse, duration_s); });
  if (!set) return set;
  if (set->complete) {
    if (auto w = cache::atomic_write(manifest, core::dump_compact(set->to_json())); !w) return core::err(w.error());
  }
  return set;
}

namespace command {

core::Result<SpriteSet> cache_get_timeline_sprites(const core::Caller& caller, const std::string& key,
                                                   const std::string& video_path, double duration_s, bool coarse) {
  return cache::with_data_dir([&](const fs::path& data) {
    const std::string ffmpeg = runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg");
    return sprites_for(data, ffmpeg, caller, key, video_path, duration_s, coarse);
  });
}

}  // namespace command

}  // namespace marlow::timeline_sprites
