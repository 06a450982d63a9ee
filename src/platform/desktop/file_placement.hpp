// Putting a finished file into a shared folder (Downloads) without ever overwriting anything:
// numbered free names, exclusive creation, a hard link or a checked rename onto a claimed name,
// and removing a file only while it is still the one this program made. Below every module that
// places files there (the shell's downloads, the exports).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.hpp"

namespace marlow::platform::desktop {

// The longest file name, in bytes, the volumes the program writes to take.
inline constexpr std::size_t NAME_BYTES_MAX = 255;
// Names tried per file: the name itself, then "stem (1).ext" up to "stem (999).ext".
inline constexpr int CANDIDATES = 1000;
inline constexpr const char* ALL_TAKEN = "Downloads already holds 1000 files of this name";

// The device and inode of a file this program has just created.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

// The last component of a path as text (invalid UTF-8 repaired); empty when there is none.
std::string file_name_of(const std::filesystem::path& path);
// The extension after a name's last dot; none for a name without a dot or whose only dot leads.
std::string extension_of(std::string_view name);
// Candidate n of a name in a folder (n = 0: the name itself).
std::filesystem::path download_candidate(const std::filesystem::path& folder, std::string_view name, int n);

// A new file created exclusively (never through a link) and open for reading and writing.
struct CreatedFile {
  std::filesystem::path path;
  int fd = -1;  // the caller closes it
  FileIdentity identity;
};
// The first name `path_of(i)` gives (i from 0 below `tries`) that is free, created; `all_taken`
// when every one exists; "Failed to create file: ..." on any other error.
core::Result<CreatedFile> create_first_free(int tries, const std::function<std::filesystem::path(int)>& path_of,
                                            std::string_view all_taken);
// A new file under the first free candidate of the name.
core::Result<CreatedFile> create_download_file(const std::filesystem::path& folder, std::string_view name);

// Where place_into_downloads put a file: the placed path, all 1000 names taken, or an I/O error.
struct Placement {
  std::optional<std::filesystem::path> placed;
  bool all_taken = false;
  std::error_code error;
  std::string error_text;  // set where the error code alone would mislead
  std::string text() const { return error_text.empty() ? error.message() : error_text; }
};
// Moves a finished file into the folder under the first free candidate of the name: a hard link
// (the source still names the file afterwards), or, where the volume refuses links, an exclusive
// claim of the name and a rename onto it after checking the claim is still ours.
Placement place_into_downloads(const std::filesystem::path& source, const std::filesystem::path& folder,
                               std::string_view name);
// Deletes the path only while it still names a regular file with this identity (not following a
// link); every error is ignored.
void remove_if_ours(const std::filesystem::path& path, FileIdentity identity);
// Deletes a claim (the empty file made to hold a name while a render runs) only while it is
// still that empty file: whatever another writer has put under the name meanwhile stays.
void remove_claim_if_empty(const std::filesystem::path& path, FileIdentity identity);
// Whether an I/O error is a link or rename across volumes.
bool crosses_devices(const std::error_code& error);

// The mode this process's umask gives a new file (0666 without the umask's bits), read without
// changing the umask.
mode_t new_file_mode();
// Gives an open file that mode: a part file made private (mkstemps makes 0600) gets, before it is
// placed, the mode a file the person's own programs save there would have.
void give_new_file_mode(int fd);

// What a writer may leave in the person's folders if it is killed: the empty file that claims
// its name, or a part file. While the writer runs, each is listed in the process's record in the
// data folder's LEFTOVERS_FOLDER with what makes it that very file (device, inode, birth time where
// the volume keeps one, else its change time) and, for a claim, the names of the hidden files its
// renderers write beside it; the launch sweep removes what a writer that is gone left.
inline constexpr const char* LEFTOVERS_FOLDER = "claims";
enum class LeftoverKind { Claim, Part };
// A hidden file a claim's renderer writes beside it, as a form: "{name}" stands for the claim's
// file name, "{n}" for one or more digits (a process id); e.g. ".{name}.part".
using SiblingForms = std::vector<std::string>;
// The longest process id in digits: what a "{n}" may stand for.
inline constexpr std::size_t PID_DIGITS_MAX = 7;
// The most bytes any of the forms adds to the claim's name: its text without "{name}", each
// "{n}" counted at PID_DIGITS_MAX. A claim leaves this much room under NAME_BYTES_MAX.
std::size_t sibling_bytes(const SiblingForms& forms);
// Lists a file in this process's record for as long as it lives (moved, never copied). Before a
// records folder is set nothing is recorded and the writer goes on; a path that no longer names
// the file with this identity is not recorded either.
class NotedLeftover {
 public:
  NotedLeftover() = default;
  NotedLeftover(LeftoverKind kind, const std::filesystem::path& path, FileIdentity identity,
                SiblingForms siblings = {});
  NotedLeftover(NotedLeftover&& other) noexcept : ticket_(other.ticket_) { other.ticket_ = 0; }
  NotedLeftover& operator=(NotedLeftover&& other) noexcept;
  NotedLeftover(const NotedLeftover&) = delete;
  NotedLeftover& operator=(const NotedLeftover&) = delete;
  ~NotedLeftover() { drop(); }
  // Takes the file off the record now (it was placed, or removed).
  void drop();

 private:
  std::uint64_t ticket_ = 0;
};
// Where this process's record goes (the program sets <data>/LEFTOVERS_FOLDER at start-up);
// nothing: no record.
void set_leftover_records(std::optional<std::filesystem::path> folder);

struct LeftoverSweep {
  std::uint64_t removed = 0;  // files removed
  std::uint64_t records = 0;  // records of writers that are gone, removed
  std::uint64_t live = 0;     // records of writers still running, left alone
};
// Removes, for every record in `folder` whose writer is gone: a claim still the empty file the
// writer made (same device, inode and birth or change time), and then the hidden files of its
// recorded sibling forms made since; a part file still the one the writer made; then the record.
// A record of a running writer, a claim that holds anything, a file that is not the one recorded
// (a new file under a reused inode included), any name the record does not give, and a record of
// an older layout (only the record goes) stay. Links are never followed.
LeftoverSweep sweep_leftovers(const std::filesystem::path& folder);
// The sweep of <data>/LEFTOVERS_FOLDER, its summary in the log when it removed anything.
void sweep_leftovers_at_launch();

// The extended attribute that records where a downloaded or exported file came from.
inline constexpr const char* ORIGIN_ATTRIBUTE = "user.xdg.origin.url";
// What the origin attribute keeps of an address: its origin and path, never the user, password,
// query or fragment (signed links carry their keys there); a data address only its scheme.
std::string origin_attribute_value(std::string_view origin_url);
// Records the address a file came from on the file itself (a link is not followed). A volume
// without extended attributes only gets a warning in the log.
void mark_quarantined(const std::filesystem::path& path, std::string_view origin_url);

}  // namespace marlow::platform::desktop
