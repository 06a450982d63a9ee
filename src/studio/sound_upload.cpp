/*
 * Gets local media ready for upload as a multipart form, and shapes the names and times that go
 * with it. A file can travel in two ways: read whole into memory by read_source and wrapped by
 * multipart_body, or opened by open_source and streamed by source_body between a head and a tail.
 * Either way the head and the tail must be given the same boundary. The streaming way remembers
 * the size and write time seen at opening and breaks the body off if the file no longer matches
 * them.
 */
#include "studio/sound_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/file_body.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"

namespace marlow::studio {

namespace {

// A name inside the quotes of a Content-Disposition header.
void append_quoted_name(std::string& out, std::string_view name) {
  // A raw quote would end the name and a raw line break would end the header line, so these three
  // are percent-encoded. The name a"b becomes "a%22b"; other bytes pass as they are.
  out += '"';
  for (char c : name) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  out += '"';
}

Refusal no_source(std::string_view path, std::string_view why) {
  return Refusal{"no_source", fmt::format("Marlow could not read {} to send it: {}", path, why)};
}

// Sizes are divided by 2^30, so a file of 2684354560 bytes is shown as 2.5 GB. The limit is
// rounded to a whole number.
Refusal too_large(std::string_view path, std::uint64_t size, std::uint64_t limit) {
  constexpr double GIB = 1024.0 * 1024.0 * 1024.0;
  return Refusal{
      "source_too_large",
      fmt::format("{} is {:.1f} GB, and this Fenwick server needs the whole file uploaded to place sounds (its "
                  "limit here is {:.0f} GB). Nothing was sent. Place sound on a shorter range, or ask for a "
                  "server with the desktop endpoint, which sends no footage at all.",
                  path, static_cast<double>(size) / GIB, static_cast<double>(limit) / GIB)};
}

}  // namespace

// Both numbers are written in hexadecimal, and a negative one counts as 0. A time of 255 and a pid
// of 16 give "----MarlowDesktopff10".
std::string upload_boundary(std::int64_t now_s, long pid) {
  return fmt::format("----MarlowDesktop{:x}{:x}", static_cast<std::uint64_t>(std::max<std::int64_t>(now_s, 0)),
                     static_cast<unsigned long>(std::max<long>(pid, 0)));
}

std::string fresh_upload_boundary() {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Time and pid repeat for two uploads within one second. The eight random bytes, sixteen hex
  // digits, tell them apart and make it very unlikely that the boundary occurs inside the media.
  return upload_boundary(now.count(), static_cast<long>(::getpid())) + core::hex_encode(core::random_bytes(8));
}

// The file part comes last and is left open: the head ends with the blank line after its headers,
// so the file's bytes must follow directly.
std::string multipart_head(std::string_view boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                           std::string_view file_field, std::string_view file_name) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += "--";
    out += boundary;
    out += "\r\nContent-Disposition: form-data; name=";
    append_quoted_name(out, name);
    out += "\r\n\r\n";
    out += value;
    out += "\r\n";
  }
  out += "--";
  out += boundary;
  out += "\r\nContent-Disposition: form-data; name=";
  append_quoted_name(out, file_field);
  out += "; filename=";
  append_quoted_name(out, file_name);
  out += "\r\nContent-Type: application/octet-stream\r\n\r\n";
  return out;
}

// The leading line break belongs to the delimiter and not to the file, so the file's bytes arrive
// without an added ending. The two dashes after the boundary close the form.
std::string multipart_tail(std::string_view boundary) { return fmt::format("\r\n--{}--\r\n", boundary); }

std::string multipart_body(std::string_view boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                           std::string_view file_field, std::string_view file_name, std::string_view bytes) {
  std::string out = multipart_head(boundary, fields, file_field, file_name);
  // The 8 covers what the tail adds around the boundary: a line break and two dashes before it,
  // two dashes and a line break after it.
  out.reserve(out.size() + bytes.size() + boundary.size() + 8);
  out += bytes;
  out += multipart_tail(boundary);
  return out;
}

