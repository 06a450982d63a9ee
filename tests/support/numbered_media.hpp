// Sources whose every picture and every moment of sound can be placed back in them after an
// export, made with ffmpeg: each frame draws its own number as blocks big enough to survive lossy
// encoding (with two guard blocks, so black or a foreign picture reads as no number), at a
// constant rate or at a variable one (runs of frames 1/60 s apart and runs 1/20 s apart, as a
// phone records), and each sound channel is a tone of its own frequency and level (under noise
// seeded by the channel, when asked), with a click on every channel at every whole second.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace marlow::numbered_media {

struct Spec {
  std::string rate = "25";  // ffmpeg's rate text: "30000/1001", "24000/1001", "25", "60"
  bool variable = false;    // frames 1/60 s to 1/20 s apart (the rate is then unused)
  // A phone's recording: 30 frames a second, each up to 1.5 ms off its place, slowing to 24 a
  // second after 8 s, past the packets a probe reads first (the rate is then unused).
  bool phone = false;
  double seconds = 4;
  int channels = 2;  // 0 (no sound), 1, 2 or 6 (5.1)
  int sample_rate = 48000;
  bool clicks = true;   // a 30 ms click on every channel at each whole second
  double loudness = 1;  // every tone's amplitude times this
  // When above 0, each channel also carries its own seeded white noise, as loud as takes the
  // channel's peak (tone and noise) to this: every channel near full scale at once.
  double peak = 0;
  // The sound stream starts this long after the picture (by its timestamps), its clicks still on
  // the whole seconds of the file's clock: a camera's half second, or a phone's 21 ms (the stream
  // then states 21 ms; its first sound comes after the encoder's 1024 samples of priming).
  double sound_late_s = 0;
};

// A channel's tone: its frequency (Hz) and amplitude.
double tone_hz(int channel);
double tone_amplitude(int channel);

struct Source {
  std::filesystem::path file;
  std::vector<double> frame_s;  // frame n's presentation time, as the file states it
  double seconds = 0;

  // The frame on screen at `t` (the last presented at or before it); -1 before the first.
  int showing_at(double t) const;
  // The shortest gap between two frames.
  double shortest_frame() const;
};

// Made at `out` (an .mp4: H.264 and AAC); fails the test and answers an empty file list when
// ffmpeg or ffprobe fails.
Source make(const std::filesystem::path& out, const Spec& spec);

// Every picture of a file, decoded whole by ffmpeg, as the number it shows (-1: none).
std::vector<int> numbers_in(const std::filesystem::path& file);

// Every picture's presentation time (seconds), as ffprobe reads them.
std::vector<double> picture_times(const std::filesystem::path& file);

// The sound decoded whole at 48 kHz, one vector per channel of the file's own layout.
std::vector<std::vector<float>> channels_in(const std::filesystem::path& file, int channels);

// A WAV of `spec`'s sound alone (its tones, PCM).
std::filesystem::path make_wav(const std::filesystem::path& out, const Spec& spec);

// The amplitude of the `hz` tone in a channel, over whole cycles from `from_s` to `to_s`.
double tone_level(const std::vector<float>& channel, double hz, double from_s, double to_s);

// Where the clicks of one channel begin (seconds): 1 ms windows whose change from sample to
// sample (which the tones hardly have) rises past the click's, after 20 ms without.
std::vector<double> click_onsets(const std::vector<float>& channel);

// Where an export's picture strays from its edit: for each output frame k the source instant
// `want[k]` the edit puts there (NaN: black), a frame counts as right when it is the source frame
// showing at some instant from 1.5 ms before that to half the source's shortest frame after it
// (rounding to the nearest frame, times in whole milliseconds). Answers one line per wrong frame
// (at most `limit`), and the count of wrong frames.
struct Misses {
  int count = 0;
  std::string lines;
};
Misses picture_misses(const Source& source, const std::vector<int>& seen, const std::vector<double>& want,
                      int limit = 12);

}  // namespace marlow::numbered_media
