// The one unit every native tool is built on: reading flags, and speaking to the parent through
// standard output (progress lines, one marked JSON answer line) and the exit status. It owns the
// byte format of those lines, which the parent's reader depends on, and the per-tool table of
// markers and key order. It owns nothing else: what a tool measures and answers is the tool's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace marlow::frame {

inline constexpr std::string_view PROGRESS_MARKER = "__MARLOW_PROGRESS__";
inline constexpr std::string_view WARMUP_MARKER = "__MARLOW_WARMUP__";

inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;
// storyscan and momentpick: the on-device language model is not there.
inline constexpr int EXIT_MODEL_UNAVAILABLE = 2;

// Sorted: keys of every object, nested ones too, in ascending byte order. AsBuilt: the order the
// tool put them in (readers look keys up by name).
enum class Keys { Sorted, AsBuilt };

// How the answer line reaches standard output.
enum class LineForm {
  ThreeWrites,  // leading line feed; marker+blank, JSON, line feed as three unbuffered writes
  OneWrite,     // the same bytes joined into one write (storyscan)
  Text,         // no leading line feed, through buffered standard output (titlepaint, wordpaint)
};

struct ToolSpec {
  std::string_view name;
  std::string_view marker;
  Keys keys;
  LineForm form;
  // Added as "backend" to every failure answer when not empty.
  std::string_view failure_backend;
};

inline constexpr ToolSpec SONOPROBE{"sonoprobe", "__TRIMHALL_SONOPROBE__", Keys::Sorted, LineForm::ThreeWrites, ""};
inline constexpr ToolSpec STYLEGAUGE{"stylegauge", "__TRIMHALL_GENOME__", Keys::AsBuilt, LineForm::ThreeWrites, ""};
inline constexpr ToolSpec CAMWATCH{"camwatch", "__TRIMHALL_ACTIVITY__", Keys::AsBuilt, LineForm::ThreeWrites, ""};
inline constexpr ToolSpec MOMENTPICK{"momentpick", "__TRIMHALL_SELECT__", Keys::Sorted, LineForm::ThreeWrites, ""};
inline constexpr ToolSpec FIGUREFOLLOW{"figurefollow", "__TRIMHALL_TRACK__", Keys::AsBuilt, LineForm::ThreeWrites, ""};
inline constexpr ToolSpec STORYSCAN{"storyscan", "__TRIMHALL_STORYSCAN__", Keys::Sorted, LineForm::OneWrite,
                                    "apple-afm"};
inline constexpr ToolSpec PIXELPROBE{"pixelprobe", "__TRIMHALL_PIXELPROBE__", Keys::Sorted, LineForm::ThreeWrites, ""};
inline constexpr ToolSpec FIGURECUT{"figurecut", "__TRIMHALL_MATTE__", Keys::AsBuilt, LineForm::ThreeWrites, ""};
inline constexpr ToolSpec TITLEPAINT{"titlepaint", "__TRIMHALL_CAPTION__", Keys::AsBuilt, LineForm::Text, ""};
inline constexpr ToolSpec PROSODY{"prosody", "__TRIMHALL_PROSODY__", Keys::AsBuilt, LineForm::ThreeWrites, ""};
inline constexpr ToolSpec WORDPAINT{"wordpaint", "__TRIMHALL_WORDPAINT__", Keys::AsBuilt, LineForm::Text, ""};

// The backend named by the model-unavailable failure of storyscan and momentpick.
inline constexpr std::string_view MODEL_BACKEND = "apple-afm";

// ---- pure rules (no I/O) ----

// Compact JSON as the parent reads it: "/" written as "\/", other characters beyond ASCII as
// themselves, control characters escaped, invalid UTF-8 replaced by U+FFFD, NaN and infinities
// written as null, reals in the shortest form that reads back as the same double.
std::string json_text(const core::Json& value, Keys keys);

// "\n" marker " " JSON "\n"; the leading line feed puts the marker at the start of a line
// whatever was written before it.
std::string answer_line(std::string_view marker, const core::Json& answer, Keys keys);
// The same with the progress marker, keys always sorted.
std::string progress_line(const core::Json& progress);
// marker " " JSON "\n", no leading line feed (titlepaint, wordpaint).
std::string text_line(std::string_view marker, const core::Json& answer);

