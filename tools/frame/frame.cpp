/*
 * Turns JSON values into marked output lines, reads command-line flags, and ends the process with
 * a status. Serialisation is built up from append_string and append_real through the recursive
 * append_value, and the line builders wrap its text with a marker. Frame keeps the tool's spec, a
 * copy of the arguments and a pointer to an Output, and its spec decides key order and how an
 * answer is written. The ending methods write first and call exit last, because buffered text
 * leaves the process only when it is flushed there.
 */
#include "frame/frame.hpp"

#include "core/file_io.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <unistd.h>

#include "core/text.hpp"

namespace marlow::frame {
namespace {

// Cleans the bytes before escaping, so the loop can work byte by byte and pass multi-byte
// characters through. Object keys come through here as well as values, so a "/" in a key is
// escaped too.
void append_string(std::string& out, std::string_view raw, bool escape_solidus = true) {
  const std::string text = core::to_valid_utf8(raw);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += escape_solidus ? "\\/" : "/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// JSON has no spelling for NaN or infinity, hence the null. to_chars ignores the locale, so the
// decimal separator stays a point, and its shortest form of a double fits easily in 32 bytes. A
// whole value loses its fraction: 2.0 is written as 2.
void append_real(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back the same
  out.append(buf, r.ptr);
}

void append_value(std::string& out, const core::Json& v, Keys keys) {
  using T = core::Json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; return;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    // Kept apart from the signed case so that values above the int64 maximum are not turned
    // negative.
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case T::number_float: append_real(out, v.get<double>()); return;
    case T::string: append_string(out, v.get_ref<const std::string&>()); return;
    case T::binary: out += "null"; return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        append_value(out, item, keys);
      }
      out += ']';
      return;
    }
    case T::object: {
      // Pointers are sorted instead of copies of the members; they stay good because v is not
      // changed while they are in use. Without sorting, members come out in the order core::Json
      // iterates them.
      std::vector<std::pair<const std::string*, const core::Json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // std::string compares as unsigned bytes, which for UTF-8 is code point order.
      if (keys == Keys::Sorted)
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        append_string(out, *key);
        out += ':';
        // The same keys setting goes down with the recursion, so nested objects follow the order
        // rule of the outermost one.
        append_value(out, *value, keys);
      }
      out += '}';
      return;
    }
  }
}

// Used to refuse leading white space, which strtod would otherwise skip silently; NUL counts as a
// space here.
bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\0';
}

// Created once on first use and kept for the life of the process, so number parsing does not
// depend on the locale the process has set.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

class ProcessOutput final : public Output {
 public:
  // A failed write means the parent went away; nothing useful is left to do with the bytes.
  void unbuffered(std::string_view bytes) override { core::write_all(1, bytes); }
  // These bytes wait in stdio while unbuffered ones go straight to the descriptor, so mixing the
  // two can change their order on standard output.
  void buffered(std::string_view bytes) override { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }
  void error_text(std::string_view bytes) override { core::write_all(2, bytes); }
  // std::exit runs static destructors but does not unwind the stack, so destructors of the
  // callers' local objects do not run.
  [[noreturn]] void exit(int status) override {
    std::fflush(stdout);
    std::exit(status);
  }
};

}  // namespace

std::string json_text(const core::Json& value, Keys keys) {
  std::string out;
  append_value(out, value, keys);
  return out;
}

std::string answer_line(std::string_view marker, const core::Json& answer, Keys keys) {
  std::string line = "\n";
  line += marker;
  line += ' ';
  line += json_text(answer, keys);
  line += '\n';
  return line;
}

std::string text_string(std::string_view raw) {
  std::string out;
  append_string(out, raw, false);
  return out;
}

std::string progress_line(const core::Json& progress) { return answer_line(PROGRESS_MARKER, progress, Keys::Sorted); }

std::string text_line(std::string_view marker, const core::Json& answer) {
  std::string line(marker);
  line += ' ';
  line += json_text(answer, Keys::AsBuilt);
  line += '\n';
  return line;
}

// from_chars takes a leading "-" but not "+", so one plus is stripped first. "+5" gives 5; "12a"
// gives nothing because parsing stops before the end, and an out-of-range number sets r.ec.
std::optional<std::int64_t> parse_c_integer(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;  // from_chars would take "+-1"
  }
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_c_number(std::string_view text) {
  if (text.empty() || is_c_space(text.front())) return std::nullopt;
  const std::string owned(text);                                        // strtod needs the terminating NUL
  if (owned.size() != std::strlen(owned.c_str())) return std::nullopt;  // an embedded NUL ends the text early
  char* end = nullptr;
  errno = 0;
  double v = strtod_l(owned.c_str(), &end, c_locale());
  // Catches both trailing characters, as in "1.5x", and text that is no number at all, where end
  // stays at the start.
  if (end != owned.c_str() + owned.size()) return std::nullopt;
  return v;  // overflow reads as an infinity, which callers that need finite values refuse
}