Outcome<SourceFile> open_source(std::string_view path, std::uint64_t limit) {
  if (path.find('\0') != std::string_view::npos) return core::Err{no_source(path, "the path holds a NUL byte")};
  const std::string p(path);
  // Non-blocking, so opening a FIFO never waits for a writer; the check below refuses it.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return core::Err{no_source(path, std::strerror(errno))};
  // The descriptor closes when its last holder lets go. From here on an early return closes it
  // too, and a body made by source_body keeps it open after the SourceFile is gone.
  auto held = std::shared_ptr<const int>(new int(fd), [](const int* f) {
    ::close(*f);
    delete f;
  });
  struct stat st {};
  // Asks the open descriptor and not the path, so the answers concern the very file that will be
  // sent, even if the name now leads elsewhere.
  if (::fstat(fd, &st) != 0) return core::Err{no_source(path, std::strerror(errno))};
  if (!S_ISREG(st.st_mode))
    return core::Err{no_source(path, S_ISDIR(st.st_mode) ? "Is a directory" : "not a regular file")};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of exactly `limit` bytes is still accepted.
  if (size > limit) return core::Err{too_large(path, size, limit)};
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return SourceFile{p, std::move(held), size, st.st_mtim};
}

// Each call of the returned function hands out the next piece, and an empty string marks the end.
// Copies of that function share one State, and the head and tail are moved out as they are sent,
// so a body can be read through only once; another attempt needs a new one.
core::HttpBodySource source_body(const SourceFile& file, std::string head, std::string tail,
                                 std::shared_ptr<SourceBodyFault> fault) {
  struct State {
    SourceFile file;
    std::string head, tail;
    std::shared_ptr<SourceBodyFault> fault;
    core::HttpBodySource pieces;
    std::uint64_t read = 0;
    int stage = 0;  // 0 head, 1 file, 2 tail, 3 done

    // The reason goes to two places: to whoever pulls the pieces, and into `fault`, where the
    // holder of that object can read it afterwards.
    core::Result<std::string> fail(std::string why) {
      fault->text = why;
      return core::err(std::move(why));
    }
    // The file as it was opened: same size, not written since.
    bool unchanged() const {
      // The write time is compared to the nanosecond, to notice an overwrite that leaves the size
      // the same. A failing fstat counts as a change.
      struct stat st {};
      return ::fstat(*file.fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == file.size &&
             st.st_mtim.tv_sec == file.mtime.tv_sec && st.st_mtim.tv_nsec == file.mtime.tv_nsec;
    }
    core::Result<std::string> next() {
      if (stage == 0) {
        stage = 1;
        // An empty head must be skipped, not returned, because an empty piece would end the body
        // before the file.
        if (!head.empty()) return std::move(head);
      }
      if (stage == 1) {
        if (read < file.size) {
          auto piece = pieces.next();
          if (!piece) return fail(piece.error());
          if (piece->empty()) return fail("the file got shorter while it was being sent");
          // `read` is below the size here, so the subtraction cannot wrap. More bytes than
          // announced would break the length already given for the body.
          if (piece->size() > file.size - read) return fail("the file grew while it was being sent");
          read += piece->size();
          // The last piece is held back until the checks below pass. With a size of 10 and pieces
          // of 4, 4 and 2, the third brings `read` to 10, and one more pull must come back empty.
          // If a check fails, the 2 bytes are not handed out and the body stays short of its
          // announced length.
          if (read < file.size) return piece;
          // The last piece: nothing may follow it, and the file must be as it was opened.
          auto after = pieces.next();
          if (!after) return fail(after.error());
          if (!after->empty()) return fail("the file grew while it was being sent");
          if (!unchanged()) return fail("the file changed while it was being sent");
          stage = 2;
          return piece;
        }
        // An empty file has no last piece, so this is where it gets its check before the tail goes
        // out.
        if (!unchanged()) return fail("the file changed while it was being sent");
        stage = 2;
      }
      if (stage == 2) {
        stage = 3;
        if (!tail.empty()) return std::move(tail);
      }
      return std::string();
    }
  };
  // A caller that does not care for the reason may pass null; fail() writes to `fault`
  // unconditionally.
  if (!fault) fault = std::make_shared<SourceBodyFault>();
  auto state = std::make_shared<State>();
  state->file = file;
  state->head = std::move(head);
  state->tail = std::move(tail);
  state->fault = fault;
  state->pieces = core::file_body(core::FileBody{*file.fd, file.fd, file.size, nullptr, nullptr, nullptr});
  // Measured on the State, since the parameters have been moved from, and before the first pull
  // moves the head out.
  const std::uint64_t length = state->head.size() + file.size + state->tail.size();
  return core::HttpBodySource{length, [state] { return state->next(); }};
}

Outcome<std::string> read_source_within(std::string_view path, std::uint64_t limit) {
  // A path is a C string to the system: a NUL inside would name another file.
  if (path.find('\0') != std::string_view::npos) return core::Err{no_source(path, "the path holds a NUL byte")};
  const std::string p(path);
  struct stat st {};
  // This look only serves to give a precise refusal early. If stat fails, the read below fails in
  // its turn or settles the matter.
  if (::stat(p.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode))
      return core::Err{no_source(path, S_ISDIR(st.st_mode) ? "Is a directory" : "not a regular file")};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) return core::Err{too_large(path, size, limit)};
  }
  // The limit is passed on because the file may have grown since stat. It is capped at SIZE_MAX so
  // the cast cannot cut it down on a system with a narrower size_t.
  auto bytes = core::read_regular_file(p, static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
  if (!bytes) return core::Err{no_source(path, bytes.error())};
  return std::move(*bytes);
}

