// What the updater's tests share: minisign keys made for the run (minisign -G -W), signatures
// made by minisign itself, release archives written by make_archive.py, and an installed tree in
// a temporary prefix laid out as `cmake --install` lays it out.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "account/update_install.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "support/testkit.hpp"

namespace marlow::update_test {
namespace fs = std::filesystem;

inline std::string b64_of_file(const fs::path& p) { return core::base64_encode(testkit::read_file(p)); }

// One key pair in a folder of its own.
class Keys {
 public:
  Keys() {
    auto made =
        testkit::run({"minisign", "-G", "-W", "-p", (dir_ / "k.pub").string(), "-s", (dir_ / "k.key").string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
  }
  std::string pubkey() const { return b64_of_file(dir_ / "k.pub"); }
  fs::path secret() const { return dir_ / "k.key"; }
  // base64 of the .minisig of `file`.
  std::string sign(const fs::path& file, bool legacy = false, const std::string& comment = "marlow release") const {
    const fs::path sig = dir_ / "out.minisig";
    std::vector<std::string> argv = {"minisign",   "-S", "-s",   secret().string(), "-m", file.string(), "-x",
                                     sig.string(), "-t", comment};
    if (legacy) argv.push_back("-l");
    auto signed_ = testkit::run(argv);
    EXPECT_EQ(signed_.exit_code, 0) << signed_.err;
    return b64_of_file(sig);
  }

 private:
  testkit::TempDir dir_;
};

// Archives by path, written by one run of the script.
inline void make_archives(const std::map<fs::path, core::Json>& archives) {
  core::Json spec = core::Json::object();
  for (const auto& [out, entries] : archives) spec[out.string()] = entries;
  testkit::TempDir dir;
  testkit::write_file(dir / "spec.json", spec.dump());
  auto r =
      testkit::run({"/bin/sh", "-c", "exec python3 \"$0\" --many < \"$1\"",
                    (testkit::source_dir() / "tests/account/make_archive.py").string(), (dir / "spec.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}
inline void make_archive(const fs::path& out, const core::Json& entries) { make_archives({{out, entries}}); }

inline std::string plist_of(const std::string& version) {
  return "<plist><dict>\n  <key>CFBundleShortVersionString</key>\n  <string>" + version +
         "</string>\n</dict></plist>\n";
}

// A release's entries: a program that prints its version, and the Info.plist stating it.
inline core::Json release_entries(const std::string& version, const std::string& plist_version = {}) {
  core::Json e = core::Json::array();
  e.push_back({{"name", "bin/"}, {"type", "dir"}});
  e.push_back({{"name", "bin/marlow-desktop"},
               {"type", "file"},
               {"mode", "0755"},
               {"data", "#!/bin/sh\necho \"Marlow " + version + "\"\n"}});
  e.push_back({{"name", "lib/marlow/Info.plist"},
               {"type", "file"},
               {"data", plist_of(plist_version.empty() ? version : plist_version)}});
  e.push_back({{"name", "lib/marlow/resources/trimhall/runtime/bin/tool"},
               {"type", "file"},
               {"mode", "0755"},
               {"data", "#!/bin/sh\necho tool\n"}});
  return e;
}

// <prefix> with release `version` installed and current.
class InstalledTree {
 public:
  explicit InstalledTree(const std::string& version = "1.0.0") : version_(version) {
    const fs::path rel = root() / "releases" / version;
    fs::create_directories(rel / "bin");
    fs::create_directories(rel / "lib" / "marlow");
    testkit::write_file(rel / "bin" / "marlow-desktop", "#!/bin/sh\necho \"Marlow " + version + "\"\n");
    fs::permissions(rel / "bin" / "marlow-desktop", fs::perms(0755));
    testkit::write_file(rel / "lib" / "marlow" / "Info.plist", plist_of(version));
    fs::create_directory_symlink("releases/" + version, root() / "current");
    fs::create_directories(prefix() / "bin");
    fs::create_symlink("../lib/com.fenwick.marlow/current/bin/marlow-desktop", prefix() / "bin" / "marlow-desktop");
  }
  fs::path prefix() const { return dir_.path() / "prefix"; }
  fs::path root() const { return prefix() / "lib" / "com.fenwick.marlow"; }
  fs::path exe() const { return root() / "releases" / version_ / "bin" / "marlow-desktop"; }
  update_install::Layout layout() const {
    auto l = update_install::layout_for_exe(exe());
    EXPECT_TRUE(l) << l.error();
    return l ? *l : update_install::Layout{};
  }
  // What the launcher link runs now says.
  std::string launched() const {
    auto r = testkit::run({(prefix() / "bin" / "marlow-desktop").string()});
    return r.exit_code == 0 ? r.out : "exit " + std::to_string(r.exit_code) + ": " + r.err;
  }
  // The entries of releases/, sorted.
  std::vector<std::string> releases() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root() / "releases")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  const fs::path& scratch() const { return dir_.path(); }

 private:
  testkit::TempDir dir_;
  std::string version_;
};

}  // namespace marlow::update_test
