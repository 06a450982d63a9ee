// The markers export: the stored markers of one media, checked again, handed to the sidecar
// script markers_export.mjs, whose file is placed into Downloads under a free name.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/child.hpp"
#include "core/dir_fd.hpp"
#include "core/file_io.hpp"
#include "core/paths.hpp"
#include "core/temp_dir.hpp"
#include "core/text.hpp"
#include "core/wall_clock.hpp"
#include "documents/editor_markers.hpp"
#include "platform/desktop/downloads_folder.hpp"
#include "platform/desktop/file_placement.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/resources.hpp"
// The placement of finished files into Downloads (moving down to platform/desktop).

namespace marlow::editor_markers {
namespace fs = std::filesystem;

namespace {

constexpr const char* NOT_PREPARED = "markers: the export could not be prepared on this computer";
constexpr const char* ANSWER_MARK = "__MARKERS_EXPORT__";
// Bounds both searches for an unused name, the work folder's and the partial file's, so neither
// can loop without end.
constexpr int ATTEMPTS = 64;

// The one export at a time, and the counters that keep work folders and partial files apart.
std::mutex EXPORTS;
std::atomic<std::uint64_t> WORK_SEQ{0};
std::atomic<std::uint64_t> PARTIAL_SEQ{0};

// The length is passed with the text because a string_view need not end in a zero byte.
void log_failed(std::string_view reason) {
  std::fprintf(stderr, "[markers] export failed: %.*s\n", static_cast<int>(reason.size()), reason.data());
}

// Sends the detail to standard error and hands back the general message, so a caller can log and
// return in one expression.
std::string log_not_placed(std::string_view reason) {
  std::fprintf(stderr, "[markers] export not placed: %.*s\n", static_cast<int>(reason.size()), reason.data());
  return NOT_WRITTEN;
}

std::string refuse(std::string_view where, std::string_view problem) {
  return documents::refuse(kind(), where, problem);
}

struct Clip {
  std::string name;  // trimmed
  double duration_ms = 0;
  double fps = 0;
  bool has_audio = true;
};

// Turns the page's clip description into checked values, refusing keys it does not know. The name
// is tested in two forms: emptiness and a leading dot on the trimmed copy, separators and length
// on the text as given. So " .a" is refused for its dot, and outer spaces count toward the 128
// characters.
core::Result<Clip> read_clip(const core::Json& clip) {
  if (!clip.is_object()) return core::err(refuse("clip", "is not an object"));
  if (auto extra = documents::only(kind(), clip, {"duration_ms", "fps", "has_audio", "name"}, "in clip"))
    return core::err(*extra);
  Clip out;
  const core::Json* name = documents::member(clip, "name");
  if (!name || !name->is_string()) return core::err(refuse("clip.name", "is not text"));
  const std::string& raw = name->get_ref<const std::string&>();
  const std::string valid = core::to_valid_utf8(raw);
  out.name = std::string(core::trim_unicode(valid));
  if (out.name.empty() || out.name.front() == '.')
    return core::err(refuse("clip.name", "is empty or starts with a dot"));
  if (raw.find_first_of("/\\:") != std::string::npos) return core::err(refuse("clip.name", "is not a file name"));
  if (auto problem = text_problem(raw, 128, false)) return core::err(refuse("clip.name", *problem));
  const auto duration = documents::ms(documents::member(clip, "duration_ms"));
  if (!duration) return core::err(refuse("clip.duration_ms", "is not a number"));
  // Zero is refused and exactly 86,400,000 passes.
  if (!(*duration > 0 && *duration <= documents::DAY_MS))
    return core::err(refuse("clip.duration_ms", "is not above 0 and at most 24 hours"));
  out.duration_ms = *duration;
  const auto fps = documents::ms(documents::member(clip, "fps"));
  if (!fps) return core::err(refuse("clip.fps", "is not a number"));
  if (!(*fps >= 1 && *fps <= 240)) return core::err(refuse("clip.fps", "is not from 1 to 240"));
  out.fps = *fps;
  // The key may be left out, and the clip then counts as having audio. A null is present but not a
  // boolean, so it is refused.
  if (const core::Json* audio = documents::member(clip, "has_audio")) {
    if (!audio->is_boolean()) return core::err(refuse("clip.has_audio", "is not true or false"));
    out.has_audio = audio->get<bool>();
  }
  return out;
}

// A work folder of its own in the temporary folder, 0700.
core::Result<fs::path> make_work_dir(const fs::path& temp) {
  // The caller passes an empty path when there is no private temporary folder. Joined with a name
  // it would give a relative path, and the folder would land in the current directory.
  if (temp.empty()) return core::err(std::string("work dir: no private temporary folder"));
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const fs::path dir =
        temp / fmt::format("marlow-markers-export-{}-{}-{}", ::getpid(), WORK_SEQ.fetch_add(1), core::now_ms());
    // mkdir fails on a name that exists, so success means the folder was made here. A taken name
    // leads to another round with the next sequence number; other errors end the search at once.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return core::err(fmt::format("work dir: {}", std::strerror(errno)));
  }
  return core::err(std::string("work dir: no free name"));
}

// What a run of the script gave: its answer, or the reason there is none.
core::Result<core::Json> run_script(const std::string& node, const fs::path& script, const fs::path& in,
                                    const fs::path& out) {
  // The script gets its input and output as file paths and answers on standard output. One thread
  // drains that pipe while this one watches for the end of the process, both against the same
  // deadline.
  core::Command cmd;
  cmd.program = node;
  cmd.args = {script.string(), "--in", in.string(), "--out", out.string()};
  cmd.env = child_runner::tool_env();
  cmd.stdin_mode = core::Stdio::Null;
  cmd.stdout_mode = core::Stdio::Pipe;
  cmd.stderr_mode = core::Stdio::Null;
  // Its own group: whatever the script starts is ended with it.
  cmd.new_process_group = true;
  auto child = child_runner::start(cmd);
  if (!child) return core::err(fmt::format("spawn: {}", child.error()));
  const int fd = child->take_stdout();
  if (fd < 0) return core::err(std::string("no stdout"));
  core::DirFd pipe_end(fd);  // closes the read end on every path

  using Clock = std::chrono::steady_clock;
  // A steady clock keeps the limit at its length even if the system time is changed during the
  // run.
  const auto deadline = Clock::now() + std::chrono::seconds(SCRIPT_SECONDS);
  std::string output;
  std::atomic<bool> reader_failed{false};
  std::atomic<bool> reader_eof{false};
  // The reader drains the pipe until it closes or the deadline passes, keeping the first
  // SCRIPT_OUTPUT_CAP bytes, so a chatty script never stalls on a full pipe nor fills memory.
  auto drain = [&] {
    // An exception that leaves a thread's function ends the whole program, and append can throw
    // when memory runs out, so everything is caught here.
    try {
      char buf[65536];
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of at most 100 ms, so the deadline is looked at again even when the
        // script writes nothing.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;
        if (ready == 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          reader_eof = true;
          return;
        }
        // The inner min keeps the unsigned subtraction from wrapping. With 16,777,200 bytes kept
        // of 16,777,216 there is room for 16, so a read of 65,536 adds 16 and drops the rest;
        // after that the room is 0 and reading goes on just to empty the pipe.
        const std::size_t room = SCRIPT_OUTPUT_CAP - std::min(SCRIPT_OUTPUT_CAP, output.size());
        output.append(buf, std::min(room, static_cast<std::size_t>(n)));
      }
    } catch (...) {
      reader_failed = true;
    }
  };
  std::thread reader;
  try {
    reader = std::thread(drain);
  } catch (const std::system_error& e) {
    // Without a reader the script could stall on a full pipe, so it is killed, then waited for so
    // that no zombie process is left.
    child->kill(SIGKILL);
    (void)child->wait();
    return core::err(fmt::format("reader: {}", e.what()));
  }

