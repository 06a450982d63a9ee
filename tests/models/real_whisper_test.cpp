// The speech recogniser for real: the staged transcribe.mjs under node, real ffmpeg, the staged
// whisper-cli and a speech model this test writes itself (the recogniser's own file layout, one
// tiny layer each way, random weights), on a lavfi tone. The words such a model hears are
// nonsense; what is proved is that the model loads, the sound reaches it, and the answer comes
// back in our shape. Then the same through marlow-ipc from the editor origin.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>

#include "config/build_options.hpp"
#include "analysis/editor_transcript.hpp"
#include "runtime/resources.hpp"
#include "support/loopback_http.hpp"
#include "support/testkit.hpp"

namespace marlow {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Half precision of a small float (|v| well inside the normal range, or 0), rounded toward zero.
std::uint16_t half_of(float v) {
  // Copying the bytes reads the float's bit pattern without breaking the aliasing rules, as a
  // pointer cast would.
  std::uint32_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  const std::uint16_t sign = static_cast<std::uint16_t>((b >> 16) & 0x8000u);
  // The exponent moves from the single bias of 127 to the half bias of 15. For 0.05f the field is
  // 122, which gives 10; with the top ten fraction bits, 614, the result is 0x2A66.
  const int exponent = static_cast<int>((b >> 23) & 0xFF) - 127 + 15;
  // Zero has an exponent field of 0 and lands here, as does anything smaller than 2^-14: the
  // result is a zero that keeps its sign, with no half subnormals made.
  if (exponent <= 0) return sign;
  return static_cast<std::uint16_t>(sign | (exponent << 10) | ((b >> 13) & 0x3FF));
}

// Writes a whisper model file: magic, hyper-parameters, mel filters, a vocabulary and every tensor
// the loader expects for one encoder and one decoder layer; the matrices and convolutions in half
// precision (what the recogniser's CPU path computes them in), the rest single.
void write_tiny_whisper_model(const fs::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  auto i32 = [&](std::int32_t v) { out.write(reinterpret_cast<const char*>(&v), sizeof v); };
  // The seed is fixed, so repeated runs with the same standard library write the same weights.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> small(-0.05f, 0.05f);
  // Writes n numbers in a row, either all equal to the fixed value or drawn from the generator.
  // Each draw advances the generator, so adding or reordering random tensors changes the weights
  // after them.
  auto values = [&](std::size_t n, std::optional<float> fixed, bool half) {
    for (std::size_t k = 0; k < n; ++k) {
      const float v = fixed ? *fixed : small(rng);
      if (half) {
        const std::uint16_t h = half_of(v);
        out.write(reinterpret_cast<const char*>(&h), sizeof h);
      } else {
        out.write(reinterpret_cast<const char*>(&v), sizeof v);
      }
    }
  };
  constexpr std::int32_t VOCAB = 51864, AUDIO_CTX = 1500, STATE = 64, HEADS = 1, TEXT_CTX = 448, MELS = 80, FFT = 201;
  constexpr std::int32_t HALF_TYPE = 1;
  i32(0x67676d6c);
  // The header has no field names, so the order is the format. The two literal 1s are the encoder
  // and decoder layer counts and must agree with the single blocks.0 written for each below.
  for (std::int32_t v : {VOCAB, AUDIO_CTX, STATE, HEADS, 1, TEXT_CTX, STATE, HEADS, 1, MELS, HALF_TYPE}) i32(v);
  i32(MELS);
  i32(FFT);
  // 80 * 201 = 16080 filter values, written in single precision whatever type the header names for
  // the matrices.
  values(static_cast<std::size_t>(MELS) * FFT, 0.01f, false);
  // A few real words (the decoder looks " " up by name); the loader names the rest itself.
  const std::vector<std::string> words = {" ", " hello", " world", " tone", " sound", " test", " marlow"};
  i32(static_cast<std::int32_t>(words.size()));
  for (const auto& w : words) {
    i32(static_cast<std::int32_t>(w.size()));
    out.write(w.data(), static_cast<std::streamsize>(w.size()));
  }
  // One tensor record: dimension count, name length, type, the dimensions, the name, then the data
  // with no padding. The same flag picks the type tag and the width of the values, so the two
  // cannot disagree; if they did, the loader would read the next record from the wrong place. For
  // example, {3, 80, 64} in half precision is 15360 values, or 30720 bytes.
  auto tensor = [&](const std::string& name, std::vector<std::int32_t> ne, bool half,
                    std::optional<float> fixed = std::nullopt) {
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(half ? HALF_TYPE : 0);
    std::size_t n = 1;
    for (auto d : ne) {
      i32(d);
      n *= static_cast<std::size_t>(d);
    }
    out.write(name.data(), static_cast<std::streamsize>(name.size()));
    values(n, fixed, half);
  };
  const std::int32_t S = STATE;
  tensor("encoder.positional_embedding", {S, AUDIO_CTX}, false);
  tensor("encoder.conv1.weight", {3, MELS, S}, true);
  tensor("encoder.conv1.bias", {1, S}, false);
  tensor("encoder.conv2.weight", {3, S, S}, true);
  tensor("encoder.conv2.bias", {1, S}, false);
  // The scale of a layer norm is 1, here and below, so normalised values pass at full size. A
  // random scale of at most 0.05 would shrink them at least twentyfold.
  tensor("encoder.ln_post.weight", {S}, false, 1.0f);
  tensor("encoder.ln_post.bias", {S}, false);
  // The key projection has no bias in this model layout, so its absence here is deliberate.
  auto attention = [&](const std::string& at) {
    tensor(at + ".query.weight", {S, S}, true);
    tensor(at + ".query.bias", {S}, false);
    tensor(at + ".key.weight", {S, S}, true);
    tensor(at + ".value.weight", {S, S}, true);
    tensor(at + ".value.bias", {S}, false);
    tensor(at + ".out.weight", {S, S}, true);
    tensor(at + ".out.bias", {S}, false);
  };
  // The parts that encoder and decoder layers share. The feed-forward goes from 64 to 256 and back
  // to 64; it is numbered 0 and 2 because the activation between them has no weights.
  auto block = [&](const std::string& at) {
    tensor(at + ".mlp_ln.weight", {S}, false, 1.0f);
    tensor(at + ".mlp_ln.bias", {S}, false);
    tensor(at + ".mlp.0.weight", {S, 4 * S}, true);
    tensor(at + ".mlp.0.bias", {4 * S}, false);
    tensor(at + ".mlp.2.weight", {4 * S, S}, true);
    tensor(at + ".mlp.2.bias", {S}, false);
    tensor(at + ".attn_ln.weight", {S}, false, 1.0f);
    tensor(at + ".attn_ln.bias", {S}, false);
    attention(at + ".attn");
  };
  block("encoder.blocks.0");
  tensor("decoder.positional_embedding", {S, TEXT_CTX}, false);
  // By far the largest tensor: 64 * 51864 = 3319296 values, about 6.6 MB in half precision.
  tensor("decoder.token_embedding.weight", {S, VOCAB}, true);
  tensor("decoder.ln.weight", {S}, false, 1.0f);
  tensor("decoder.ln.bias", {S}, false);
  block("decoder.blocks.0");
  // Only the decoder attends to the encoder's output, so these tensors stay outside the shared
  // block.
  tensor("decoder.blocks.0.cross_attn_ln.weight", {S}, false, 1.0f);
  tensor("decoder.blocks.0.cross_attn_ln.bias", {S}, false);
  attention("decoder.blocks.0.cross_attn");
}

fs::path resources() { return testkit::stage_dir() / "lib" / "marlow" / "resources" / "trimhall"; }

// One model and one tone for the whole test program.
struct Shared {
  // Must stay the first member: the paths below are initialised from it in declaration order.
  testkit::TempDir dir;
  // The file name matters: the answers and the stored record are expected to report it as the
  // model.
  fs::path model = dir.path() / "ggml-base.en.bin";
  fs::path tone = dir.path() / "tone.m4a";
  fs::path silent_video = dir.path() / "picture.mp4";
  Shared() {
    write_tiny_whisper_model(model);
    testkit::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", tone.string()});
    testkit::ffmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-pix_fmt", "yuv420p", silent_video.string()});
  }
};
// Built on the first call and kept until the program exits, so the model and clips are made once.
// Tests share these files and must copy them rather than change them.
Shared& shared() {
  static Shared s;
  return s;
}

struct SidecarRun {
  testkit::RunResult raw;
  // Stays null when the output holds no marked JSON or it does not parse; the checks on its fields
  // then fail with the raw output shown instead of throwing.
  Json answer;
};

SidecarRun run_sidecar(const std::vector<std::string>& args, const std::string& model, const fs::path& tmp) {
  std::vector<std::string> argv = {runtime::resolve_tool(runtime::NODE_VAR, "node"),
                                   (resources() / "sidecar" / "transcribe.mjs").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  SidecarRun r;
  // The scratch folder is handed over as TMPDIR, which is what lets callers check that it is empty
  // after the run.
  r.raw = testkit::run(argv, {{"TRIMHALL_WHISPER_MODEL", model},
                              {"TRIMHALL_WHISPER_BIN", REAL_WHISPER_CLI},
                              {"TRIMHALL_FFMPEG_BIN", runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg")},
                              {"TMPDIR", tmp.string()}});
  if (auto text = runtime::extract_marked_json(r.raw.out, "__TRIMHALL_TRANSCRIBE__"))
    if (auto doc = core::parse_json(*text)) r.answer = *doc;
  return r;
}

// Takes a copy because indexing a mutable Json adds missing keys. A failed ASSERT leaves only this
// helper; the calling test carries on.
void expect_words_shape(Json a, std::uint64_t duration_ms) {
  EXPECT_EQ(a["ok"], true) << a;
  EXPECT_EQ(a["model"], "ggml-base.en.bin");
  EXPECT_EQ(a["language"], "en");
  ASSERT_TRUE(a["duration_ms"].is_number_unsigned()) << a;
  // For the one-second tone this accepts 940 to 1060 ms.
  EXPECT_NEAR(static_cast<double>(a["duration_ms"].get<std::uint64_t>()), static_cast<double>(duration_ms), 60.0);
  ASSERT_TRUE(a["words"].is_array()) << a;
  EXPECT_EQ(a["word_count"], a["words"].size());
  // An empty list passes, since random weights may yield no words at all. The type checks come
  // before the conversions, which would throw on another type or misread a negative time.
  for (const auto& w : a["words"]) {
    ASSERT_TRUE(w["text"].is_string()) << w;
    EXPECT_FALSE(w["text"].get<std::string>().empty());
    ASSERT_TRUE(w["start_ms"].is_number_unsigned() && w["end_ms"].is_number_unsigned()) << w;
    EXPECT_LE(w["start_ms"].get<std::uint64_t>(), w["end_ms"].get<std::uint64_t>());
    EXPECT_LE(w["end_ms"].get<std::uint64_t>(), a["duration_ms"].get<std::uint64_t>()) << "a word past the sound";
  }
}

TEST(TranscribeSidecar, TheTestModelLoadsAndATonesWordsComeBackInOurShape) {
  // The oddly named clip lives in its own folder, so the scratch folder can be required to be
  // empty after each run.
  testkit::TempDir tmp, names;
  // A clip whose name starts with a dash and holds a newline is still only a file to ffmpeg.
  const fs::path odd = names.path() / "-clip\nname.m4a";
  fs::copy_file(shared().tone, odd);
  for (const fs::path& clip : {shared().tone, odd}) {
    auto r = run_sidecar({"--in", clip.string(), "--lang", "en"}, shared().model.string(), tmp.path());
    EXPECT_EQ(r.raw.exit_code, 0) << r.raw.err << r.raw.out;
    expect_words_shape(r.answer, 1000);
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "scratch left behind for " << clip;
  }
}

TEST(TranscribeSidecar, BadInputAnswersOneSentenceAndLeavesNoScratch) {
  testkit::TempDir tmp, dir;
  const fs::path fifo = dir.path() / "fifo";
  // Nothing ever opens this FIFO for writing, so a plain open for reading would block; the rows
  // that use it expect an error answer instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path garbage = dir.path() / "garbage.bin";
  testkit::write_file(garbage, std::string(4096, 'x'));
  const fs::path link_dir = dir.path() / "through";
  // The link points back at its own parent, so through/tone.m4a and tone.m4a are the same file.
  fs::create_directory_symlink(dir.path(), link_dir);
  const std::string model = shared().model.string();
  const std::string tone = shared().tone.string();
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::string model;
    std::string error_start;
  };
  // Each row gives the arguments, the model path for the environment and how the error must begin.
  // Only the beginning is compared, so rows whose message goes on with a tool's own words leave
  // that part open.
  const Row rows[] = {
      {"no model set", {"--in", tone}, "", "whisper model missing:  (call trimhall_ensure_model first)"},
      {"the model file absent",
       {"--in", tone},
       (dir.path() / "ggml-base.en.bin").string(),
       "whisper model missing: " + (dir.path() / "ggml-base.en.bin").string() + " (call trimhall_ensure_model first)"},
      {"the model a folder", {"--in", tone}, dir.path().string(), "whisper model missing: "},
      {"the model a FIFO", {"--in", tone}, fifo.string(), "whisper model missing: "},
      {"the model a device", {"--in", tone}, "/dev/zero", "whisper model missing: "},
      {"the model not a model", {"--in", tone}, garbage.string(), "transcribe: whisper-cli failed: "},
      {"no --in", {}, model, "transcribe: no --in file"},
      {"--in a folder", {"--in", dir.path().string()}, model, "transcribe: "},
      {"--in a FIFO", {"--in", fifo.string()}, model, "transcribe: "},
      {"--in a device", {"--in", "/dev/zero"}, model, "transcribe: "},
      {"--in not media", {"--in", garbage.string()}, model, "transcribe: ffmpeg could not read the sound: "},
      {"--in a picture without sound",
       {"--in", shared().silent_video.string()},
       model,
       "transcribe: ffmpeg could not read the sound: "},
      {"a language that is an option", {"--in", tone, "--lang", "-y"}, model, "transcribe: unknown language"},
      {"a language with a newline", {"--in", tone, "--lang", "en\n"}, model, "transcribe: unknown language"},
  };
  for (const auto& row : rows) {
    auto r = run_sidecar(row.args, row.model, tmp.path());
    EXPECT_EQ(r.raw.exit_code, 1) << row.name << ": " << r.raw.out << r.raw.err;
    EXPECT_EQ(r.answer["ok"], false) << row.name << ": " << r.raw.out;
    ASSERT_TRUE(r.answer["error"].is_string()) << row.name << ": " << r.raw.out;
    // Searching backwards from position 0 can match only at the start, so 0 means the error begins
    // with the expected text.
    EXPECT_EQ(r.answer["error"].get<std::string>().rfind(row.error_start, 0), 0u) << row.name << ": " << r.answer;
    EXPECT_TRUE(fs::is_empty(tmp.path())) << row.name << ": scratch left behind";
  }
  // A link at a folder of the path is followed like any path: the clip behind it is read.
  fs::copy_file(shared().tone, dir.path() / "tone.m4a");
  auto through = run_sidecar({"--in", (link_dir / "tone.m4a").string()}, model, tmp.path());
  expect_words_shape(through.answer, 1000);
}

// Through marlow-ipc from the editor origin: the staged resources, the staged recogniser and the
// test's model, the clip from a loopback server.
TEST(TranscribeSidecar, ThroughMarlowIpcWithTheRealRecogniser) {
  testkit::ScopedHome home;
  const std::string clip = testkit::read_file(shared().tone);
  // The handler holds the clip by reference, so the clip must be declared before the server and
  // outlive it. Every request gets the same bytes, whatever its path.
  testkit::LoopbackHttp server([&](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    c.respond(200, {{"Content-Length", std::to_string(clip.size())}, {"Content-Type", "audio/mp4"}}, clip);
  });
  testkit::ScopedEnv model("TRIMHALL_WHISPER_MODEL", shared().model.string());
  testkit::ScopedEnv res("TRIMHALL_RES_DIR", resources().string());
  const std::string page = std::string(build_options::WEB_TARGET) + "/project/1";
  const Json args = {{"projectId", "proj_1"}, {"mediaId", "m1"}, {"key", "tone-1"}, {"url", server.url("/t.m4a")}};
  auto first = testkit::ipc("editor_transcribe", core::dump_compact(args), {"main", page});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  auto answer = core::parse_json(first.out);
  ASSERT_TRUE(answer.ok()) << first.out;
  EXPECT_EQ((*answer)["state"], "ready") << *answer;
  // The home belongs to this test alone and this is its first request, so the transcript has to be
  // made, not found.
  EXPECT_EQ((*answer)["cached"], false);
  EXPECT_NEAR((*answer)["duration_ms"].get<double>(), 1000.0, 60.0);
  // The path is worked out from the same project and media ids as the request, so this proves the
  // transcript was also stored on disk where later readers look, not only returned.
  const fs::path stored =
      editor_transcript::transcript_path(home.home() / ".local" / "share" / "com.fenwick.marlow", "proj_1", "m1");
  auto record = editor_transcript::read_record(stored);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["model"], "ggml-base.en.bin");
  EXPECT_EQ((*record)["word_count"], (*record)["words"].size());
}

}  // namespace
}  // namespace marlow
