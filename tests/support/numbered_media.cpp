/*
 * Makes test videos with ffmpeg whose frames each show their own number in black and white cells
 * and whose channels carry known tones, then reads such numbers, times and samples back out of any
 * file. make() builds the picture and sound as lavfi expressions, encodes them and checks the
 * result through numbers_in(). picture_misses() then compares the numbers read from an edit with
 * the source times the edit should show. Drawing and reading share the cell constants, so a change
 * to the grid affects both.
 */
#include "numbered_media.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "testkit.hpp"

namespace marlow::numbered_media {

namespace fs = std::filesystem;

namespace {

// The picture: 8 x 2 cells of 16 x 16 pixels. Cells 0-11 hold the frame number's bits (lowest
// first), cells 12 and 14 are white and 13 and 15 black: the guards a real number needs.
constexpr int CELL = 16;
constexpr int COLUMNS = 8;
constexpr int WIDTH = CELL * COLUMNS;
constexpr int HEIGHT = CELL * 2;
// Twelve bits number frames 0 to 4095; frame 4096 would read as 0 again.
constexpr int BITS = 12;

// The variable rate: in 1/60 s units, runs of 20 frames 1 unit apart then 20 frames 3 units
// apart (60 and 20 frames a second), 80 units for every 40 frames.
constexpr const char* VARIABLE_PTS = "(floor(N/40)*80+if(lt(mod(N,40),20),mod(N,40),20+(mod(N,40)-20)*3))";

// The phone's: frame N at N/30 s, from frame 240 at 8 s + (N - 240)/24 s, each moved by up to
// 1.5 ms (a fixed scatter, so the fixture is the same every run).
constexpr const char* PHONE_PTS = "(if(lt(N,240),N/30,8+(N-240)/24)+0.0015*sin(N*12.9898))/TB";

const char* layout_of(int channels) {
  switch (channels) {
    case 1: return "mono";
    case 2: return "stereo";
    case 6: return "5.1";
    default: return "";
  }
}

// The start times of the first video stream's frames, in seconds, as ffprobe lists them. A frame
// without a time is left out, which would shift the later ones against their numbers.
std::vector<double> times_of(const fs::path& file) {
  const auto r = testkit::run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "frame=best_effort_timestamp_time", "-of", "csv=p=0", "file:" + file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<double> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    line.erase(std::remove(line.begin(), line.end(), ','), line.end());
    if (line.empty() || line == "N/A") continue;
    out.push_back(std::stod(line));
  }
  return out;
}

}  // namespace

double tone_hz(int channel) {
  static constexpr double HZ[] = {300, 500, 700, 80, 900, 1100};
  // Each channel has its own frequency, so a swapped or mixed channel can be told by its tone. An
  // index outside 0 to 5 takes the nearest end.
  return HZ[std::clamp(channel, 0, 5)];
}

double tone_amplitude(int channel) {
  static constexpr double AMP[] = {0.30, 0.25, 0.20, 0.15, 0.10, 0.12};
  return AMP[std::clamp(channel, 0, 5)];
}

int Source::showing_at(double t) const {
  const auto after = std::upper_bound(frame_s.begin(), frame_s.end(), t + 1e-9);
  return static_cast<int>(after - frame_s.begin()) - 1;
}

double Source::shortest_frame() const {
  // Also the answer, 1 second, when there are fewer than two frames to compare.
  double shortest = 1;
  for (std::size_t i = 1; i < frame_s.size(); ++i) shortest = std::min(shortest, frame_s[i] - frame_s[i - 1]);
  return shortest;
}

