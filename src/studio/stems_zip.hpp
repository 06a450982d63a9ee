// The stems archive: the page names a programme's stem files by download link and entry name,
// and the program fetches them one after another straight into one ZIP archive in Downloads.
//
// Before anything is fetched the request is checked whole: 1 to 2000 files, an archive name the
// download rules allow that ends in ".zip", each link https on its default port to the cloud
// storage host or a host of the maker's backend domain, each entry name one plain, new file name.
// Every redirect is followed by our own loop and put to the same rule, ten at most. Each file is
// fetched within the limits of every fetch a page names (the command runs on a fetch lane). Each
// body is streamed into a stored entry of a hidden part file in Downloads (libarchive), counted
// against 4 GiB per file and 32 GiB for the archive; sizes, offsets and the directory that pass 0xFFFFFFFF get ZIP64
// fields and end records. The finished archive is marked with the first link's origin and placed under the first free
// name; a failure removes the part and places nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/url.hpp"
#include "studio/stems_link.hpp"

struct archive;
struct archive_entry;

namespace marlow::platform {
class Webshell;
}

namespace marlow::stems_zip {

namespace fs = std::filesystem;

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib::stems_zip";
inline constexpr std::size_t MAX_FILES = 2000;
inline constexpr std::uint64_t FILE_CAP = std::uint64_t{1} << 32;
inline constexpr int MAX_REDIRECTS = 10;

struct StemFile {
  std::string url;
  std::string arcname;
  static core::Result<StemFile> from_json(const core::Json& value);
};

struct Entry {
  core::Url url;
  std::string name;
};
struct Plan {
  std::string archive_name;
  std::vector<Entry> entries;
};

// Accepts the link or answers the refusal sentence.
using LinkRule = std::function<core::Status(const core::Url&)>;

core::Result<Plan> check(const std::vector<StemFile>& files, std::string_view out_filename, const LinkRule& rule);

// The most one archive holds, all its files together: 32 GiB (eight files at the cap of one).
inline constexpr std::uint64_t ARCHIVE_CAP = std::uint64_t{1} << 35;

struct Settings {
  LinkRule rule = stems_link::server_url_ok;
  std::uint64_t cap = FILE_CAP;
  std::uint64_t archive_cap = ARCHIVE_CAP;
  // Each file is fetched as every fetch the page names is: public peers only, https on every
  // hop, a whole-transfer limit that grows with the stated size and a minimum pace. The head
  // is awaited 30 s.
  core::PageFetchRules fetch{.https_only = true, .head_wait = std::chrono::milliseconds(30000)};
};

// A ZIP archive of stored entries written in order into an open file (libarchive): a length the
// server states goes into the entry's head; an entry of unknown length gets ZIP64 sizes after its
// data, and offsets and a directory past 32 bits get ZIP64 end records. A body that disagrees
// with its stated length is refused. The file descriptor stays the caller's.
class ZipWriter {
 public:
  explicit ZipWriter(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  core::Status open();
  // `size`: the body's stated length, when there is one.
  core::Status start(const std::string& name, std::optional<std::uint64_t> size);
  core::Status data(std::string_view bytes);
  core::Status finish_entry();
  // The central directory and its end records.
  core::Status finish();

 private:
  core::Status failure() const;

  int fd_;
  struct archive* a_;
  struct archive_entry* entry_ = nullptr;
  bool opened_ = false;
  std::optional<std::uint64_t> stated_;
  std::uint64_t written_ = 0;
};

using Progress = std::function<void(const core::Json&)>;

// Builds and places the archive: the final path, or the failure sentence (also sent as the
// "fail" progress value).
core::Result<fs::path> write_into(const Progress& progress, const fs::path& folder, const Plan& plan,
                                  const Settings& settings);

// The command: Downloads, the check, the build, the ledger record, the log lines, the reveal.
core::Result<std::string> export_stems_in(platform::Webshell& shell, const std::vector<StemFile>& files,
                                          const std::string& out_filename, const Settings& settings);
core::Result<std::string> export_stems_zip(platform::Webshell& shell, const std::vector<StemFile>& files,
                                           const std::string& out_filename);

}  // namespace marlow::stems_zip