// The finite check also drops "inf", "nan" and overflowing text such as "1e999", which
// parse_c_number lets through.
std::optional<double> parse_seconds(std::string_view text) {
  auto v = parse_c_number(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// The first match decides, so a repeated flag keeps its earliest value. Values are not told apart
// from flags: with "--in --hz 8", in reads as "--hz" and hz as "8".
std::optional<std::string> find_arg(const std::vector<std::string>& argv, std::string_view name) {
  const std::string wanted = "--" + std::string(name);
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] != wanted) continue;
    if (i + 1 < argv.size()) return argv[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

bool has_flag(const std::vector<std::string>& argv, std::string_view name) {
  const std::string wanted = "--" + std::string(name);
  return std::find(argv.begin(), argv.end(), wanted) != argv.end();
}

Output& process_output() {
  static ProcessOutput out;
  return out;
}

Frame::Frame(const ToolSpec& spec, int argc, char** argv) : spec_(spec), out_(&process_output()) {
  for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i]);
}

// Only the address of out is kept, so the caller's Output must outlive this Frame.
Frame::Frame(const ToolSpec& spec, std::vector<std::string> argv, Output& out)
    : spec_(spec), argv_(std::move(argv)), out_(&out) {}

std::optional<std::string> Frame::arg(std::string_view name) const { return find_arg(argv_, name); }

// The fallback also applies when the flag is the last argument and so has no value.
std::string Frame::arg(std::string_view name, std::string_view fallback) const {
  auto v = find_arg(argv_, name);
  return v ? *v : std::string(fallback);
}

bool Frame::flag(std::string_view name) const { return has_flag(argv_, name); }

std::optional<double> Frame::seconds(std::string_view name) const {
  auto text = arg(name);
  if (!text) return std::nullopt;
  auto v = parse_seconds(*text);
  // fail does not return, so past this line v holds a finite number.
  if (!v) fail("--" + std::string(name) + " must be a number of seconds");
  return v;
}

void Frame::write_answer(std::string_view marker, const core::Json& answer) const {
  switch (spec_.form) {
    case LineForm::ThreeWrites: {
      std::string head = "\n";
      head += marker;
      head += ' ';
      out_->unbuffered(head);
      out_->unbuffered(json_text(answer, spec_.keys));
      out_->unbuffered("\n");
      return;
    }
    case LineForm::OneWrite: out_->unbuffered(answer_line(marker, answer, spec_.keys)); return;
    case LineForm::Text: out_->buffered(text_line(marker, answer)); return;
  }
}

void Frame::emit(const core::Json& answer) const { write_answer(spec_.marker, answer); }

void Frame::emit(std::string_view marker, const core::Json& answer) const { write_answer(marker, answer); }

// The text goes out as given, with no parsing or escaping, so a raw line feed inside it would
// split the line.
void Frame::emit_text(std::string_view json) const {
  std::string line(spec_.marker);
  line += ' ';
  line += json;
  line += '\n';
  out_->buffered(line);
}

// Keys are sorted whatever the spec says. Only OneWrite joins the line; the Text form also takes
// the three unbuffered writes below, ahead of anything still buffered.
void Frame::progress(const core::Json& progress) const {
  if (spec_.form == LineForm::OneWrite) {
    out_->unbuffered(progress_line(progress));
    return;
  }
  std::string head = "\n";
  head += PROGRESS_MARKER;
  head += ' ';
  out_->unbuffered(head);
  out_->unbuffered(json_text(progress, Keys::Sorted));
  out_->unbuffered("\n");
}

core::Json Frame::failure(std::string_view message) const {
  core::Json j = core::Json::object();
  j["ok"] = false;
  j["error"] = std::string(message);
  if (!spec_.failure_backend.empty()) j["backend"] = std::string(spec_.failure_backend);
  return j;
}

void Frame::fail(std::string_view message) const {
  if (spec_.form == LineForm::Text) {
    std::string line(message);
    line += '\n';
    out_->error_text(line);
  }
  // In the Text form the answer is still in the stdio buffer after finish emits it, and the flush
  // in exit pushes it out.
  finish(failure(message), EXIT_FAILED);
}

void Frame::fail_model_unavailable(std::string_view message) const {
  core::Json j = failure(message);
  // Set after failure() so the field is present even for a spec with an empty failure_backend, and
  // replaces the value for one that has it.
  j["backend"] = std::string(MODEL_BACKEND);
  finish(j, EXIT_MODEL_UNAVAILABLE);
}

void Frame::finish(const core::Json& answer, int status) const {
  emit(answer);
  out_->exit(status);
  std::abort();  // exit() never returns; this keeps the promise of [[noreturn]] visible to the compiler
}

void Frame::finish(std::string_view marker, const core::Json& answer, int status) const {
  emit(marker, answer);
  out_->exit(status);
  std::abort();
}

void Frame::note(std::string_view line) const {
  std::string text(line);
  text += '\n';
  out_->error_text(text);
}

// No marked line is written, so the parent has only the exit status and the standard error text to
// go by.
void Frame::fail_without_answer(std::string_view stderr_line) const {
  note(stderr_line);
  out_->exit(EXIT_FAILED);
  std::abort();
}

}  // namespace marlow::frame