  bool ended = false;
  while (Clock::now() < deadline) {
    if (child->try_wait()) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(SCRIPT_POLL_MS));
  }
  // Ended or not, nothing the script started outlives the export; its pipe then closes.
  child->kill(SIGKILL);
  // When try_wait saw the end, the process has already been collected; a wait is needed just for
  // one that was killed at the deadline.
  if (!ended) (void)child->wait();
  // Processes the script started may still hold the write end of the pipe. Ending the group closes
  // it, which lets the reader see the end of the stream instead of waiting for the deadline.
  core::signal_group(child->pid(), SIGKILL);
  // The reader uses the descriptor, the buffer and the flags of this function, so it must finish
  // before the output is looked at and before any of them goes away.
  reader.join();
  if (!ended || !reader_eof) return core::err(std::string("timed out"));
  if (reader_failed) return core::err(std::string("reader panicked"));
  // Output that is not valid UTF-8 is dropped whole, so no answer is looked for inside damaged
  // text.
  if (!core::is_valid_utf8(output)) output.clear();
  auto marked = runtime::extract_marked_json(output, ANSWER_MARK);
  if (!marked) return core::err(std::string("no result"));
  auto answer = core::parse_json(*marked);
  if (!answer) return core::err(std::string("no result"));
  return std::move(*answer);
}