namespace {

// The lavfi source of `spec`'s sound.
std::string sound_of(const Spec& spec) {
  // The file's clock: the generated sound starts `sound_late_s` into it.
  const std::string T = spec.sound_late_s > 0 ? fmt::format("(t+{:.6f})", spec.sound_late_s) : "t";
  // One expression per channel, joined by "|" as aevalsrc expects.
  std::string exprs;
  for (int c = 0; c < spec.channels; ++c) {
    // 5.1 is FL FR FC LFE BL BR: the low-frequency channel gets the low tone.
    const double tone = tone_amplitude(c) * spec.loudness;
    // The noise: a hash of the sample number and the channel's own seed, uniform in -1..1.
    const double noise = spec.peak > 0 ? std::max(0.0, spec.peak - tone) : 0;
    // The noise gets what the tone leaves of `peak`: peak 0.9 with a 0.3 tone leaves 0.6. The hash
    // is stored once in register 0 because the expression below uses it twice, and c + 1 gives
    // each channel different noise.
    const std::string seeded = noise > 0 ? fmt::format("st(0,sin(n*12.9898+{}*78.233)*43758.5453);", c + 1) : "";
    exprs += fmt::format("{}{}{:.4f}*sin(2*PI*{}*{}){}{}", c ? "|" : "", seeded, tone, tone_hz(c), T,
                         noise > 0 ? fmt::format("+{:.4f}*(2*(ld(0)-floor(ld(0)))-1)", noise) : "",
                         spec.clicks ? fmt::format("+if(lt(mod({0},1),0.03),0.4*sin(2*PI*2500*{0}),0)", T) : "");
  }
  // A late sound is generated shorter so that it still ends at `seconds`: 10 s with 0.5 s late
  // gives 9.5 s.
  return fmt::format("aevalsrc='{}':s={}:d={:.4f}:c={}", exprs, spec.sample_rate, spec.seconds - spec.sound_late_s,
                     layout_of(spec.channels));
}

}  // namespace

fs::path make_wav(const fs::path& out, const Spec& spec) {
  const auto r = testkit::run_ffmpeg(
      {"-v", "error", "-y", "-f", "lavfi", "-i", sound_of(spec), "-c:a", "pcm_s16le", "file:" + out.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return out;
}

// Amplitude of the `hz` part of the window, found by correlating with a cosine and a sine;
// combining both makes the result independent of phase. Samples are taken to be at 48000 a second,
// as channels_in() returns them.
double tone_level(const std::vector<float>& channel, double hz, double from_s, double to_s) {
  const auto a = static_cast<std::size_t>(std::max(0.0, from_s) * 48000);
  // A part cycle would skew the sums, so the window is cut to whole ones: 300 Hz over 0.105 s is
  // 31.5 cycles, cut to 31, about 4,960 samples.
  const double cycles = std::floor((to_s - from_s) * hz);
  const auto n = static_cast<std::size_t>(cycles / hz * 48000);
  // -1 means the window holds no whole cycle or runs past the samples; a measured level can't be
  // negative.
  if (n == 0 || a + n > channel.size()) return -1;
  double re = 0, im = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 2 * M_PI * hz * static_cast<double>(a + i) / 48000;
    re += channel[a + i] * std::cos(w);
    im += channel[a + i] * std::sin(w);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(n);
}

Source make(const fs::path& out, const Spec& spec) {
  // The cell index is column + 8 * row. Cells below 12 are white when that bit of N is set, the
  // rest alternate as guards: frame 5 is binary 101, so cells 0 and 2 are white.
  const std::string number = fmt::format(
      "geq=lum='if(lt(floor(X/{0})+{1}*floor(Y/{0}),{2}),if(mod(floor(N/pow(2,floor(X/{0})+{1}*floor(Y/"
      "{0}))),2),235,16),"
      "if(eq(mod(floor(X/{0})+{1}*floor(Y/{0}),2),0),235,16))':cb=128:cr=128",
      CELL, COLUMNS, BITS);
  std::string picture;
  if (spec.variable) {
    // The variable timing averages 30 frames a second but begins with a dense run, so 40 extra
    // frames are made and the trim cuts the surplus: 10 s needs 300 and makes 340. The source's
    // rate of 60 also gives the 1/60 s time base that VARIABLE_PTS counts in.
    const double generated = std::ceil(spec.seconds * 30) + 40;
    picture = fmt::format("nullsrc=s={}x{}:r=60:d={:.4f},{},setpts='{}',trim=end={:.4f}", WIDTH, HEIGHT, generated / 60,
                          number, VARIABLE_PTS, spec.seconds);
  } else if (spec.phone) {
    // 240 frames cover the first 8 s, then 24 a second: 10 s makes 288. The finer time base set
    // below is needed to hold the scatter of up to 1.5 ms.
    const double frames = 240 + std::ceil(std::max(spec.seconds - 8, 0.0) * 24);
    picture = fmt::format("nullsrc=s={}x{}:r=30:d={:.4f},{},settb=1/90000,setpts='{}',trim=end={:.4f}", WIDTH, HEIGHT,
                          frames / 30, number, PHONE_PTS, spec.seconds);
  } else {
    picture = fmt::format("nullsrc=s={}x{}:r={}:d={:.4f},{}", WIDTH, HEIGHT, spec.rate, spec.seconds, number);
  }
  std::vector<std::string> argv = {"-v", "error", "-y", "-f", "lavfi", "-i", picture};
  // ffmpeg applies -itsoffset to the next input, so it has to stand after the picture's -i and
  // before the sound's.
  if (spec.channels > 0 && spec.sound_late_s > 0)
    argv.insert(argv.end(), {"-itsoffset", fmt::format("{:.6f}", spec.sound_late_s)});
  if (spec.channels > 0) argv.insert(argv.end(), {"-f", "lavfi", "-i", sound_of(spec)});
  argv.insert(argv.end(), {"-c:v", "libx264", "-crf", "16", "-g", "30", "-pix_fmt", "yuv420p"});
  // passthrough keeps each frame's own time instead of evening out the rate. At 600 ticks a
  // second, a 1/60 s unit is exactly 10 ticks.
  if (spec.variable) argv.insert(argv.end(), {"-fps_mode", "passthrough", "-video_track_timescale", "600"});
  if (spec.phone)
    argv.insert(argv.end(),
                {"-fps_mode", "passthrough", "-enc_time_base:v", "1/90000", "-video_track_timescale", "90000"});
  if (spec.channels > 0) argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "384k"});
  argv.push_back("file:" + out.string());
  const auto r = testkit::run_ffmpeg(argv);
  Source made;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The test has already failed by now; the empty Source spares it reading a file that may not
  // exist.
  if (r.exit_code != 0) return made;
  made.file = out;
  made.frame_s = times_of(out);
  // The length asked for, not one measured from the file.
  made.seconds = spec.seconds;
  // Every frame reads back as its own number, in order: the fixture itself is sound.
  const auto seen = numbers_in(out);
  EXPECT_EQ(seen.size(), made.frame_s.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] != static_cast<int>(i)) {
      ADD_FAILURE() << "the fixture's frame " << i << " reads as " << seen[i];
      // One lost frame puts all later ones out of step, so the first mismatch is enough.
      break;
    }
  }
  return made;
}

