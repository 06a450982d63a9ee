// export_mux_video_edl, export_mux_video_audio and export_audio_m4a as the editor page calls
// them: through the grants and the dispatcher of the running application on the headless shell,
// on media the test makes in the cache's media folders. What lands in Downloads and in the
// export ledger, what a refusal leaves untouched, and the export tracker's count afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cache/cache.hpp"
#include "core/paths.hpp"
#include "export/export_encode.hpp"
#include "export/export_program.hpp"
#include "export/exports.hpp"
#include "export/fake_caption_pass.hpp"
#include "media/media_fixtures.hpp"
#include "runtime/export_tracker.hpp"
#include "shell/shell_fixture.hpp"

using namespace marlow;
using core::Json;
namespace fs = std::filesystem;
using media_test::make_media;

namespace {

// The members are initialised in the order they are declared, so f must stay first: downloads is
// computed from its home folder. The three media paths start empty and are filled by the
// constructor once the folders exist.
struct NativeCommands : ::testing::Test {
  testkit::ShellFixture f;
  fs::path downloads = f.home.home() / "Downloads";
  fs::path media;   // a media folder of the cache
  fs::path source;  // 2 s of picture and sound
  fs::path wav;     // 2 s of sound

  // Downloads must exist before a test lists it, since in_downloads throws on a missing folder.
  // The media goes into a folder under the cache root because the editor page is refused files
  // from elsewhere with "not a cached media file".
  NativeCommands() {
    exports::init();
    fs::create_directories(downloads);
    media = cache::cache_root_path(core::app_data_dir().value()) / "videos" / "k1";
    fs::create_directories(media);
    source = media_test::make_clip(media / "source.mp4", 2);
    wav = make_media(media / "mix.wav", {"-f", "lavfi", "-i", "sine=f=1000:d=2", "-c:a", "pcm_s16le"});
  }

  platform::PageAnswer editor(const std::string& command, Json args) { return f.editor(command, std::move(args)); }

  // The default clip list runs from 0.2 s to 1.2 s of the source, which is 1.0 s of picture or 25
  // frames at the 25 fps these tests count with. It has the plain list shape; a test may pass a
  // Program EDL object instead, since the command takes both in clipsJson.
  Json cut_args(const std::string& name,
                const std::string& clips = R"([{"sourceStart":0.2,"sourceEnd":1.2,"timelineStart":0}])") {
    return {{"sourceVideoPath", source.string()},
            {"clipsJson", clips},
            {"audioWavPath", wav.string()},
            {"outFilename", name}};
  }

