// export_destination, export_list and export_reveal as the studio window's local page calls
// them: through the grants and the dispatcher of the running application on the headless shell,
// whose Save panel answers what the test scripted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "export/export_encode.hpp"
#include "export/exports.hpp"
#include "platform/desktop/desktop.hpp"
#include "shell/shell_fixture.hpp"
#include "support/recorded_answers.hpp"

using namespace marlow;
using core::Json;
namespace fs = std::filesystem;

namespace {

// The fixture runs exports::init before a test makes its first call, then keeps the ledger's
// folder so tests can read, damage or remove exports.json directly. Member order matters: f must
// come first, because downloads is built from the home folder f provides.
struct Studio : ::testing::Test {
  testkit::ShellFixture f;
  // This is just a path. Tests that need the folder create it, and one puts a plain file in its
  // place to take the starting folder away.
  fs::path downloads = f.home.home() / "Downloads";
  fs::path ledger_dir;

  Studio() {
    exports::init();
    // Without a root this becomes an empty path, so the constructor still completes.
    ledger_dir = exports::root().value_or(fs::path());
  }

  platform::PageAnswer call(const std::string& command, Json args = Json::object()) {
    return f.local("studio", command, std::move(args));
  }
  // The answer's text, parsed (the commands answer compact JSON as a string).
  Json parsed(const platform::PageAnswer& a) {
    // These are EXPECTs because ASSERT cannot be used in a function that returns a value. The type
    // check is therefore repeated as an if, and a non-string answer yields a null Json instead of
    // a throw from get.
    EXPECT_TRUE(a.ok) << a.value.dump();
    EXPECT_TRUE(a.value.is_string()) << a.value.dump();
    if (!a.value.is_string()) return Json();
    return Json::parse(a.value.get<std::string>());
  }
  // This goes through parsed, so it suits calls that are answered. A cancelled panel counts as
  // answered, with "ok":false inside the text, while a refused command has to be examined through
  // call.
  Json destination(const std::string& mode, const std::string& name, const std::string& ext = "mp4") {
    return parsed(call("export_destination", {{"mode", mode}, {"suggestedName", name}, {"ext", ext}}));
  }
  std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }
};

std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  // The error_code overload makes a folder that cannot be opened count as 0 instead of throwing,
  // so a count of 0 does not prove that the folder exists.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

}  // namespace

TEST_F(Studio, AnAutomaticDestinationIsAFreeNameInTheStartingFolderAndCreatesNothing) {
  fs::create_directories(downloads);
  const Json first = destination("auto", "Talk");
  // The whole key list is compared, so adding, dropping or renaming a key in the answer fails
  // here.
  EXPECT_EQ(keys(first), (std::vector<std::string>{"asked", "dir", "name", "ok", "path", "token"}));
  EXPECT_EQ(first["asked"], false);
  EXPECT_EQ(first["dir"], downloads.string());
  EXPECT_EQ(first["name"], "Talk.mp4");
  EXPECT_EQ(first["path"], (downloads / "Talk.mp4").string());
  EXPECT_EQ(first["token"].get<std::string>().size(), 32u);
  EXPECT_EQ(files_in(downloads), 0u);
  EXPECT_TRUE(f.shell.panels().empty());

  // With the plain name and "(1)" both taken, the search for a free name has to go on to "(2)".
  testkit::write_file(downloads / "Talk.mp4", "taken");
  testkit::write_file(downloads / "Talk (1).mp4", "taken");
  EXPECT_EQ(destination(" auto\n", "Talk")["name"], "Talk (2).mp4") << "white space around auto";
  // The folder parts are dropped and the extension is not doubled: "../../Talk.mp4" comes down to
  // Talk.mp4, which is taken, and so ends at "Talk (2).mp4".
  EXPECT_EQ(destination("auto", "../../Talk.mp4")["name"], "Talk (2).mp4");
  // Names a user could not type sensibly still give one plain name in the folder.
  for (const std::string& hostile : {std::string("a\nb"), std::string("-rf"), std::string(100000, 'x'),
                                     std::string("..\\..\\x"), std::string("\x01\x02")}) {
    const Json a = destination("auto", hostile);
    // Comparing the parent folder catches a separator that survived in the name, since the parent
    // would then be some deeper or higher folder.
    EXPECT_EQ(fs::path(a["path"].get<std::string>()).parent_path(), downloads);
    EXPECT_LE(a["name"].get<std::string>().size(), exports::NAME_MAX_BYTES);
  }
  EXPECT_TRUE(f.shell.panels().empty());
  // The token carries the place to the export, which may not replace what is there.
  auto out = export_encode::destination(first["token"].get<std::string>(), "x", "mp4");
  ASSERT_TRUE(out.ok()) << out.error();
  // The token was minted while Talk.mp4 was free, and the file has been written since. It still
  // resolves to that path, not to a new free name, and the "x" passed here does not change it. The
  // refusal to replace is what protects the file.
  EXPECT_EQ(out->path, (downloads / "Talk.mp4").string());
  EXPECT_TRUE(out->chosen);
  EXPECT_FALSE(out->may_replace);
}