// Takes a count from the script's answer without trusting its type: 3 stays 3, while a missing
// key, text, -1 or 2.5 becomes 0.
core::Json count_of(const core::Json& answer, const char* key) {
  const core::Json* v = documents::member(answer, key);
  if (v && v->is_number_unsigned()) return *v;
  if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return *v;
  return 0;
}

}  // namespace

core::Result<std::string> read_timeline(const fs::path& path) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link is refused below rather than judged by its
  // target.
  if (::lstat(path.c_str(), &st) != 0) return core::err(fmt::format("no timeline: {}", std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return core::err(std::string("the timeline is not a plain file"));
  // The size is signed, so it is tested against zero before the cast to an unsigned type. A file
  // of exactly TIMELINE_CAP bytes passes.
  if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > TIMELINE_CAP)
    return core::err(std::string("the timeline is empty or too large"));
  // Opened without following a link and refused unless still a regular file, so nothing swapped
  // in since the look above is read.
  auto bytes = core::read_regular_file_at(AT_FDCWD, path, TIMELINE_CAP);
  if (!bytes) return core::err(fmt::format("timeline read: {}", bytes.error()));
  // The file may have shrunk between the size test and the read, so emptiness is tested again on
  // what was read.
  if (bytes->empty()) return core::err(std::string("the timeline is empty or too large"));
  return std::move(*bytes);
}

// Cuts at the last dot: "clip.final.mp4" with "xml" gives "clip.final markers.xml". A dot in first
// place is not taken as the start of an extension, so ".mp4" stays whole. The views point into the
// repaired copy, which lives until the name has been formatted.
std::string export_name(std::string_view clip_name, std::string_view ext) {
  const std::string valid = core::to_valid_utf8(clip_name);
  const std::string_view whole = core::trim_unicode(valid);
  std::string_view stem = whole;
  if (const auto dot = whole.rfind('.'); dot != std::string_view::npos && dot > 0) stem = whole.substr(0, dot);
  stem = core::trim_unicode(stem);
  if (stem.empty()) stem = whole;
  return fmt::format("{} markers.{}", stem, ext);
}

// Writes the bytes in full under a partial name in the staging folder and then gives the file its
// final name in Downloads, so a half-written export does not appear under that name. The result is
// the path, a plain message, or CrossesDevices, which asks the caller to try another staging
// folder.
PlaceOutcome place_via(const fs::path& staging, const fs::path& downloads, std::string_view name,
                       std::string_view bytes) {
  fs::path partial;
  int fd = -1;
  for (int attempt = 0; attempt < ATTEMPTS && fd < 0; ++attempt) {
    partial = staging / fmt::format("{}{}-{}{}", PARTIAL_PREFIX, ::getpid(), PARTIAL_SEQ.fetch_add(1), PARTIAL_SUFFIX);
    // O_EXCL makes the open fail on an existing name, so no other file is written over. The mode
    // 0666 is narrowed by the umask, which gives the export the permissions of an ordinary new
    // file, unlike the private input file.
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return log_not_placed(fmt::format("partial: {}", std::strerror(errno)));
  }
  if (fd < 0) return log_not_placed("partial: no free name");
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Kept before the close, which may set errno to something else.
    const int e = errno;
    ::close(fd);
    return log_not_placed(fmt::format("partial: {}", std::strerror(e)));
  }
  // Device and inode come from the open descriptor rather than the name, so they describe the file
  // created above. Both removals below pass them along with the path.
  const platform::desktop::FileIdentity identity{st.st_dev, st.st_ino};
  int failed = core::write_all(fd, bytes);
  // The first failure is the one reported: a later step does not replace it. The close runs in
  // every case, and an EINTR from it is not counted, since the data has been synced by then.
  if (failed == 0 && ::fsync(fd) != 0) failed = errno;
  if (::close(fd) != 0 && failed == 0 && errno != EINTR) failed = errno;
  if (failed != 0) {
    platform::desktop::remove_if_ours(partial, identity);
    return log_not_placed(fmt::format("write: {}", std::strerror(failed)));
  }
  const platform::desktop::Placement placed = platform::desktop::place_into_downloads(partial, downloads, name);
  // Once placed, the file lives on under its own name; the partial name goes either way.
  platform::desktop::remove_if_ours(partial, identity);
  if (placed.placed) return *placed.placed;
  if (placed.all_taken) {
    std::fputs("[markers] export not placed: every numbered name is taken\n", stderr);
    return std::string("markers: Downloads already holds 1000 exports of this file's markers");
  }
  // Not logged, because this is not yet a failure: place_new can still stage the file elsewhere.
  if (platform::desktop::crosses_devices(placed.error)) return CrossesDevices{};
  return log_not_placed(fmt::format("link: {}", placed.text()));
}