  // Directory iteration has no fixed order, so the names are sorted to compare with a literal
  // list. The sort is by byte, which puts "Reel (1).mp4" before "Reel.mp4" because a space comes
  // before a dot.
  std::vector<std::string> in_downloads() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(downloads)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::size_t ledger_entries() const { return exports::read_at(exports::root().value()).entries.size(); }
};

// Counts the frames ffprobe really decodes instead of trusting the count in the container. A
// failed run or empty output gives -1, which can match no expected count, so an unreadable file
// fails the comparison instead of throwing in stol. The "file:" prefix keeps ffprobe from reading
// an odd file name as an option or a protocol.
long frames_of(const fs::path& file) {
  const auto r = testkit::run_ffprobe({"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                       "stream=nb_read_frames", "-of", "default=nw=1:nk=1", "file:" + file.string()});
  return r.exit_code == 0 && !r.out.empty() ? std::stol(r.out) : -1;
}

TEST_F(NativeCommands, ACutLandsInDownloadsUnderAFreeNameAndIsRecorded) {
  // A Program EDL whose clips name the cached source only by its media id.
  const std::string program =
      R"({"v":2,"timebase":{"fps":25,"unit":"ms"},"clips":[{"id":"a","source":{"mediaId":"m1"},"srcIn":0,"srcOut":800,"t0":0},)"
      R"({"id":"b","source":{"mediaId":"m1"},"srcIn":1200,"srcOut":1600,"t0":800}]})";
  // The clips take 0 to 800 ms and 1200 to 1600 ms of the source and lie end to end: 800 + 400 =
  // 1200 ms. At 25 fps that is 20 + 10 = 30 frames, and the ledger must show 1.2 s.
  const auto first = editor("export_mux_video_edl", cut_args("Talk", program));
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value, (downloads / "Talk.mp4").string());
  EXPECT_EQ(frames_of(downloads / "Talk.mp4"), 30);
  // The tracker must be back at zero as soon as the command has answered; a count left above zero
  // would make the application believe an export is still going.
  EXPECT_EQ(export_tracker::RUNNING.load(), 0u);

  const auto ledger = exports::read_at(exports::root().value());
  ASSERT_EQ(ledger.entries.size(), 1u);
  const auto& entry = ledger.entries.back();
  EXPECT_EQ(entry.kind, "export_mux_video_edl");
  EXPECT_EQ(entry.engine, "avfoundation");
  ASSERT_TRUE(entry.duration_s);
  EXPECT_NEAR(*entry.duration_s, 1.2, 1e-9);
  // No destination token was passed, so the entry must not be marked as a place the person chose.
  EXPECT_FALSE(entry.chosen);
  EXPECT_EQ(entry.bytes, fs::file_size(downloads / "Talk.mp4"));

  // The same name again: the older file stays, the new one takes the next number.
  const auto again = editor("export_mux_video_edl", cut_args("Talk.mp4"));
  ASSERT_TRUE(again.ok) << again.value.dump();
  // "Talk.mp4" and "Talk" ask for the same file: the extension is not doubled, and the number goes
  // in front of it.
  EXPECT_EQ(again.value, (downloads / "Talk (1).mp4").string());
  EXPECT_EQ(frames_of(downloads / "Talk.mp4"), 30);
  // The two frame counts tell the files apart: 30 is the earlier program, 25 is the default 1.0 s
  // cut. Had the second export overwritten the first, the check above would see 25.
  EXPECT_EQ(frames_of(downloads / "Talk (1).mp4"), 25);

  // Names from the page that are no plain names still land in Downloads as one plain file.
  for (const auto& [asked, landed] : std::vector<std::pair<std::string, std::string>>{
           {"../../etc/x", "x.mp4"}, {"two\nlines", "twolines.mp4"}, {"-rf", "-rf.mp4"}, {"", "Fenwick_Export.mp4"}}) {
    // Folder parts are dropped, a line break is removed, a leading dash stays and an empty name
    // gets the default. The four results differ from each other and from the Talk files, so none
    // of them takes a number.
    const auto a = editor("export_mux_video_edl", cut_args(asked));
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value, (downloads / landed).string()) << asked;
  }
  // Two Talk exports and the four odd names make six entries.
  EXPECT_EQ(ledger_entries(), 6u);
  EXPECT_EQ(export_tracker::RUNNING.load(), 0u);
}

TEST_F(NativeCommands, PictureWithWavAndM4aAnswerTheirPaths) {
  // The project id is deliberately malformed. The export must still succeed, with the upload
  // fields present but null, instead of failing over an upload that cannot be prepared.
  const auto joined = editor("export_mux_video_audio", {{"videoPath", source.string()},
                                                        {"audioWavPath", wav.string()},
                                                        {"outFilename", "Joined"},
                                                        {"uploadTokenProjectId", "not a project!"}});
  ASSERT_TRUE(joined.ok) << joined.value.dump();
  ASSERT_TRUE(joined.value.is_object()) << joined.value.dump();
  EXPECT_EQ(joined.value["path"], (downloads / "Joined.mp4").string());
  // The keys themselves are part of the answer, so a missing key fails as well as one with a
  // value; contains comes first so that an absent key is never read.
  for (const char* key : {"upload_token", "upload_bytes", "upload_content_type", "upload_duration_ms"})
    EXPECT_TRUE(joined.value.contains(key) && joined.value[key].is_null()) << key;
  // The whole 2 s picture is kept: 2 × 25 = 50 frames.
  EXPECT_EQ(frames_of(downloads / "Joined.mp4"), 50);

  const auto m4a = editor("export_audio_m4a", {{"wavPath", wav.string()}, {"outFilename", "Song"}});
  ASSERT_TRUE(m4a.ok) << m4a.value.dump();
  // This command answers the bare path as a string, while the one above answers an object with a
  // path in it; mix_routes::path_of accepts both forms for that reason.
  EXPECT_EQ(m4a.value, (downloads / "Song.m4a").string());
  const auto ledger = exports::read_at(exports::root().value());
  ASSERT_EQ(ledger.entries.size(), 2u);
  EXPECT_EQ(ledger.entries[0].kind, "export_mux_video_audio");
  // Joining a picture with a WAV records no length, unlike a cut, so readers of the ledger must
  // allow for an empty duration.
  EXPECT_FALSE(ledger.entries[0].duration_s);
  EXPECT_EQ(ledger.entries[1].kind, "export_audio_m4a");
  EXPECT_EQ(ledger.entries[1].engine, "avfoundation");
  EXPECT_EQ(export_tracker::RUNNING.load(), 0u);
}

// All rows share one destination token, and nothing is checked in Downloads or the ledger until
// the loop is over. The same token is then spent by a successful export, which proves that the
// refusals did not use it up.
TEST_F(NativeCommands, ARefusalBeforeTheRenderLeavesDownloadsTheLedgerAndTheTokenAsTheyWere) {
  const fs::path outside = media_test::make_clip(f.home.home() / "outside.mp4", 1);
  fs::create_symlink(outside, media / "link-out.mp4");
  fs::create_symlink("/dev/zero", media / "device.mp4");
  ::mkfifo((media / "fifo.mp4").c_str(), 0600);
  fs::create_directories(media / "folder.mp4");
  // A device node inside the cache itself, where the process may make one (as root).
  const bool device = ::mknod((media / "null.mp4").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  const fs::path chosen = f.home.home() / "Movies" / "Chosen.mp4";
  fs::create_directories(chosen.parent_path());
  const std::string token = exports::mint(chosen, false);

  // Takes the arguments by value, so each row gets its own copy with one key replaced and the
  // token added. Calls can be nested to change two keys. Rows that set outFilename to the "x" it
  // already has do so just to gain the token.
  auto with = [&](Json args, const char* key, Json value) {
    args[key] = std::move(value);
    args["destinationToken"] = token;
    return args;
  };
  const std::string list = R"([{"sourceStart":0,"sourceEnd":1,"timelineStart":0}])";
  // These brackets are never closed, so the text is both too deep and incomplete. The parser has
  // to answer with an error instead of exhausting the stack by recursion.
  const std::string deep(100000, '[');
  struct Row {
    const char* why;
    std::string command;
    Json args;
    std::string error;  // the answer begins with it
  };
  // The messages show which check refused. Links are judged by where they lead, so one that leaves
  // the cache, like a missing file, fails as "not a cached media file". A FIFO or a folder really
  // inside the cache passes that check and is stopped by the next one, which wants a regular file
  // before anything tries to read it. In "only black" the clip covers -10 s to -9 s, wholly before
  // the timeline starts, so no picture is left.
  std::vector<Row> rows = {
      {"a system file", "export_mux_video_edl", with(cut_args("x"), "sourceVideoPath", "/etc/hosts"),
       "not a cached media file"},
      {"a link out of the cache", "export_mux_video_edl",
       with(cut_args("x"), "sourceVideoPath", (media / "link-out.mp4").string()), "not a cached media file"},
      {"a link to a device", "export_mux_video_edl",
       with(cut_args("x"), "sourceVideoPath", (media / "device.mp4").string()), "not a cached media file"},
      {"a FIFO in the cache", "export_mux_video_edl",
       with(cut_args("x"), "sourceVideoPath", (media / "fifo.mp4").string()), "source video is not a regular file"},
      {"a folder in the cache", "export_mux_video_edl",
       with(cut_args("x"), "sourceVideoPath", (media / "folder.mp4").string()), "source video is not a regular file"},
      {"a missing file in the cache", "export_mux_video_edl",
       with(cut_args("x"), "sourceVideoPath", (media / "gone.mp4").string()), "not a cached media file"},
      {"a WAV outside the cache", "export_mux_video_edl", with(cut_args("x"), "audioWavPath", "/etc/hosts"),
       "not a cached media file"},
      {"a full mix without its WAV", "export_mux_video_edl",
       with(with(cut_args("x"), "audioWavPath", ""), "audioIsFullMix", true),
       std::string(export_encode::FULL_MIX_WITHOUT_WAV)},
      {"no clips", "export_mux_video_edl", with(cut_args("x"), "clipsJson", "[]"), "no clips to export"},
      {"neither shape", "export_mux_video_edl", with(cut_args("x"), "clipsJson", "{}"), "bad clips_json: data did not"},
      {"nested 100,000 deep", "export_mux_video_edl", with(cut_args("x"), "clipsJson", deep), "bad clips_json: "},
      {"not JSON", "export_mux_video_edl", with(cut_args("x"), "clipsJson", "[{"), "bad clips_json: "},
      {"two files", "export_mux_video_edl",
       with(cut_args("x"), "clipsJson",
            R"({"v":2,"clips":[{"id":"a","source":{"localPath":"/a.mp4"},"srcIn":0,"srcOut":1000,"t0":0},)"
            R"({"id":"b","source":{"localPath":"/b.mp4"},"srcIn":0,"srcOut":1000,"t0":1000}]})"),
       "multi-source timeline"},
      {"only black", "export_mux_video_edl",
       with(cut_args("x"), "clipsJson", R"([{"sourceStart":0,"sourceEnd":1,"timelineStart":-10}])"),
       "no clips to export"},
      {"a picture outside the cache", "export_mux_video_audio",
       with({{"videoPath", "/etc/hosts"}, {"audioWavPath", wav.string()}, {"outFilename", "x"}}, "outFilename", "x"),
       "not a cached media file"},
      {"a WAV that is a FIFO", "export_mux_video_audio",
       with({{"videoPath", source.string()}, {"audioWavPath", (media / "fifo.mp4").string()}, {"outFilename", "x"}},
            "outFilename", "x"),
       "mixed-audio file is not a regular file"},
      {"an M4A of a folder", "export_audio_m4a",
       with({{"wavPath", (media / "folder.mp4").string()}, {"outFilename", "x"}}, "outFilename", "x"),
       "audio file is not a regular file"},
      {"an M4A of a system file", "export_audio_m4a",
       with({{"wavPath", "/etc/passwd"}, {"outFilename", "x"}}, "outFilename", "x"), "not a cached media file"},
  };
  // Making a device node usually needs root, so these two rows join the table only when mknod
  // succeeded; otherwise the path would be missing and give another error.
  if (device) {
    rows.push_back({"a device in the cache", "export_mux_video_edl",
                    with(cut_args("x"), "sourceVideoPath", (media / "null.mp4").string()),
                    "source video is not a regular file"});
    rows.push_back({"a WAV that is a device", "export_mux_video_edl",
                    with(cut_args("x"), "audioWavPath", (media / "null.mp4").string()),
                    "mixed-audio file is not a regular file"});
  }
  // Taken after the mint, so the count includes the shared token; an equal count after the loop
  // means no refusal redeemed it.
  const std::size_t tokens = exports::outstanding();
  for (const auto& row : rows) {
    const auto a = editor(row.command, row.args);
    ASSERT_FALSE(a.ok) << row.why;
    ASSERT_TRUE(a.value.is_string()) << row.why;
    // rfind with position 0 looks only at the start of the string, so this is a prefix test.
    // Messages may go on with parser or reader details that the table does not fix.
    EXPECT_EQ(a.value.get<std::string>().rfind(row.error, 0), 0u) << row.why << ": " << a.value.dump();
    EXPECT_EQ(export_tracker::RUNNING.load(), 0u) << row.why;
  }
  EXPECT_TRUE(in_downloads().empty());
  EXPECT_EQ(ledger_entries(), 0u);
  EXPECT_EQ(exports::outstanding(), tokens);
  EXPECT_FALSE(fs::exists(chosen));

  // The editor's origin is held to the cache in every window; the program's own Studio page may
  // name the person's files, and the token, still good, is redeemed once.
  Json from_studio = cut_args("x");
  from_studio["sourceVideoPath"] = outside.string();
  from_studio["destinationToken"] = token;
  // The window label is "studio", but the page comes from the web origin. It must be refused like
  // the editor, which shows that the label alone grants no access to files outside the cache.
  const auto remote =
      f.call("studio", std::string(build_options::WEB_TARGET) + "/studio", "export_mux_video_edl", from_studio);
  ASSERT_FALSE(remote.ok);
  EXPECT_EQ(remote.value, "not a cached media file");
  EXPECT_FALSE(fs::exists(chosen));
  const std::string studio_page = "marlow://localhost/studio.html";
  // The arguments are the same as in the refused call, token included, so this success depends on
  // the page's origin and on the token having survived that refusal.
  const auto ok = f.call("studio", studio_page, "export_mux_video_edl", from_studio);
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(ok.value, chosen.string());
  // The cut asks for 0.2 s to 1.2 s of a file that is 1 s long. The last 0.2 s lie past its end,
  // yet the export keeps the full planned length of 25 frames.
  EXPECT_EQ(frames_of(chosen), 25);
  EXPECT_TRUE(exports::read_at(exports::root().value()).entries.back().chosen);
  const auto twice = f.call("studio", studio_page, "export_mux_video_edl", from_studio);
  ASSERT_FALSE(twice.ok);
  EXPECT_EQ(twice.value, exports::TOKEN_GONE);
  EXPECT_EQ(export_tracker::RUNNING.load(), 0u);
}

TEST_F(NativeCommands, FilesThatAreNoUsableMediaAreRefusedAndAnOlderFileOutlivesTheFailure) {
  // A playlist saved as .mp4 naming a FIFO: were the entry opened, the read would never end.
  ::mkfifo((media / "entry.ts").c_str(), 0600);
  testkit::write_file(media / "playlist.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" +
                                                  (media / "entry.ts").string() + "\n#EXT-X-ENDLIST\n");
  // Kept for the last check of this test, which compares the source byte for byte after an export
  // was aimed at it.
  const std::string whole = testkit::read_file(source);
  // moov written last: the first half holds no index.
  const fs::path slow =
      make_media(media / "slow.mp4", {"-f", "lavfi", "-i", "testsrc=s=64x48:r=25:d=2", "-c:v", "libx264"});
  const std::string slow_bytes = testkit::read_file(slow);
  testkit::write_file(media / "truncated.mp4", slow_bytes.substr(0, slow_bytes.size() / 2));
  const fs::path voice = make_media(media / "voice.mp4", {"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac"});
  testkit::write_file(media / "empty.wav", "");

  // A confirmed destination already holding an older export.
  const fs::path chosen = f.home.home() / "Movies" / "Older.mp4";
  fs::create_directories(chosen.parent_path());
  testkit::write_file(chosen, "the older export");

  // Every path here is a regular file inside the cache, so the rows get past the checks of place
  // and file type and fail on what the file contains.
  struct Row {
    const char* why;
    std::string source;
    std::string wav;
    std::string error;
  };
  // slow.mp4 serves twice: its first half is the truncated file, and whole it is a readable video
  // without sound, which as a WAV gets the message about a missing audio track and not the one
  // about an unreadable file.
  const std::vector<Row> rows = {
      {"a playlist named .mp4", (media / "playlist.mp4").string(), wav.string(), "source video cannot be read: "},
      {"a truncated MP4", (media / "truncated.mp4").string(), wav.string(), "source video cannot be read: "},
      {"an audio-only video", voice.string(), wav.string(), "source video has no video track"},
      {"an empty WAV", source.string(), (media / "empty.wav").string(), "mixed-audio file cannot be read: "},
      {"a WAV that is a video without sound", slow.string(), slow.string(), "mixed audio file has no audio track"},
  };
  for (const auto& row : rows) {
    Json args = cut_args("x");
    args["sourceVideoPath"] = row.source;
    args["audioWavPath"] = row.wav;
    // Each row mints its own token, so it does not depend on whether the refusal before it spent
    // one.
    args["destinationToken"] = exports::mint(chosen, true);
    const auto a = editor("export_mux_video_edl", args);
    ASSERT_FALSE(a.ok) << row.why;
    EXPECT_EQ(a.value.get<std::string>().rfind(row.error, 0), 0u) << row.why << ": " << a.value.dump();
    EXPECT_EQ(testkit::read_file(chosen), "the older export") << row.why;
    EXPECT_EQ(export_tracker::RUNNING.load(), 0u) << row.why;
  }
  // The folder may hold nothing but the older export: a partial or temporary file left beside it
  // by a failed run would show up here.
  for (const auto& e : fs::directory_iterator(chosen.parent_path())) EXPECT_EQ(e.path(), chosen);
  EXPECT_EQ(ledger_entries(), 0u);
  EXPECT_TRUE(in_downloads().empty());

  // Times past any real program: an infinite end reads as zero, a huge one is no plan to render.
  for (const char* clips : {R"([{"sourceStart":0,"sourceEnd":1e400,"timelineStart":0}])",
                            R"([{"sourceStart":0,"sourceEnd":1e15,"timelineStart":0}])",
                            R"([{"sourceStart":-1e300,"sourceEnd":1,"timelineStart":0}])"}) {
    // Clip lists handle 1e400 differently from sequence plans, which refuse it as a number out of
    // range. Here the first row shrinks to a clip from 0 to 0, and all three end in the same
    // answer that there is no picture.
    const auto a = editor("export_mux_video_edl", cut_args("x", clips));
    ASSERT_FALSE(a.ok) << clips;
    EXPECT_EQ(a.value, export_encode::NO_PICTURE) << clips;
    EXPECT_EQ(export_tracker::RUNNING.load(), 0u);
  }
  EXPECT_TRUE(in_downloads().empty());

  // The output may not be the source itself, even by a confirmed token.
  Json self = cut_args("x");
  // The token names the very file that cut_args passes as sourceVideoPath, so writing the output
  // would destroy the input while it is being read.
  self["destinationToken"] = exports::mint(source, true);
  const auto refused = editor("export_mux_video_edl", self);
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.value.get<std::string>().find("its own input"), std::string::npos) << refused.value.dump();
  EXPECT_EQ(testkit::read_file(source), whole);
}

}  // namespace