TEST_F(Studio, AnyOtherModeAsksTheSavePanelAndACancelChangesNothing) {
  fs::create_directories(downloads);
  // The count is compared with its earlier value instead of zero, so tokens minted before this
  // point in the process do not matter.
  const std::size_t tokens = exports::outstanding();
  // The mode word is matched by case: "Auto" is not "auto", so the panel opens. No answer was
  // scripted for it, which makes this a cancel.
  const Json cancelled = destination("Auto", "Talk");
  EXPECT_EQ(exports::outstanding(), tokens) << "a cancel mints nothing";
  EXPECT_EQ(cancelled, Json({{"cancelled", true}, {"ok", false}}));
  ASSERT_EQ(f.shell.panels().size(), 1u);
  const auto panel = f.shell.panels()[0];
  EXPECT_EQ(panel.mode, platform::FilePanelSpec::Mode::Save);
  EXPECT_EQ(panel.title, exports::PANEL_MESSAGE);
  EXPECT_EQ(panel.parent_label, "studio");
  EXPECT_EQ(panel.directory, downloads.string());
  EXPECT_EQ(panel.file_name, "Talk.mp4");
  EXPECT_FALSE(fs::exists(ledger_dir / "exports.json")) << "a cancel remembers no folder";

  // A panel that answers nothing at all is a cancel too; an unknown mode word asks as well.
  f.shell.script_panel_answer({});
  // The long mode word is no error either. It is simply not "auto", so a second panel is asked.
  EXPECT_EQ(destination(std::string(70000, 'm'), "Talk")["cancelled"], true);
  EXPECT_EQ(f.shell.panels().size(), 2u);
}

TEST_F(Studio, ANameTypedWithoutTheExtensionInAnotherFolderGetsItAndIsRemembered) {
  fs::create_directories(downloads);
  const fs::path films = f.home.home() / "Films";
  fs::create_directories(films);
  // The scripted path has no extension, which the command must add by itself: "Clip" becomes
  // "Clip.mp4".
  f.shell.script_panel_answer({(films / "Clip").string()});
  const Json a = destination("save", "Talk");
  EXPECT_EQ(a["asked"], true);
  EXPECT_EQ(a["dir"], films.string());
  EXPECT_EQ(a["name"], "Clip.mp4");
  EXPECT_EQ(a["path"], (films / "Clip.mp4").string());
  // The ledger is read back from its folder, which shows that the remembered folder was stored and
  // not just held by the command.
  EXPECT_EQ(exports::read_at(ledger_dir).last_dir, films.string());
  // The next panel starts there.
  destination("save", "Next");
  EXPECT_EQ(f.shell.panels().back().directory, films.string());
  // The user confirmed "Clip", not "Clip.mp4": an export may not replace a file at the latter.
  auto out = export_encode::destination(a["token"].get<std::string>(), "x", "mp4");
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->may_replace);
  // A name confirmed as it is may be replaced: the panel asked the user.
  testkit::write_file(films / "Kept.mp4", "old");
  f.shell.script_panel_answer({(films / "Kept.mp4").string()});
  const Json exact = destination("save", "Talk");
  EXPECT_EQ(exact["path"], (films / "Kept.mp4").string());
  auto replace = export_encode::destination(exact["token"].get<std::string>(), "x", "mp4");
  ASSERT_TRUE(replace.ok());
  EXPECT_TRUE(replace->may_replace);
  // Once the remembered folder is gone, panels start in Downloads again.
  fs::remove_all(films);
  // No answer is scripted, so this call is cancelled. It is made for the folder its panel starts
  // in.
  destination("save", "Talk");
  EXPECT_EQ(f.shell.panels().back().directory, downloads.string());
}