Outcome<std::string> read_source(std::string_view path) { return read_source_within(path, MAX_SOURCE_BYTES); }

std::string file_name_of(std::string_view path) {
  std::string_view last;
  bool any = false;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") {
      last = part;
      any = true;
    }
    // When no slash is left, `slash` is the path's size, so this steps past the end and stops the
    // loop.
    at = slash + 1;
  }
  if (!any || last == "..") return "source.mp4";
  return core::to_valid_utf8(last);
}

// Accepts an object with a "results" array or a bare array; anything else gives no rows. The rows
// are copies, independent of `page`.
std::vector<core::Json> page_rows_of(const core::Json& page) {
  const core::Json* rows = nullptr;
  if (page.is_object()) {
    auto it = page.find("results");
    if (it != page.end() && it->is_array()) rows = &*it;
  } else if (page.is_array()) {
    rows = &page;
  }
  if (rows == nullptr) return {};
  return std::vector<core::Json>(rows->begin(), rows->end());
}

std::string desktop_project_name(std::string_view name) {
  std::string cleaned(core::trim_unicode(name));
  for (char& c : cleaned)
    if (c == '/') c = '-';
  // Made valid before cutting, because the loop below finds characters by their lead bytes.
  const std::string valid = core::to_valid_utf8(cleaned);
  std::string cut;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops at the
    // 81st lead byte, so 80 whole characters remain and none is split.
    if ((byte & 0xC0) != 0x80 && chars++ == 80) break;
    cut += valid[i];
  }
  // Trimmed again, since the cut may fall right after a blank. The prefix is not part of the 80.
  const std::string_view kept = core::trim_unicode(cut);
  return fmt::format("Desktop: {}", kept.empty() ? std::string_view("Untitled") : kept);
}

// Rounds to whole seconds: 3725.4 gives "01:02:05" and 59.5 gives "00:01:00". Negative, infinite
// and NaN input gives "00:00:00". Hours are not wrapped, so 360000 gives "100:00:00".
std::string hhmmss(double seconds) {
  std::uint64_t total = 0;
  if (std::isfinite(seconds) && seconds > 0) {
    const double rounded = std::round(seconds);
    // 2^64 is the first double past the largest count.
    total = rounded >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                              : static_cast<std::uint64_t>(rounded);
  }
  return fmt::format("{:02}:{:02}:{:02}", total / 3600, (total % 3600) / 60, total % 60);
}

}  // namespace marlow::studio