namespace {

// Sets an environment variable for one test and puts the old value back.
struct EnvFor {
  std::string name;
  // Empty means the variable was not set at all, which is kept apart from set to an empty string,
  // so the destructor knows whether to set or unset it.
  std::optional<std::string> old;
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be valid afterwards. The body uses the member name, since the parameter n has been
  // moved from.
  EnvFor(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvFor() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// Builds a plan with one segment, the first second of the picture. The path goes through Json so
// that quotes and backslashes are escaped. The extra text is pasted in after "duration":1, so it
// must begin with its own comma, as in ,"captions":[...].
std::string sequence_plan(const fs::path& picture, const std::string& extra = "") {
  return R"({"segments":[{"path":)" + Json(picture.string()).dump() +
         R"(,"srcIn":0,"srcOut":1,"at":0,"length":1,"layer":0}],"duration":1)" + extra + "}";
}

// The caption pass is replaced by a shell script that reads its mode from export_timeline.mjs.
// Rewriting that one word changes the behaviour of the next export without touching the
// environment again.
TEST_F(NativeCommands, SequencesAreRecordedWithTheEngineThatDrewThem) {
  const fs::path resources = f.home.home() / "res";
  fs::create_directories(resources / "sidecar");
  std::ofstream(resources / "sidecar" / "export_timeline.mjs") << "ok";
  const fs::path node = f.home.home() / "fake-node";
  std::ofstream(node) << fake_caption_pass::NODE;
  // The script is started as a program, so it needs the execute bit. The unnamed stream above has
  // already closed the file by then, which matters because Linux refuses to run a file still open
  // for writing.
  fs::permissions(node, fs::perms::owner_all);
  EnvFor res("TRIMHALL_RES_DIR", resources.string());
  EnvFor node_bin("TRIMHALL_NODE_BIN", node.string());

  // With neither captions nor a look, the plan needs no caption pass, and the ledger names the
  // plain engine.
  const auto plain =
      editor("export_mux_sequence",
             {{"planJson", sequence_plan(source)}, {"audioWavPath", wav.string()}, {"outFilename", "Reel"}});
  ASSERT_TRUE(plain.ok) << plain.value.dump();
  EXPECT_EQ(plain.value, (downloads / "Reel.mp4").string());
  EXPECT_EQ(frames_of(downloads / "Reel.mp4"), 25);

  // One caption is enough to send the export through the pass. In "ok" mode the script copies the
  // picture named in the document it was handed to its output, so the result is a real file.
  const std::string captions = R"(,"captions":[{"t0_s":0,"words":[{"text":"hi","rel_s":0,"end_s":0.5}]}])";
  const auto captioned =
      editor("export_mux_sequence",
             {{"planJson", sequence_plan(source, captions)}, {"audioWavPath", wav.string()}, {"outFilename", "Reel"}});
  ASSERT_TRUE(captioned.ok) << captioned.value.dump();
  EXPECT_EQ(captioned.value, (downloads / "Reel (1).mp4").string());

  const auto ledger = exports::read_at(exports::root().value());
  ASSERT_EQ(ledger.entries.size(), 2u);
  EXPECT_EQ(ledger.entries[0].kind, "export_mux_sequence");
  EXPECT_EQ(ledger.entries[0].engine, "avfoundation");
  ASSERT_TRUE(ledger.entries[0].duration_s);
  EXPECT_NEAR(*ledger.entries[0].duration_s, 1, 1e-9);
  EXPECT_EQ(ledger.entries[1].engine, "avfoundation+caption-pass");

  // A pass that refuses leaves nothing in Downloads and no entry.
  std::ofstream(resources / "sidecar" / "export_timeline.mjs") << "false";
  // A look without captions also calls for the pass, which now writes its output but reports ok as
  // false. The report decides, not the presence of a file.
  const auto refused = editor("export_mux_sequence", {{"planJson", sequence_plan(source, R"(,"look":{"grade":1})")},
                                                      {"audioWavPath", wav.string()},
                                                      {"outFilename", "Failed"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "the caption pass failed: line 2 | line 3 | line 4 | line 5");
  EXPECT_EQ(in_downloads(), (std::vector<std::string>{"Reel (1).mp4", "Reel.mp4"}));
  EXPECT_EQ(ledger_entries(), 2u);
  EXPECT_EQ(export_tracker::RUNNING.load(), 0u);
}

TEST_F(NativeCommands, SequencePlansAreCheckedBeforeAnyRender) {
  const fs::path outside = media_test::make_clip(f.home.home() / "outside.mp4", 1);
  fs::create_symlink(outside, media / "link-out.mp4");
  fs::create_directories(media / "sub");
  // The link leads to the home folder, so dir-link/outside.mp4 looks like a path in the cache
  // while the file is outside it. This needs the whole path resolved, not just its last part.
  fs::create_directory_symlink(f.home.home(), media / "dir-link");
  const std::string token = exports::mint(f.home.home() / "Chosen.mp4", false);
  struct Row {
    const char* why;
    std::string plan;
    std::string wav;
    std::string error;
  };
  // The brackets are balanced here, so the text is well-formed JSON and the depth itself is the
  // reason for the refusal.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The rows go from the text of the plan, through its contents, to the files it names. Insets,
  // segments and the WAV are each held to the cache, and a link is judged by its target.
  const std::vector<Row> rows = {
      {"not JSON", "{", wav.string(), "bad sequence plan: "},
      {"a number beyond range", R"({"segments":[],"duration":1e400})", wav.string(),
       "bad sequence plan: `duration`: number out of range"},
      {"deep nesting", sequence_plan(source, R"(,"look":)" + deep), wav.string(), "bad sequence plan: "},
      {"a key twice", R"({"segments":[],"segments":[],"duration":1})", wav.string(),
       "bad sequence plan: duplicate field `segments`"},
      {"the check", R"({"segments":[],"duration":1})", wav.string(), "the sequence has no picture to export"},
      {"an inset without a file", sequence_plan(source, R"(,"insets":[{"at":0}])"), wav.string(),
       "an inset has no clip file"},
      {"an inset outside the cache",
       sequence_plan(source, R"(,"insets":[{"path":)" + Json(outside.string()).dump() + "}]"), wav.string(),
       "not a cached media file"},
      {"a picture linked out of the cache", sequence_plan(media / "link-out.mp4"), wav.string(),
       "not a cached media file"},
      {"a picture behind a folder link", sequence_plan(media / "dir-link" / "outside.mp4"), wav.string(),
       "not a cached media file"},
      {"a WAV outside the cache", sequence_plan(source), outside.string(), "not a cached media file"},
  };
  for (const Row& row : rows) {
    const auto a = editor(
        "export_mux_sequence",
        {{"planJson", row.plan}, {"audioWavPath", row.wav}, {"outFilename", "Seq"}, {"destinationToken", token}});
    ASSERT_FALSE(a.ok) << row.why;
    ASSERT_TRUE(a.value.is_string()) << row.why;
    EXPECT_EQ(a.value.get<std::string>().rfind(row.error, 0), 0u) << row.why << ": " << a.value.dump();
  }
  EXPECT_TRUE(in_downloads().empty());
  EXPECT_EQ(ledger_entries(), 0u);
  EXPECT_EQ(export_tracker::RUNNING.load(), 0u);
  // The token was never redeemed by a refusal.
  EXPECT_TRUE(exports::take(token));
}

// The program's own problems are read first, one whole line each, before the refusal they lead
// to, and nothing else lands between them.
TEST_F(NativeCommands, ValidationProblemsArePrintedFirstOneToALine) {
  // Two clips on two files (refused as multi-source) that also overlap, one with a line break in
  // its id.
  const std::string program =
      R"({"v":2,"timebase":{"fps":25,"unit":"ms"},"clips":[)"
      R"({"id":"a","source":{"localPath":)" +
      Json(source.string()).dump() +
      R"(},"srcIn":0,"srcOut":1000,"t0":0},)"
      R"({"id":"b\nforged line","source":{"localPath":"/elsewhere/b.mp4"},"srcIn":0,"srcOut":1000,"t0":500}]})";
  // Nothing that can leave the test early may stand between this and GetCapturedStderr, or the
  // capture would stay on; the assertions therefore wait until the text has been collected.
  testing::internal::CaptureStderr();
  const auto a = editor("export_mux_video_edl",
                        {{"sourceVideoPath", source.string()}, {"clipsJson", program}, {"outFilename", "Two"}});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(a.ok);
  // Clip a covers 0 to 1000 ms and clip b 500 to 1500 ms, so they overlap by 500 ms. The overlap
  // is merely printed; the answer is the refusal over two source files.
  EXPECT_EQ(a.value, std::string(export_encode::MULTI_SOURCE_TEXT));
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string prefix = "[export_mux_video_edl] program edl: ";
  // Holds the line numbers of the printed problems in rising order. The assertion that it is not
  // empty has to come before the loops, because at.back() is used below.
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with(prefix)) at.push_back(i);
  ASSERT_FALSE(at.empty()) << "the overlap was never printed:\n" << err;
  // Neighbouring problems must sit on neighbouring lines: positions 3, 4, 5 pass, while 3, 5 means
  // something was printed in between.
  for (std::size_t i = 1; i < at.size(); ++i)
    EXPECT_EQ(at[i], at[i - 1] + 1) << "another line came between the problems:\n" << err;
  bool overlap = false;
  for (const auto i : at) overlap = overlap || lines[i].find("overlap") != std::string::npos;
  EXPECT_TRUE(overlap) << err;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The \n in the clip's id is a JSON escape that parses into a real line break. Printed as it
    // is, it would start a new line with text taken from the program, which could pass for a
    // message of its own.
    EXPECT_FALSE(lines[i].starts_with("forged line")) << "a problem's text broke its line:\n" << err;
    if (lines[i].find("multi-source") != std::string::npos) {
      // Compared with the last problem, not the first, so a refusal printed among the problems
      // fails too.
      EXPECT_GT(i, at.back()) << "the refusal came first:\n" << err;
    }
  }
}

}  // namespace
