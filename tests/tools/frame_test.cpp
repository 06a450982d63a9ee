/*
 * Checks the layer that the command-line tools share for reading flags and writing results. Free
 * functions such as find_arg, parse_seconds and json_text are called directly, while a Frame is
 * built from a tool spec, an argument list and a RecordingOutput that captures what would reach
 * standard output and standard error. The spec passed in decides the marker, the key order and how
 * a line is split into writes, so one call is expected to give different bytes for different
 * tools. Calls that end the process run inside exit_status_of, which hands back the status so the
 * captured output can still be compared. The last test covers which paths are accepted as media.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "frame/frame.hpp"
#include "frame/media_input.hpp"
#include "recording_output.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::frame;
using core::Json;

namespace {

using fixtures::exit_status_of;
using fixtures::RecordingOutput;

// Puts a program path in front, as a real argument list has one. The path does not begin with
// dashes, so it cannot match a flag even though the lookup scans that first element too.
std::vector<std::string> argv(std::initializer_list<const char*> args) {
  std::vector<std::string> v{"/path/to/tool"};
  for (const char* a : args) v.emplace_back(a);
  return v;
}

}  // namespace

TEST(ToolFrame, ReadsFlagsTheWayEveryToolDoes) {
  struct Case {
    std::vector<std::string> argv;
    std::string name;
    std::optional<std::string> value;
  } cases[] = {
      {argv({"--in", "a.wav"}), "in", "a.wav"},
      {argv({"--ffmpeg", "x", "--in"}), "in", std::nullopt},  // last argument: missing
      {argv({"--in", "--ffmpeg", "x"}), "in", "--ffmpeg"},    // taken verbatim
      {argv({"--in", "--ffmpeg", "x"}), "ffmpeg", "x"},       // and also a flag of its own
      {argv({"--in", "a", "--in", "b"}), "in", "a"},          // first occurrence wins
      {argv({"--in=x"}), "in", std::nullopt},                 // no = form
      {argv({"-in", "x"}), "in", std::nullopt},
      {argv({}), "in", std::nullopt},
      {{"--in", "first"}, "in", "first"},  // the program path is scanned too
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_arg(c.argv, c.name), c.value) << c.name << " in " << c.argv.size() << " args";

  EXPECT_TRUE(has_flag(argv({"--out", "--cutout"}), "cutout"));  // a value still counts as present
  EXPECT_TRUE(has_flag(argv({"a", "--debug"}), "debug"));
  // The whole argument has to match: a longer flag that merely starts with the name does not
  // count.
  EXPECT_FALSE(has_flag(argv({"--debugging"}), "debug"));

  RecordingOutput out;
  // The flag is the last argument, so it has no value and arg falls back to the default, just as
  // it does for size, which is absent altogether.
  Frame titlepaint(TITLEPAINT, argv({"--font"}), out);
  EXPECT_EQ(titlepaint.arg("font", "Helvetica"), "Helvetica");
  EXPECT_EQ(titlepaint.arg("size", "48"), "48");
}

TEST(ToolFrame, SecondsAreWholeFiniteNumbersInTheCLocale) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1.5", 1.5},
      {"1e2", 100},
      {"-2", -2},
      {"+3", 3},
      {"0x10", 16},
      {"0x1p-1", 0.5},
      {".25", 0.25},
      {" 1", std::nullopt},
      {"\t1", std::nullopt},
      {"1 ", std::nullopt},
      {"1s", std::nullopt},
      {"inf", std::nullopt},
      {"-infinity", std::nullopt},
      {"nan", std::nullopt},
      {"1e999", std::nullopt},
      {"", std::nullopt},
      {"1,5", std::nullopt},
  };
  // The whole text must be used up, which rules out "1 " and "1s", and the result must be finite,
  // which rules out 1e999 because it overflows to infinity. Leading white space is refused, though
  // the C number functions would skip it.
  for (const auto& c : cases) EXPECT_EQ(parse_seconds(c.text), c.value) << '"' << c.text << '"';
  // The meter report reader takes non-finite numbers as numbers (it then writes them as null).
  ASSERT_TRUE(parse_c_number("-inf").has_value());
  EXPECT_TRUE(std::isinf(*parse_c_number("-inf")));
  // The length is given because a plain C string would end at the zero byte and leave a valid "1".
  // The literal is in two pieces so that the 2 is not read as part of the octal escape.
  EXPECT_EQ(parse_c_number(std::string_view("1\0"
                                            "2",
                                            3)),
            std::nullopt);
}

TEST(ToolFrame, SecondsFlagThatIsNotANumberEndsTheTool) {
  RecordingOutput out;
  // Only the flag being read is checked: the malformed --from does not stop --to from being read
  // as 4.
  Frame figurecut(FIGURECUT, argv({"--from", "2s", "--to", "4"}), out);
  EXPECT_EQ(figurecut.seconds("to"), 4.0);
  // An absent flag is an empty optional and the run goes on; only a flag that is present with bad
  // text ends the tool.
  EXPECT_EQ(figurecut.seconds("missing"), std::nullopt);
  EXPECT_EQ(exit_status_of([&] { figurecut.seconds("from"); }), EXIT_FAILED);
  EXPECT_EQ(out.stdout_bytes(),
            "\n__TRIMHALL_MATTE__ {\"ok\":false,\"error\":\"--from must be a number of seconds\"}\n");
}

TEST(ToolFrame, JsonTextIsCompactEscapedAndFinite) {
  // Filled in reverse so that sorting has work to do at depth as well. Order is by byte value: '0'
  // and '1' come before '_', which gives t0_ms, t1_ms, t_ms.
  Json nested = Json::object();
  nested["t_ms"] = 3;
  nested["t1_ms"] = 2;
  nested["t0_ms"] = 1;
  Json v = Json::object();
  v["z"] = Json::array({nested});
  v["path"] = "/tmp/a b/\"c\"\\d";
  v["ctl"] = std::string("a\nb\tc\x01\x1f", 7);
  v["text"] = "caf\xC3\xA9 \xE2\x82\xAC";
  // 0xFF cannot occur in UTF-8, so it is expected back as the replacement character, bytes EF BF
  // BD, with the text around it kept. The literal is split because b is a hex digit and would
  // otherwise join the escape.
  v["bad"] =
      "a\xFF"
      "b";
  // JSON has no spelling for NaN or infinity, so both are expected as null.
  v["nan"] = std::numeric_limits<double>::quiet_NaN();
  v["inf"] = -std::numeric_limits<double>::infinity();
  // A real with no fraction is written without a decimal point, as 48.
  v["whole"] = 48.0;
  v["tenth"] = 0.1;
  v["tiny"] = 1e-7;
  v["neg"] = -19.4;
  v["int"] = -5;
  // The largest unsigned 64-bit value. It does not fit a signed integer, and a double would round
  // it to 18446744073709551616, so exact digits show that it stayed an unsigned integer.
  v["big"] = std::uint64_t{18446744073709551615ULL};
  v["flags"] = Json::array({true, false, nullptr});

  EXPECT_EQ(json_text(v, Keys::Sorted),
            "{\"bad\":\"a\xEF\xBF\xBD"
            "b\",\"big\":18446744073709551615,\"ctl\":\"a\\nb\\tc\\u0001\\u001f\","
            "\"flags\":[true,false,null],\"inf\":null,\"int\":-5,\"nan\":null,\"neg\":-19.4,"
            "\"path\":\"\\/tmp\\/a b\\/\\\"c\\\"\\\\d\",\"tenth\":0.1,\"text\":\"caf\xC3\xA9 \xE2\x82\xAC\","
            "\"tiny\":1e-07,\"whole\":48,\"z\":[{\"t0_ms\":1,\"t1_ms\":2,\"t_ms\":3}]}");
  // Unsorted answers keep the order the tool built them in, nested objects included.
  EXPECT_EQ(json_text(Json{{"z", 1}, {"a", Json{{"y", 2}, {"b", 3}}}}, Keys::AsBuilt),
            "{\"z\":1,\"a\":{\"y\":2,\"b\":3}}");
  // Every real reads back as the same double.
  for (double d : {0.1, 1.0 / 3, 123456.789, 5e-324, 1.7976931348623157e308, -0.0}) {
    // The list includes both ends of the range: 5e-324 is the smallest positive double and
    // 1.7976931348623157e308 the largest finite one, so writing too few digits would show up here.
    auto back = core::parse_json(json_text(Json(d), Keys::Sorted));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->get<double>(), d);
  }
}

TEST(ToolFrame, AnswerAndProgressLinesAreByteExact) {
  // The object is built with ok first, yet error comes first in the line, because Keys::Sorted
  // orders the keys when the text is written.
  EXPECT_EQ(
      answer_line("__TRIMHALL_SONOPROBE__", Json{{"ok", false}, {"error", "the file has no audio"}}, Keys::Sorted),
      "\n__TRIMHALL_SONOPROBE__ {\"error\":\"the file has no audio\",\"ok\":false}\n");
  EXPECT_EQ(answer_line("__TRIMHALL_SONOPROBE__", Json{{"ok", true}, {"duration_ms", 5}}, Keys::Sorted),
            "\n__TRIMHALL_SONOPROBE__ {\"duration_ms\":5,\"ok\":true}\n");

  RecordingOutput out;
  Frame sonoprobe(SONOPROBE, argv({}), out);
  sonoprobe.progress(Json{{"t_ms", 60000}, {"phase", "progress"}});
  sonoprobe.progress(Json{{"t_ms", 120000}, {"phase", "progress"}});
  EXPECT_EQ(out.stdout_bytes(),
            "\n__MARLOW_PROGRESS__ {\"phase\":\"progress\",\"t_ms\":60000}\n"
            "\n__MARLOW_PROGRESS__ {\"phase\":\"progress\",\"t_ms\":120000}\n");
  // Two progress calls, each writing the marker part, the JSON and the closing line feed
  // separately: 2 x 3 = 6. Index 0 is thus the first marker and index 2 the first line's end.
  EXPECT_EQ(out.writes.size(), 6u);  // three unbuffered writes per line
  EXPECT_EQ(out.writes[0], "\n__MARLOW_PROGRESS__ ");
  EXPECT_EQ(out.writes[2], "\n");

  // Progress objects are sorted even in a tool whose answers are not.
  RecordingOutput camwatch_out;
  // The same out-of-order keys go through both calls: progress puts a before b, while emit keeps
  // ok, b, a as built.
  Frame camwatch(CAMWATCH, argv({}), camwatch_out);
  camwatch.progress(Json{{"b", 1}, {"a", 2}});
  camwatch.emit(Json{{"ok", true}, {"b", 1}, {"a", 2}});
  EXPECT_EQ(camwatch_out.stdout_bytes(),
            "\n__MARLOW_PROGRESS__ {\"a\":2,\"b\":1}\n\n__TRIMHALL_ACTIVITY__ {\"ok\":true,\"b\":1,\"a\":2}\n");
}

// Unlike the three-part lines above, a whole line here is one element of writes, so both the count
// and the contents of each element matter. The marker passed to emit applies to that call only:
// the later failure goes out under the tool's own marker.
TEST(ToolFrame, StoryscanWritesEachLineInOneWriteWithTheMarkerItGives) {
  RecordingOutput out;
  Frame storyscan(STORYSCAN, argv({"--warmup"}), out);
  storyscan.progress(Json{{"phase", "read"}});
  storyscan.emit(WARMUP_MARKER, Json{{"ok", true}, {"ms", 12}});
  ASSERT_EQ(out.writes.size(), 2u);
  EXPECT_EQ(out.writes[0], "\n__MARLOW_PROGRESS__ {\"phase\":\"read\"}\n");
  EXPECT_EQ(out.writes[1], "\n__MARLOW_WARMUP__ {\"ms\":12,\"ok\":true}\n");

  // Emptied so that index 0 below is the failure line and the count covers that call alone.
  out.writes.clear();
  EXPECT_EQ(exit_status_of([&] { storyscan.fail("plan.json is not a plan"); }), EXIT_FAILED);
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(
      out.writes[0],
      "\n__TRIMHALL_STORYSCAN__ {\"backend\":\"apple-afm\",\"error\":\"plan.json is not a plan\",\"ok\":false}\n");
}

// Runs one ending per row and compares status, standard output and standard error together. The
// same fail call differs by spec: PROSODY keeps ok first, MOMENTPICK sorts error before it, and
// TITLEPAINT also repeats the message on standard error. The backend key appears for MOMENTPICK
// only when the model is unavailable.
TEST(ToolFrame, FailuresAndExitStatusesPerTool) {
  struct Case {
    const ToolSpec* spec;
    std::function<void(const Frame&)> act;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {&PROSODY, [](const Frame& f) { f.fail("no \"sound\""); }, EXIT_FAILED,
       "\n__TRIMHALL_PROSODY__ {\"ok\":false,\"error\":\"no \\\"sound\\\"\"}\n", ""},
      {&MOMENTPICK, [](const Frame& f) { f.fail("words.json missing"); }, EXIT_FAILED,
       "\n__TRIMHALL_SELECT__ {\"error\":\"words.json missing\",\"ok\":false}\n", ""},
      {&MOMENTPICK, [](const Frame& f) { f.fail_model_unavailable("model unavailable"); }, EXIT_MODEL_UNAVAILABLE,
       "\n__TRIMHALL_SELECT__ {\"backend\":\"apple-afm\",\"error\":\"model unavailable\",\"ok\":false}\n", ""},
      // titlepaint: the message on standard error, then the text line without a leading line feed,
      // "ok" first and "error" second.
      {&TITLEPAINT, [](const Frame& f) { f.fail("bad \"manifest\" /x"); }, EXIT_FAILED,
       "__TRIMHALL_CAPTION__ {\"ok\":false,\"error\":\"bad \\\"manifest\\\" \\/x\"}\n", "bad \"manifest\" /x\n"},
      {&WORDPAINT,
       [](const Frame& f) {
         // finish writes the object exactly as given and ends with the given status; no error key
         // is added and standard error stays empty.
         f.finish(Json{{"ok", false}}, EXIT_FAILED);
       },
       EXIT_FAILED, "__TRIMHALL_WORDPAINT__ {\"ok\":false}\n", ""},
      {&WORDPAINT, [](const Frame& f) { f.fail_without_answer("ctx fail"); }, EXIT_FAILED, "", "ctx fail\n"},
      {&CAMWATCH,
       [](const Frame& f) {
         f.finish(Json{{"ok", false}, {"error", "e"}, {"presence", true}}, EXIT_FAILED);
       },
       EXIT_FAILED, "\n__TRIMHALL_ACTIVITY__ {\"ok\":false,\"error\":\"e\",\"presence\":true}\n", ""},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each row, since output accumulates and would otherwise carry over into
    // the next comparison.
    RecordingOutput out;
    Frame frame(*c.spec, argv({}), out);
    EXPECT_EQ(exit_status_of([&] { c.act(frame); }), c.status) << c.spec->name;
    EXPECT_EQ(out.stdout_bytes(), c.out) << c.spec->name;
    EXPECT_EQ(out.error, c.err) << c.spec->name;
  }
}

TEST(ToolFrame, TextFormSuccessLineHasNoLeadingLineFeed) {
  RecordingOutput out;
  Frame wordpaint(WORDPAINT, argv({}), out);
  wordpaint.emit(Json{{"ok", true}, {"path", "/tmp/w.png"}, {"w", 320}});
  // Text-form lines take the buffered route, so writes stays empty and the line has to be looked
  // for in buffered_text.
  EXPECT_TRUE(out.writes.empty());
  EXPECT_EQ(out.buffered_text, "__TRIMHALL_WORDPAINT__ {\"ok\":true,\"path\":\"\\/tmp\\/w.png\",\"w\":320}\n");

  // A line the tool built as text goes out as given; notes go to standard error and the run goes on.
  RecordingOutput text;
  Frame titlepaint(TITLEPAINT, argv({}), text);
  titlepaint.note("sound analysis failed: x");
  // text_string adds the quotes and escapes the inner quote and the line feed but leaves slashes
  // alone, whereas emit above writes them as \/.
  titlepaint.emit_text("{\"ok\":true,\"out\":" + text_string("/tmp/a\"b\n.png") + "}");
  EXPECT_TRUE(text.writes.empty());
  EXPECT_EQ(text.buffered_text, "__TRIMHALL_CAPTION__ {\"ok\":true,\"out\":\"/tmp/a\\\"b\\n.png\"}\n");
  EXPECT_EQ(text.error, "sound analysis failed: x\n");
}

// One optional sign and then digits only, up to the end of the text. 9223372036854775807 is the
// largest 64-bit signed value; one more gives no value rather than a clamped or wrapped one.
TEST(ToolFrame, DecimalIntegers) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> v;
  } cases[] = {{"0", 0},
               {"+12", 12},
               {"-12", -12},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", std::nullopt},
               {"+-1", std::nullopt},
               {"--1", std::nullopt},
               {"+", std::nullopt},
               {"", std::nullopt},
               {"1.0", std::nullopt},
               {" 1", std::nullopt},
               {"1\n", std::nullopt},
               {std::string("1\0", 2), std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_c_integer(c.text), c.v) << c.text;
}

TEST(ToolMediaInput, OnlyRegularFilesOrLinksToOnePass) {
  testkit::TempDir dir;
  testkit::write_file(dir / "a.wav", "x");
  // Opening a FIFO for reading normally blocks until a writer appears, and nothing here writes to
  // it, so the check has to tell its kind without such an open.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "a.wav", dir / "link");
  std::filesystem::create_symlink(dir / "folder", dir / "link-to-folder");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  const std::string unix_socket = (dir / "sock").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The struct starts zeroed and the copy stops one byte short, so the path stays terminated. bind
  // then creates the socket file that the last row names, which is why it must succeed before the
  // table is checked.
  std::strncpy(addr.sun_path, unix_socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string path;
    std::optional<std::string> refusal;
  } cases[] = {
      {(dir / "a.wav").string(), std::nullopt},
      {(dir / "link").string(), std::nullopt},
      {(dir / "missing").string(), std::nullopt},  // left to the tool's decoder to say
      {(dir / "dangling").string(), std::nullopt},
      {(dir / "fifo").string(), "the media is not a regular file: a FIFO"},
      {(dir / "folder").string(), "the media is not a regular file: a folder"},
      {(dir / "link-to-folder").string(), "the media is not a regular file: a folder"},
      {"/dev/null", "the media is not a regular file: a device"},
      {unix_socket, "the media is not a regular file: a socket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame::media_input_refusal(c.path), c.refusal) << c.path;
    // The two functions are not opposites: missing and dangling paths are not refused, yet they
    // are not regular files either. Of the names used, only a.wav and link match these endings, as
    // link-to-folder ends in "folder".
    EXPECT_EQ(frame::is_regular_file(c.path), c.path.ends_with("a.wav") || c.path.ends_with("link")) << c.path;
  }
  ::close(fd);
}