// A JSON string as the text-form tools build their success lines by hand: like json_text, but
// the solidus written as itself.
std::string text_string(std::string_view raw);

// A whole text read as a decimal integer: an optional "+" or "-" and digits, nothing else;
// nothing on overflow.
std::optional<std::int64_t> parse_c_integer(std::string_view text);

// A whole text read as a number in the C locale (decimal or C hexadecimal, optional sign and
// exponent; "inf" and "nan" read too). Leading white space or any trailing character: nothing.
std::optional<double> parse_c_number(std::string_view text);
// A number of seconds as tools take it: parse_c_number, and also finite.
std::optional<double> parse_seconds(std::string_view text);

// The value after the first argument equal to "--" + name (argv[0] included in the scan, the
// following argument taken verbatim even when it starts with "--"); nothing when the flag is
// missing or is the last argument.
std::optional<std::string> find_arg(const std::vector<std::string>& argv, std::string_view name);
bool has_flag(const std::vector<std::string>& argv, std::string_view name);

// ---- where the bytes go ----

class Output {
 public:
  virtual ~Output() = default;
  // Straight to standard output, no buffering in the tool, all bytes or none.
  virtual void unbuffered(std::string_view bytes) = 0;
  // Through the process's buffered standard output, flushed at exit.
  virtual void buffered(std::string_view bytes) = 0;
  // Standard error, unbuffered.
  virtual void error_text(std::string_view bytes) = 0;
  // Ends the process (buffered output flushed first).
  [[noreturn]] virtual void exit(int status) = 0;
};

// File descriptors 1 and 2 of this process.
Output& process_output();

// ---- the routines a tool calls ----

class Frame {
 public:
  Frame(const ToolSpec& spec, int argc, char** argv);
  Frame(const ToolSpec& spec, std::vector<std::string> argv, Output& out);

  const ToolSpec& spec() const { return spec_; }
  const std::vector<std::string>& argv() const { return argv_; }

  std::optional<std::string> arg(std::string_view name) const;
  std::string arg(std::string_view name, std::string_view fallback) const;
  bool flag(std::string_view name) const;
  // Absent when the flag is missing; a value that is not a finite number fails the tool with
  // "--<name> must be a number of seconds".
  std::optional<double> seconds(std::string_view name) const;

  // The answer line with the tool's marker.
  void emit(const core::Json& answer) const;
  // With another marker (storyscan's warm-up answer).
  void emit(std::string_view marker, const core::Json& answer) const;
  void progress(const core::Json& progress) const;
  // The text-form success line (titlepaint, wordpaint): marker, blank, the JSON text as the tool
  // built it, line feed, through buffered standard output.
  void emit_text(std::string_view json) const;

  // {"ok": false, "error": message} plus the tool's failure backend.
  core::Json failure(std::string_view message) const;
  // Writes the failure answer and ends the process with status 1. In the text-form tools this is
  // the failure of titlepaint: the message on standard error, then the text line.
  [[noreturn]] void fail(std::string_view message) const;
  // Failure answer carrying "backend", status 2 (storyscan, momentpick).
  [[noreturn]] void fail_model_unavailable(std::string_view message) const;
  // Any answer, then the given status (wordpaint's bare {"ok":false}, camwatch's presence flag).
  [[noreturn]] void finish(const core::Json& answer, int status) const;
  // The same with another marker (storyscan's warm-up answer).
  [[noreturn]] void finish(std::string_view marker, const core::Json& answer, int status) const;
  // A line of free text on standard error (a line feed is added); the run goes on.
  void note(std::string_view line) const;
  // A line on standard error and status 1, with no answer line (wordpaint's drawing failures).
  [[noreturn]] void fail_without_answer(std::string_view stderr_line) const;

 private:
  void write_answer(std::string_view marker, const core::Json& answer) const;

  ToolSpec spec_;
  std::vector<std::string> argv_;
  Output* out_;
};

}  // namespace marlow::frame