core::Result<fs::path> place_new(const fs::path& work, const fs::path& downloads, std::string_view name,
                                 std::string_view bytes) {
  // The work folder comes first because a partial file there goes away with the folder. Staging in
  // Downloads needs no move between volumes, but a crash can leave its partial file behind, which
  // sweep_partials clears in a later export.
  PlaceOutcome outcome = place_via(work, downloads, name, bytes);
  if (std::holds_alternative<CrossesDevices>(outcome)) outcome = place_via(downloads, downloads, name, bytes);
  if (std::holds_alternative<CrossesDevices>(outcome))
    return core::err(log_not_placed("link: crosses devices in one dir"));
  if (auto* path = std::get_if<fs::path>(&outcome)) return *path;
  // The crossing case has returned above and a path on the line before, so the outcome holds a
  // message here and std::get cannot throw.
  return core::err(std::get<std::string>(outcome));
}

void sweep_partials(const fs::path& downloads, uid_t owner, std::int64_t now_s) {
  core::DirFd dir = core::open_dir(downloads);
  if (!dir) return;
  // closedir closes the descriptor its listing was made from, so the listing gets a duplicate and
  // the folder's own descriptor stays with dir. If fdopendir fails, the duplicate is still ours to
  // close.
  const int listing_fd = ::dup(dir.get());
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  const std::string_view prefix = PARTIAL_PREFIX, suffix = PARTIAL_SUFFIX;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // The length test asks for at least 16 + 8 = 24 bytes, so the prefix and the suffix cannot
    // share characters.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    if (!core::is_valid_utf8(name)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != owner) continue;
    // At time 10,000 the line is 6,400: a file changed at 6,401 stays and one changed at 6,400
    // goes. The margin spares a partial file that another running copy of the program is still
    // writing.
    if (st.st_mtime > now_s - STALE_PARTIAL_SECONDS) continue;
    platform::desktop::remove_if_ours(downloads / std::string(name),
                                      platform::desktop::FileIdentity{st.st_dev, st.st_ino});
  }
  ::closedir(listing);
}

