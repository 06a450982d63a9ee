// The media door: this test program has no FFmpeg linked in and, like the installed program,
// opens the module staged beside it (tests/stamped/lib/marlow); the decoder tests in this
// program run through it. Here: where the module is looked for, and every kind of file that is
// not a good module answered with a clear error instead of a crash or a hang.
#include <gtest/gtest.h>

#include <link.h>
#include <sys/stat.h>

#include <functional>

#include "core/paths.hpp"
#include "av/av_module.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;

namespace {

// Both results are dereferenced unchecked, so the test program has to run from an absolute path
// with a folder above its own.
fs::path own_module() { return *av_module::module_path_for_exe(*core::exe_path()); }
// The number is the STUB_KIND the library was built with, so stub(4) is the one without the entry
// point.
fs::path stub(int kind) { return fs::path(AV_STUB_DIR) / ("stub-" + std::to_string(kind) + ".so"); }

}  // namespace

TEST(AvModule, IsLookedForInTheLibFolderBesideTheProgramsBinFolder) {
  const struct {
    const char* exe;
    std::optional<std::string> module;
  } cases[] = {
      {"/opt/marlow/bin/marlow-desktop", "/opt/marlow/lib/marlow/marlow-av.so"},
      {"/usr/bin/marlow-desktop", "/usr/lib/marlow/marlow-av.so"},
      {"/bin/marlow-desktop", "/lib/marlow/marlow-av.so"},
      {"/marlow-desktop", std::nullopt},
      {"bin/marlow-desktop", std::nullopt},
      {"", std::nullopt},
  };
  // The answer goes up from the program's folder and down into lib/marlow: /usr/bin gives
  // /usr/lib/marlow. A program directly in the root has no folder to go up from, and a relative
  // path gives no fixed place.
  for (const auto& c : cases) {
    const auto got = av_module::module_path_for_exe(c.exe);
    // Turning the path into an optional string lets one comparison cover both a wrong path and a
    // path where none was due.
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.module) << c.exe;
  }
}

TEST(AvModule, TheProgramUsesTheModuleStagedBesideIt) {
  ASSERT_TRUE(fs::is_regular_file(own_module())) << own_module();
  auto used = av_module::table();
  ASSERT_TRUE(used.ok()) << used.error();
  auto loaded = av_module::load(own_module());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // One mapping of one file: the table in use is the staged module's own.
  EXPECT_EQ(*used, *loaded);
  EXPECT_EQ((*used)->abi, av_module::ABI);
}

TEST(AvModule, EveryFileThatIsNotAGoodModuleIsRefusedWithItsName) {
  testkit::TempDir dir;
  const std::string real = testkit::read_file(own_module());
  // Guards the rows below: the cut at 100 bytes must really shorten the file, and the header must
  // fit in the bytes that are patched.
  ASSERT_GT(real.size(), 4096u);
  const struct {
    const char* name;
    // Called in the loop, not while the table is built, so each file appears just before it is
    // loaded. The lambdas hold references to dir and real, which must outlive the table.
    std::function<fs::path()> make;
    const char* expect;  // nullptr: loads
  } cases[] = {
      {"missing", [&] { return dir / "nothing.so"; }, "is missing"},
      {"a folder",
       [&] {
         fs::create_directory(dir / "folder.so");
         return dir / "folder.so";
       },
       "is not a regular file"},
      {"a FIFO (never opened)",
       [&] {
         ::mkfifo((dir / "fifo.so").c_str(), 0600);
         return dir / "fifo.so";
       },
       "is not a regular file"},
      {"a device", [] { return fs::path("/dev/null"); }, "is not a regular file"},
      {"a dangling link",
       [&] {
         // gone.so is never created; the check follows the link, so the answer is the same as for
         // an absent file.
         fs::create_symlink(dir / "gone.so", dir / "dangling.so");
         return dir / "dangling.so";
       },
       "is missing"},
      {"an empty file",
       [&] {
         testkit::write_file(dir / "empty.so", "");
         return dir / "empty.so";
       },
       "cannot be loaded"},
      {"text",
       [&] {
         testkit::write_file(dir / "text.so", "#!/bin/sh\necho hi\n");
         return dir / "text.so";
       },
       "cannot be loaded"},
      // The loader would map the missing part and fault writing to it.
      {"the module cut short",
       [&] {
         // The ELF header at the front survives, but the segments it describes reach past the new
         // end.
         testkit::write_file(dir / "cut.so", real.substr(0, real.size() / 2));
         return dir / "cut.so";
       },
       "not a whole shared object"},
      {"the module cut inside its headers",
       [&] {
         // A 64-bit ELF header takes 64 bytes and each program header 56, so 100 bytes end inside
         // the first program header when the table follows directly.
         testkit::write_file(dir / "headers.so", real.substr(0, 100));
         return dir / "headers.so";
       },
       "not a whole shared object"},
      {"ELF headers promising a huge segment table",
       [&] {
         // A copy, because later rows still need real unchanged.
         std::string bytes = real;
         auto* header = reinterpret_cast<ElfW(Ehdr)*>(bytes.data());
         // This offset lies 65536 below 2^64. A bounds check that adds a size to it can wrap round
         // to a small number and pass, so the offset has to be compared without overflow.
         header->e_phoff = 0xffffffffffff0000ull;
         testkit::write_file(dir / "phoff.so", bytes);
         return dir / "phoff.so";
       },
       "not a whole shared object"},
      {"a library without the entry point", [] { return stub(4); }, "is not a media module"},
      {"an entry point that hands out nothing", [] { return stub(5); }, "offers no table"},
      {"another interface", [] { return stub(1); }, "belongs to another build"},
      {"other shapes", [] { return stub(2); }, "belongs to another build"},
      {"no decoder", [] { return stub(3); }, "offers no decoder"},
      {"a link at a parent folder",
       [&] {
         // Only a parent folder is a link here; the last part of the path is still a regular file,
         // so it must load.
         fs::create_directory_symlink(own_module().parent_path(), dir / "linked");
         return dir / "linked" / "marlow-av.so";
       },
       nullptr},
      {"a name with a newline and a leading dash",
       [&] {
         testkit::write_file(dir / "-x\nav.so", real);
         return dir / "-x\nav.so";
       },
       nullptr},
  };
  for (const auto& c : cases) {
    const fs::path file = c.make();
    auto got = av_module::load(file);
    if (c.expect == nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ((*got)->abi, av_module::ABI) << c.name;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().find(c.expect), std::string::npos) << c.name << ": " << got.error();
    // Each refusal has to name the full path that was tried, the odd ones included.
    EXPECT_NE(got.error().find(file.string()), std::string::npos) << c.name << ": " << got.error();
  }
}