TEST_F(Studio, TheExtensionLandingOnAnExistingFileNeverReplacesIt) {
  const fs::path films = f.home.home() / "Films";
  fs::create_directories(films);
  testkit::write_file(films / "Clip.mp4", "someone's film");
  f.shell.script_panel_answer({(films / "Clip").string()});
  const Json a = destination("save", "Talk");
  // Adding the extension turns the confirmed "Clip" into "Clip.mp4", which exists and which the
  // user was not asked about, so the name moves on to the first free number.
  EXPECT_EQ(a["name"], "Clip (1).mp4");
  EXPECT_EQ(a["path"], (films / "Clip (1).mp4").string());
  EXPECT_EQ(testkit::read_file(films / "Clip.mp4"), "someone's film");
  // A name the panel answers with odd characters is made safe the same way.
  f.shell.script_panel_answer({(films / "-x\nb").string()});
  // The line feed is removed while the leading hyphen stays, giving "-xb", and then the extension
  // is added.
  EXPECT_EQ(destination("save", "Talk")["name"], "-xb.mp4");
}

TEST_F(Studio, WithoutAnyStartingFolderBothModesRefuse) {
  // With a plain file at that path there is no folder for auto to use and none for the panel to
  // start in.
  testkit::write_file(downloads, "a file where the Downloads folder should be");
  for (const char* mode : {"auto", "save"}) {
    auto a = call("export_destination", {{"mode", mode}, {"suggestedName", "Talk"}, {"ext", "mp4"}});
    EXPECT_FALSE(a.ok) << mode;
    EXPECT_EQ(a.value, exports::NO_DOWNLOADS) << mode;
  }
  // The save mode is refused before a panel is shown, so the user is not asked for a place that
  // would then be turned down.
  EXPECT_TRUE(f.shell.panels().empty());
  // There is still no starting folder here, yet the answer names the missing key: arguments are
  // checked before the folder is looked up.
  auto missing = call("export_destination", {{"mode", "auto"}, {"suggestedName", "Talk"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "command export_destination missing required key ext");
  auto wrong = call("export_destination", {{"mode", 1}, {"suggestedName", "Talk"}, {"ext", "mp4"}});
  EXPECT_FALSE(wrong.ok);
}

TEST_F(Studio, TheListShowsEachRecordNewestFirstWithItsPresentStateAndNoPath) {
  const fs::path out = f.home.home() / "out";
  testkit::write_file(out / "first.mp4", "1234567");
  testkit::write_file(out / "second.m4a", "12");
  // Both records are made while the files hold 7 and 2 bytes. The changes that follow separate
  // what the ledger stored from what the list looks up when asked.
  exports::record("export_mux_video_edl", out / "first.mp4", "avfoundation", 12.5, true);
  exports::record("export_audio_m4a", out / "second.m4a", std::nullopt, std::nullopt, false);
  testkit::write_file(out / "first.mp4", "123");  // changed since
  fs::remove(out / "second.m4a");                 // deleted since

  const Json list = parsed(call("export_list"));
  testkit::expect_recorded_shape("export_list", list.dump(), {f.home.home().string()});
  EXPECT_EQ(keys(list), (std::vector<std::string>{"downloads", "entries", "last_dir", "ok"}));
  EXPECT_EQ(list["downloads"], downloads.string());
  // Recording an export does not set the remembered folder, not even for the record marked as
  // chosen.
  EXPECT_EQ(list["last_dir"], nullptr);
  EXPECT_EQ(list["ok"], true);
  ASSERT_EQ(list["entries"].size(), 2u);
  const Json& newest = list["entries"][0];
  EXPECT_EQ(keys(newest), (std::vector<std::string>{"at_ms", "bytes", "chosen", "dir", "duration_s", "engine", "exists",
                                                    "id", "kind", "name", "sidecars"}));
  EXPECT_EQ(newest["kind"], "export_audio_m4a");
  EXPECT_EQ(newest["exists"], false);
  EXPECT_EQ(newest["bytes"], 2u) << "a deleted file shows its recorded size";
  EXPECT_EQ(newest["engine"], nullptr);
  EXPECT_EQ(newest["duration_s"], nullptr);
  const Json& older = list["entries"][1];
  EXPECT_EQ(older["exists"], true);
  EXPECT_EQ(older["bytes"], 3u) << "a present file shows its present size";
  EXPECT_EQ(older["engine"], "avfoundation");
  EXPECT_EQ(older["duration_s"], 12.5);
  EXPECT_EQ(older["chosen"], true);
  EXPECT_EQ(older["name"], "first.mp4");
  EXPECT_EQ(older["dir"], out.string());
  // The folder itself is allowed in the answer as "dir", so the search is for the folder followed
  // by a slash, which a file's full path would contain.
  EXPECT_EQ(call("export_list").value.get<std::string>().find(out.string() + "/"), std::string::npos)
      << "no full path in the answer";

  // The deleted file's reveal answers false; the present one true; an unknown id is refused.
  // With no file manager on the bus, the reveal opens the file's folder instead.
  testkit::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (f.home.home() / "no-bus").string());
  EXPECT_EQ(call("export_reveal", {{"id", newest["id"]}}).value, false);
  // Draining and pumping come first, so that an open still queued by the reveal would show up
  // before the list is checked for being empty.
  platform::desktop::drain();
  f.shell.pump();
  EXPECT_TRUE(f.shell.opened_uris().empty()) << "a file that is gone is not shown";
  auto shown = call("export_reveal", {{"id", older["id"]}});
  EXPECT_TRUE(shown.ok);
  EXPECT_EQ(shown.value, true);
  platform::desktop::drain();
  f.shell.pump();
  // The list has exactly one entry after two reveals, so the deleted file's reveal added nothing
  // in the meantime.
  EXPECT_EQ(f.shell.opened_uris(), std::vector<std::string>{"file://" + out.string()});
  // Neither a file manager nor anything to open the folder: the answer says so, never "shown".
  f.shell.set_open_uri_error("No application is registered as handling this file");
  auto unshown = call("export_reveal", {{"id", older["id"]}});
  EXPECT_FALSE(unshown.ok);
  EXPECT_EQ(unshown.value, "the file manager did not open: No application is registered as handling this file");
  f.shell.set_open_uri_error("");
  // The ids are an unknown one of 16 digits, an empty one, one of 1,048,576 characters, and a
  // listed id behind a space. The last shows that ids are compared exactly, without the trimming
  // that the mode word gets.
  for (const std::string& id : {std::string("0000000000000000"), std::string(""), std::string(1 << 20, 'a'),
                                " " + older["id"].get<std::string>()}) {
    auto refused = call("export_reveal", {{"id", id}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, exports::NOT_LISTED);
  }
}

TEST_F(Studio, AnInvalidOrMissingLedgerListsNothingAndTheNextRecordReplacesIt) {
  struct Row {
    const char* why;
    std::string text;  // empty: no file
  };
  const Row rows[] = {
      {"missing", ""},
      {"a record without kind",
       R"({"v":1,"entries":[{"id":"00000000000000aa","name":"n","path":"/p","dir":"/","bytes":1,"at_ms":2}]})"},
      {"not JSON", "\x89PNG"},
  };
  for (const auto& r : rows) {
    // Each row starts without a ledger folder, so the record written at the end of the previous
    // row cannot leak into this one.
    fs::remove_all(ledger_dir);
    if (!r.text.empty()) testkit::write_file(ledger_dir / "exports.json", r.text);
    EXPECT_EQ(parsed(call("export_list"))["entries"], Json::array()) << r.why;
    // The second row's text does contain this id, but one invalid record makes the whole ledger
    // count as empty, so the id is not listed.
    auto refused = call("export_reveal", {{"id", "00000000000000aa"}});
    EXPECT_EQ(refused.value, exports::NOT_LISTED) << r.why;
    // In the first row the folder is gone as well, so record has to create it. The named file need
    // not exist to be recorded.
    exports::record("studio_export", "/x/only.mp4", std::nullopt, std::nullopt, false);
    const Json list = parsed(call("export_list"));
    ASSERT_EQ(list["entries"].size(), 1u) << r.why;
    EXPECT_EQ(list["entries"][0]["name"], "only.mp4");
  }
}

TEST_F(Studio, OnlyTheStudioWindowsLocalPageMayCallTheseCommands) {
  for (const char* command : {"export_list", "export_reveal", "export_destination"}) {
    // One object carries the keys of the three commands, so that a missing argument is not what
    // gets a call refused.
    const Json args = {{"id", "x"}, {"mode", "auto"}, {"suggestedName", "x"}, {"ext", "mp4"}};
    EXPECT_FALSE(f.editor(command, args).ok) << command << " from the editor";
    EXPECT_FALSE(f.local("main", command, args).ok) << command << " from the main window";
    // The window label is right here and the page is not, which shows that the label alone does
    // not grant the command.
    EXPECT_FALSE(f.call("studio", "https://example.com/", command, args).ok) << command << " from a remote page";
  }
  EXPECT_TRUE(f.shell.panels().empty());
}

// An export gets the mode the umask gives a new file: placed under a free name, and replacing a
// file of another mode where the person confirmed that very path.
TEST_F(Studio, ExportsTakeTheModeTheUmaskGivesANewFile) {
  fs::create_directories(downloads);
  const auto write = [](const fs::path& part) -> core::Status {
    testkit::write_file(part, "an export");
    return {};
  };
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const fs::path old = downloads / fmt::format("confirmed-{:o}.mp4", mask);
    // The old file is then set to 0604, which neither mask produces (022 gives 0644 and 077 gives
    // 0600), so a mode carried over from it would fail the check.
    testkit::write_file(old, "the old file");
    ::chmod(old.c_str(), 0604);
    // The umask belongs to the whole process. It is put back right after the two writes and before
    // the ASSERTs, which could leave the test early.
    const mode_t was = ::umask(mask);
    auto placed = export_encode::write_via_part(
        {(downloads / fmt::format("new-{:o}.mp4", mask)).string(), false, false}, {}, write);
    auto replaced = export_encode::write_via_part({old.string(), true, true}, {}, write);
    ::umask(was);
    ASSERT_TRUE(placed) << placed.error();
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(testkit::read_file(*replaced), "an export");
    for (const std::string& p : {*placed, *replaced}) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      // Masking with 07777 drops the file type from st_mode and keeps the permission and special
      // bits, so a stray setuid bit would fail too.
      EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << p;
    }
  }
}

TEST(StudioWithoutData, TheListIsEmptyAndRevealRefuses) {
  testkit::ShellFixture f;
  // These are declared after the fixture, so the variables are unset once it is up, and before
  // exports::init, which must find no place for its data.
  testkit::ScopedEnv no_home("HOME", std::nullopt), no_data("XDG_DATA_HOME", std::nullopt);
  exports::init();
  auto list = f.local("studio", "export_list");
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.value, R"({"downloads":null,"entries":[],"last_dir":null,"ok":true})");
  auto reveal = f.local("studio", "export_reveal", {{"id", "0000000000000000"}});
  EXPECT_FALSE(reveal.ok);
  // With no place for a ledger the reveal gives a different refusal from the one for an id that is
  // not in the list.
  EXPECT_EQ(reveal.value, exports::NO_LEDGER);
  auto dest = f.local("studio", "export_destination", {{"mode", "auto"}, {"suggestedName", "x"}, {"ext", "mp4"}});
  EXPECT_FALSE(dest.ok);
  EXPECT_EQ(dest.value, exports::NO_DOWNLOADS);
}