std::vector<int> numbers_in(const fs::path& file) {
  // Scaling to the original 128 x 32 lets a render of another size be read on the same grid, with
  // area averaging to keep cells even. passthrough stops ffmpeg from repeating or dropping frames,
  // which would falsify the list.
  const auto r = testkit::run_ffmpeg({"-v", "error", "-noautorotate", "-i", "file:" + file.string(), "-fps_mode",
                                      "passthrough", "-vf", fmt::format("scale={}:{}:flags=area", WIDTH, HEIGHT),
                                      "-pix_fmt", "gray", "-f", "rawvideo", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<int> out;
  // Gray is one byte a pixel, so a frame is 4096 bytes; an incomplete one at the end is ignored.
  const std::size_t size = static_cast<std::size_t>(WIDTH) * HEIGHT;
  for (std::size_t at = 0; at + size <= r.out.size(); at += size) {
    const auto* px = reinterpret_cast<const unsigned char*>(r.out.data() + at);
    const auto cell = [&](int i) {
      // Samples the middle 8 x 8 pixels, clear of edges blurred by scaling or compression. Cell 12
      // is column 4 of row 1, so its sample starts at x 68, y 20.
      const int x0 = (i % COLUMNS) * CELL + CELL / 4, y0 = (i / COLUMNS) * CELL + CELL / 4;
      int sum = 0;
      for (int y = y0; y < y0 + CELL / 2; ++y)
        for (int x = x0; x < x0 + CELL / 2; ++x) sum += px[y * WIDTH + x];
      return sum / (CELL * CELL / 4);
    };
    // An all-black or all-white picture fails the guards and reads as -1, which keeps it apart
    // from frame 0, whose bits are all black.
    const bool guarded = cell(12) > 170 && cell(14) > 170 && cell(13) < 70 && cell(15) < 70;
    int n = 0;
    // Cell b sets bit b; 126 is about midway between the two drawn levels, 16 and 235.
    for (int b = 0; b < BITS && guarded; ++b) n |= (cell(b) > 126 ? 1 : 0) << b;
    out.push_back(guarded ? n : -1);
  }
  return out;
}

std::vector<double> picture_times(const fs::path& file) { return times_of(file); }

std::vector<std::vector<float>> channels_in(const fs::path& file, int channels) {
  // The fixed 48000 rate is what tone_level() and click_onsets() convert samples to seconds with.
  const auto r = testkit::run_ffmpeg({"-v", "error", "-i", "file:" + file.string(), "-vn", "-ac",
                                      std::to_string(channels), "-ar", "48000", "-f", "f32le", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::size_t n = r.out.size() / sizeof(float);
  std::vector<float> all(n);
  if (n > 0) std::memcpy(all.data(), r.out.data(), n * sizeof(float));
  std::vector<std::vector<float>> out(static_cast<std::size_t>(channels));
  // Samples come interleaved: in stereo, 0, 2, 4 go to the first channel and 1, 3, 5 to the
  // second.
  for (std::size_t i = 0; i < n; ++i) out[i % channels].push_back(all[i]);
  return out;
}

std::vector<double> click_onsets(const std::vector<float>& channel) {
  std::vector<double> out;
  // Starting as if 20 ms had been quiet lets a click at the very beginning count.
  int quiet = 20;
  // Steps through 1 ms windows of 48 samples, from 1 because each difference looks at the sample
  // before.
  for (std::size_t at = 1; at + 48 <= channel.size(); at += 48) {
    double sum = 0;
    for (std::size_t i = at; i < at + 48; ++i) {
      const double d = static_cast<double>(channel[i]) - channel[i - 1];
      sum += d * d;
    }
    // A 0.4 click at 2,500 Hz changes by about 0.09 a sample (RMS); a 0.3 tone at 1,100 Hz by
    // less than 0.03.
    if (std::sqrt(sum / 48) > 0.05) {
      // A 30 ms click is loud in many windows running; requiring 20 quiet ones first reports it
      // once, at the start of its first loud window.
      if (quiet >= 20) out.push_back(static_cast<double>(at) / 48000);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return out;
}

Misses picture_misses(const Source& source, const std::vector<int>& seen, const std::vector<double>& want, int limit) {
  Misses m;
  // The wanted time may be missed by 1.5 ms either way, plus half the shortest frame on the late
  // side: at 30 frames a second that is about 18.2 ms late.
  const double late = source.shortest_frame() / 2 + 0.0015, early = 0.0015;
  // Runs to the longer list, so missing and surplus frames count as misses too.
  for (std::size_t k = 0; k < std::max(seen.size(), want.size()); ++k) {
    // -2 stands for a frame the edit lacks. It differs from the -1 of an unnumbered picture, so it
    // can't pass where black is wanted.
    const int got = k < seen.size() ? seen[k] : -2;
    bool right = false;
    std::string wanted = "black";
    if (k >= want.size()) {
      wanted = "no frame";
    } else if (std::isnan(want[k])) {
      // NaN in `want` asks for a picture without a number.
      right = got == -1;
    } else {
      const int lo = source.showing_at(want[k] - early), hi = source.showing_at(want[k] + late);
      // Any frame shown within the tolerance is right. With frames every 1/30 s and 0.05 s wanted,
      // the window runs from 0.0485 to about 0.0682, so 1 and 2 both pass. If it reaches back
      // before the first frame, lo is -1 and black passes as well.
      right = (got >= std::max(lo, 0) && got <= hi) || (lo < 0 && got == -1);
      wanted = lo == hi ? std::to_string(lo) : fmt::format("{}..{}", lo, hi);
      wanted += fmt::format(" (source {:.4f} s)", want[k]);
    }
    if (right) continue;
    // Every miss is counted, but just the first `limit` are described.
    if (++m.count <= limit) m.lines += fmt::format("\n  frame {}: shows {}, the edit puts {} there", k, got, wanted);
  }
  return m;
}

}  // namespace marlow::numbered_media