// Refusals that need no work folder come first, before the export turn is taken. After that the
// data goes from in.json through the script to its output file, into memory, and from there into
// Downloads.
core::Result<core::Json> export_within(const ExportPlaces& places, std::string_view project, std::string_view media,
                                       std::string_view format, const core::Json& clip_value) {
  if (format != "premiere" && format != "fcpx") return core::err(refuse("format", "is not premiere or fcpx"));
  const std::string ext = format == "premiere" ? "xml" : "fcpxml";
  auto clip = read_clip(clip_value);
  if (!clip) return core::err(clip.error());
  // A missing document and a stored one that fails the check both read as none, so both give this
  // message.
  auto doc = documents::read_doc(kind(), places.data, project, media);
  if (!doc) return core::err(std::string("markers: there are none to export"));

  core::Json input = core::Json::object();
  input["clip"] = {
      {"durationMs", clip->duration_ms}, {"fps", clip->fps}, {"hasAudio", clip->has_audio}, {"name", clip->name}};
  input["doc"] = std::move(*doc);
  input["format"] = std::string(format);
  input["original"] = nullptr;

  // Held until the function returns, so the script run and the placement are covered too. It is
  // declared before remove_after, and locals are destroyed in reverse, so the work folder is gone
  // before the next export gets its turn.
  std::lock_guard turn(EXPORTS);
  auto work = make_work_dir(places.temp);
  if (!work) {
    log_failed(work.error());
    return core::err(std::string(NOT_PREPARED));
  }
  // Removes the work folder with everything in it on each return from here on. The error_code form
  // reports a failed removal in ec, which is ignored, instead of throwing out of a destructor.
  struct RemoveAfter {
    fs::path dir;
    ~RemoveAfter() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_after{*work};

  // The work folder was just made by this process, so its owner is the user whose partial files
  // may be swept. If the look fails the sweep is skipped and the export goes on.
  if (struct stat st{}; ::stat(work->c_str(), &st) == 0) {
    const auto now_s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    sweep_partials(places.downloads, st.st_uid, now_s);
  }

  auto in_text = core::sorted_compact(input);
  if (!in_text) return core::err(refuse("the export", "could not be prepared"));
  const fs::path in_path = *work / "in.json";
  const fs::path out_path = *work / fmt::format("out.{}", ext);
  {
    const int fd = ::open(in_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return core::err(std::string(NOT_PREPARED));
    const int failed = core::write_all(fd, *in_text);
    // The close stands first in the condition so that it also runs after a failed write.
    if (::close(fd) != 0 || failed != 0) return core::err(std::string(NOT_PREPARED));
  }

  auto answer = run_script(places.node, places.sidecar_dir / "markers_export.mjs", in_path, out_path);
  if (!answer) {
    log_failed(answer.error());
    return core::err(std::string(NOT_WRITTEN));
  }
  const core::Json* ok = documents::member(*answer, "ok");
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
    const core::Json* error = documents::member(*answer, "error");
    const std::string reason = error && error->is_string() ? error->get<std::string>() : "not ok";
    log_failed(reason);
    // These two reasons are ones the user can act on, so they are passed through. They are matched
    // letter for letter, so a change of wording in the script turns them into the general message.
    if (reason == "In is at or past the end of the clip" || reason == "In and Out are on the same frame")
      return core::err(fmt::format("markers: {}", reason));
    return core::err(std::string(NOT_WRITTEN));
  }
  auto bytes = read_timeline(out_path);
  if (!bytes) {
    log_failed(bytes.error());
    return core::err(std::string(NOT_WRITTEN));
  }
  // The placed file is written from the bytes already read and checked, not copied from the
  // script's file again.
  auto placed = place_new(*work, places.downloads, export_name(clip->name, ext), *bytes);
  if (!placed) return core::err(placed.error());
  platform::desktop::mark_quarantined(*placed, places.origin);

  const core::Json* offline = documents::member(*answer, "offline");
  core::Json done = core::Json::object();
  // Taken from the placed path, because the name may differ from the one asked for when that was
  // already in use.
  done["file"] = platform::desktop::file_name_of(*placed);
  done["format"] = std::string(format);
  done["markers"] = count_of(*answer, "markers");
  // An answer without a boolean here is reported as offline.
  done["offline"] = offline && offline->is_boolean() ? offline->get<bool>() : true;
  done["outside_range"] = count_of(*answer, "outside_range");
  return done;
}

// The ids, the caller and the page are settled before Downloads is looked up or a program is
// searched for, so a refused call does none of that work.
core::Result<core::Json> editor_markers_export(platform::Webshell& shell, const core::Caller& caller,
                                               const std::string& project, const std::string& media,
                                               const std::string& format, const core::Json& clip,
                                               std::optional<bool> reveal, bool bound) {
  if (auto ids = documents::check_ids(kind(), project, media); !ids) return core::err(ids.error());
  auto data = documents::data_dir_for(kind(), caller);
  if (!data) return core::err(data.error());
  if (!bound) return core::err(std::string("markers: export is not switched on in this page"));
  auto downloads = platform::desktop::downloads_folder();
  if (!downloads) return core::err(std::string("markers: there is no Downloads folder"));
  ExportPlaces places;
  places.sidecar_dir = runtime::res_base_from(core::resource_dir()) / "sidecar";
  places.node = runtime::resolve_tool("TRIMHALL_NODE_BIN", "node");
  places.data = *data;
  places.downloads = *downloads;
  // With no private temporary folder the path stays empty, and make_work_dir turns that into the
  // message that the export could not be prepared.
  places.temp = core::private_temp_dir().value_or(fs::path());
  places.origin = caller.page_url;
  auto done = export_within(places, project, media, format, clip);
  if (!done) return done;
  // Leaving reveal out means yes. The file is shown after the export has succeeded, and the answer
  // is the same either way.
  if (reveal.value_or(true)) {
    const core::Json* file = documents::member(*done, "file");
    if (file && file->is_string() && !file->get_ref<const std::string&>().empty())
      platform::desktop::reveal(shell, *downloads / file->get<std::string>());
  }
  return done;
}

}  // namespace marlow::editor_markers
