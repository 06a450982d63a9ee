// The per-media store through the page's commands: the id check before the gate, the gate,
// the stamp, the newer-schema refusal, bounded and link-proof reads, and writes that leave the
// old document or the new one whole, also under many writers or a killed one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "account/crash_reports.hpp"
#include "core/caller.hpp"
#include "core/wall_clock.hpp"
#include "documents/editor_captions.hpp"
#include "documents/editor_markers.hpp"
#include "documents_support.hpp"

namespace marlow {
namespace {

using namespace documents_test;
namespace fs = std::filesystem;

// One document kind under test. The kind's text is also the middle of its command names, the
// prefix of its refusals and the value of the document's own kind member, so the tests build every
// expected message from it.
struct KindCase {
  const char* kind;  // "markers", "captions"
  // Held by reference, so the kind has to outlive the case.
  const documents::Kind& store;
  // Builds a new valid document on each call, so a test can edit one without changing the next.
  std::function<Json()> doc;
  std::size_t max_bytes;
};

// The order matters to the killed-writer test, which takes captions by its index, 1. Each document
// holds a single entry: a marker at 1000 ms, or a word from 0 to 10 ms.
std::vector<KindCase> kinds() {
  return {{"markers", editor_markers::kind(), [] { return markers_doc(Json::array({marker("m1", 1000)})); },
           editor_markers::MAX_BYTES},
          {"captions", editor_captions::kind(), [] { return captions_doc(Json::array({word("w1", 0, 10)})); },
           editor_captions::MAX_BYTES}};
}

// Arguments for a get or a put on the shared project and media. A null doc leaves the member out
// altogether, which is how the gets are asked; an empty array or object is still sent, as the
// refusal tests need.
Json ids(Json doc = nullptr) {
  Json args = {{"projectId", PROJECT}, {"mediaId", MEDIA}};
  if (!doc.is_null()) args["doc"] = std::move(doc);
  return args;
}

// For markers this gives editor_markers_get, and the put below it editor_markers_put.
std::string get_name(const KindCase& k) { return std::string("editor_") + k.kind + "_get"; }
std::string put_name(const KindCase& k) { return std::string("editor_") + k.kind + "_put"; }

// Works from the data folder of the moment, so it is called only while a Page or ScopedHome is
// alive; the same call under another Page names another file.
fs::path stored_path(const KindCase& k) { return documents::doc_path(k.store, Page::data(), PROJECT, MEDIA); }

// The stored document padded with trailing blanks to exactly `size` bytes (still JSON).
void write_padded(const fs::path& path, const Json& doc, std::size_t size) {
  std::string bytes = doc.dump();
  // Resizing a longer text would cut the JSON short instead of padding it, and the size tests
  // would then pass or fail for the wrong reason.
  ASSERT_LE(bytes.size(), size);
  bytes.resize(size, ' ');
  fs::create_directories(path.parent_path());
  testkit::write_file(path, bytes);
}

TEST(DocumentStore, AGetBeforeAnyPutIsNullAndAPutIsReadBackStamped) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.kind);
    Page page;
    // A document that was never saved is a successful answer of null, not a refusal, so a page can
    // tell nothing saved from a failed read.
    auto none = page.call(get_name(k), ids());
    ASSERT_TRUE(none.ok) << none.value;
    EXPECT_TRUE(none.value.is_null());

    Json doc = k.doc();
    doc["updated_at_ms"] = 99'999'999'999'999ULL;  // the caller's stamp, in the future, is replaced
    // The clock is read on both sides of the put, so the stamp can be bounded without knowing its
    // exact value.
    const auto before = core::now_ms();
    auto put = page.call(put_name(k), ids(doc));
    ASSERT_TRUE(put.ok) << put.value;
    const auto stamp = put.value["updated_at_ms"].get<std::uint64_t>();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, core::now_ms());
    auto got = page.call(get_name(k), ids());
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.value["updated_at_ms"], stamp);
    // With the stamp from the answer put in, the check yields the very text the store should have
    // written, so the file is compared byte for byte and not just by its members.
    doc["updated_at_ms"] = stamp;
    EXPECT_EQ(testkit::read_file(stored_path(k)), *k.store.check(doc, PROJECT, MEDIA))
        << "the file holds the checked bytes";
    struct stat st {};
    ASSERT_EQ(::stat(stored_path(k).c_str(), &st), 0);
  }
}

TEST(DocumentStore, IdsAreCheckedBeforeTheCaller) {
  // A path separator, a parent folder, a newline, one character too many at 65, nothing at all, a
  // dot, a space and a non-ASCII letter: each must be refused both as project and as media id.
  const std::string bad[] = {"a/b", "..", "a\nb", std::string(65, 'a'), "", "a.b", "a b", "\xc3\xa9"};
  for (const auto& k : kinds()) {
    Page page;
    for (const auto& id : bad) {
      SCOPED_TRACE(std::string(k.kind) + " " + id);
      for (const auto& name : {get_name(k), put_name(k)}) {
        // This caller has the wrong window and the wrong origin as well. Getting the id message
        // and not the gate's shows that the ids are looked at first.
        auto project_bad = page.call(name, {{"projectId", id}, {"mediaId", MEDIA}, {"doc", k.doc()}},
                                     core::Caller{"trimhall", "https://elsewhere.example/"});
        EXPECT_FALSE(project_bad.ok);
        EXPECT_EQ(project_bad.value, std::string(k.kind) + ": invalid project or media id");
        auto media_bad = page.call(name, {{"projectId", PROJECT}, {"mediaId", id}, {"doc", k.doc()}});
        EXPECT_EQ(media_bad.value, std::string(k.kind) + ": invalid project or media id");
      }
    }
    // A dash is allowed, even leading or alone, so ids that look like command options are still
    // plain names.
    auto dash = page.call(get_name(k), {{"projectId", "-"}, {"mediaId", "-rf"}});
    EXPECT_TRUE(dash.ok) << dash.value;
    // The get just above succeeded on a project with no folder, so this also shows that a read
    // creates none.
    EXPECT_FALSE(fs::exists(Page::data() / "projects")) << "nothing is made by refused calls or reads";
  }
}

TEST(DocumentStore, OnlyTheMainWindowOnTheBuildsOwnOriginIsLetIn) {
  const std::string target = crash_reports::stamped_target();
  ASSERT_FALSE(target.empty()) << "the tests run from a stamped tree";
  const std::string http = "http" + target.substr(target.find(':'));
  // Each row is wrong in one respect: another window on the right origin, a foreign origin, the
  // wrong scheme, no page address, and a label that differs only in its capital letter.
  const core::Caller refused[] = {
      {"trimhall", target + "/editor"}, {"main", "https://elsewhere.example/editor"},
      {"main", http + "/editor"},       {"main", ""},
      {"Main", target + "/editor"},
  };
  for (const auto& k : kinds()) {
    Page page;
    for (const auto& caller : refused) {
      SCOPED_TRACE(std::string(k.kind) + " " + caller.label + " " + caller.page_url);
      for (const auto& name : {get_name(k), put_name(k)}) {
        // The ids and the document are valid here, so the gate is the only thing left that can
        // refuse the call.
        auto answer = page.call(name, ids(k.doc()), caller);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, std::string(k.kind) + ": only the main window, on this build's own origin");
      }
    }
    // A refused put must stop before it touches the disk, not merely answer with an error.
    EXPECT_FALSE(fs::exists(stored_path(k)));
  }
  // The default port written out is the same origin; plain http is not.
  EXPECT_TRUE(core::page_allowed("main", "https://editor.example:443/x", "https://editor.example"));
  EXPECT_FALSE(core::page_allowed("main", "http://editor.example/x", "https://editor.example"));
}

TEST(DocumentStore, AStoredNewerSchemaIsNeverReplaced) {
  struct Row {
    Json schema;
    bool newer;
  } rows[] = {{2, true}, {7, true}, {1, false}, {0, false}, {-1, false}, {1.5, false}, {"2", false}, {2.0, false}};
  for (const auto& k : kinds()) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(k.kind) + " " + row.schema.dump());
      Page page;
      Json stored = k.doc();
      stored["schema"] = row.schema;
      // No put has run on this Page, so the folders have to be made by hand before the file can be
      // planted.
      fs::create_directories(stored_path(k).parent_path());
      testkit::write_file(stored_path(k), stored.dump());
      // Invalid on its own as well: the newer version is still what is said.
      Json invalid = k.doc();
      invalid["kind"] = "other";
      auto answer = page.call(put_name(k), ids(invalid));
      EXPECT_FALSE(answer.ok);
      const std::string newer = std::string(k.kind) + ": the saved " + k.kind + " are from a newer version of Marlow";
      if (row.newer) {
        EXPECT_EQ(answer.value, newer);
        // A valid document is refused too, so it was the stored schema that stopped the put and
        // not the flaw in the invalid one.
        EXPECT_FALSE(page.call(put_name(k), ids(k.doc())).ok);
        EXPECT_EQ(testkit::read_file(stored_path(k)), stored.dump()) << "the newer file is untouched";
      } else {
        // With nothing newer stored, the document's own fault is what is reported, and the valid
        // put that follows goes through.
        EXPECT_EQ(answer.value, std::string(k.kind) + ": kind is not " + k.kind);
        EXPECT_TRUE(page.call(put_name(k), ids(k.doc())).ok);
      }
    }
  }
}

TEST(DocumentStore, StampsGrowStrictlyWhateverTheClockSays) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.kind);
    // The store is called directly, with no Page, because write_doc takes the time as an argument
    // and the clock can then be set at will. Each write below depends on the stamp the one before
    // it left in the file.
    testkit::ScopedHome home;
    const fs::path data = Page::data();
    auto first = documents::write_doc(k.store, data, PROJECT, MEDIA, k.doc(), 5'000);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["updated_at_ms"], 5'000);
    // The clock set back: the stored stamp plus one.
    auto back = documents::write_doc(k.store, data, PROJECT, MEDIA, k.doc(), 10);
    ASSERT_TRUE(back);
    // The clock says 10 but 5,000 is stored, so the stamp is 5,000 + 1. A reader comparing stamps
    // would otherwise take the later document for the older one.
    EXPECT_EQ((*back)["updated_at_ms"], 5'001);
    // Two puts within one millisecond.
    auto same = documents::write_doc(k.store, data, PROJECT, MEDIA, k.doc(), 5'001);
    // The clock equals the stored 5,001, and an equal stamp is not enough: it must grow, to 5,002.
    EXPECT_EQ((*same)["updated_at_ms"], 5'002);
    // The clock ahead wins.
    auto ahead = documents::write_doc(k.store, data, PROJECT, MEDIA, k.doc(), 9'000'000);
    EXPECT_EQ((*ahead)["updated_at_ms"], 9'000'000);
    // The largest stamp stays the largest rather than wrapping to zero.
    Json top = k.doc();
    top["updated_at_ms"] = std::numeric_limits<std::uint64_t>::max();
    // Written straight to the file, since a put would replace the stamp with its own.
    testkit::write_file(documents::doc_path(k.store, data, PROJECT, MEDIA), top.dump());
    auto held = documents::write_doc(k.store, data, PROJECT, MEDIA, k.doc(), 1);
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)["updated_at_ms"], std::numeric_limits<std::uint64_t>::max());
    // A stored stamp that is not an integer is not trusted.
    top["updated_at_ms"] = 1e30;
    testkit::write_file(documents::doc_path(k.store, data, PROJECT, MEDIA), top.dump());
    auto plain = documents::write_doc(k.store, data, PROJECT, MEDIA, k.doc(), 77);
    // 1e30 is a floating number, so it is passed over and the clock's 77 stands. Taken at its
    // word, it would have held every later stamp at the top of the range.
    EXPECT_EQ((*plain)["updated_at_ms"], 77);
  }
}

TEST(DocumentStore, RefusedPutsLeaveTheStoredFileAsItWas) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.kind);
    Page page;
    // A good document goes in first, so that there is something for the refused puts to damage.
    ASSERT_TRUE(page.call(put_name(k), ids(k.doc())).ok);
    const std::string before = testkit::read_file(stored_path(k));
    // Two values that are not objects, an object with no members, and a small nested value: each
    // fails the check, and none may reach the file.
    const Json refused[] = {Json::array(), "text", Json::object(), testkit::nested(10)};
    for (const auto& doc : refused) {
      auto answer = page.call(put_name(k), ids(doc));
      EXPECT_FALSE(answer.ok) << doc.dump();
    }
    EXPECT_EQ(page.call(put_name(k), ids(Json::array())).value,
              std::string(k.kind) + ": the document is not an object");
    // A document nesting far deeper than any of ours never reaches the store.
    auto deep = page.call(put_name(k), ids(testkit::nested(100'000)));
    EXPECT_FALSE(deep.ok);
    EXPECT_EQ(testkit::read_file(stored_path(k)), before);
  }
}

TEST(DocumentStore, ReadsAreBoundedToTheKindsLargestSize) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.kind);
    Page page;
    // The limit counts the bytes of the file, not the size of the document in it: the same short
    // document is read at max_bytes and gives null at max_bytes + 1, with only blanks added.
    write_padded(stored_path(k), k.doc(), k.max_bytes);
    auto at_limit = page.call(get_name(k), ids());
    ASSERT_TRUE(at_limit.ok);
    EXPECT_EQ(at_limit.value["kind"], k.kind) << "exactly the largest size is read";
    write_padded(stored_path(k), k.doc(), k.max_bytes + 1);
    EXPECT_TRUE(page.call(get_name(k), ids()).value.is_null()) << "one byte more reads as none";
  }
}

TEST(DocumentStore, HostileStoredFilesReadAsNone) {
  struct Row {
    const char* what;
    // Puts the hostile thing at the document's path. It gets a valid document too, so that a row
    // can spoil one detail and leave the rest in order.
    std::function<void(const fs::path& file, const Json& valid)> plant;
  };
  const std::vector<Row> rows = {
      {"not JSON", [](const fs::path& f, const Json&) { testkit::write_file(f, "{\"schema\":"); }},
      {"100,000 deep",
       [](const fs::path& f, const Json&) {
         testkit::write_file(f, std::string(100'000, '[') + std::string(100'000, ']'));
       }},
      {"a time of 1e400",
       [](const fs::path& f, const Json& valid) {
         std::string text = valid.dump();
         // Each kind has one of the two times, so one search finds nothing and is skipped. For
         // markers, "t_ms":1000.0 becomes "t_ms":1e400, which is valid JSON text but beyond the
         // range of a double. The assertion after the loop makes sure an edit was made.
         for (const std::string time : {"\"t_ms\":1000.0", "\"start_ms\":0.0"})
           if (auto at = text.find(time); at != std::string::npos)
             text.replace(at, time.size(), time.substr(0, time.find(':') + 1) + "1e400");
         ASSERT_NE(text.find("1e400"), std::string::npos);
         testkit::write_file(f, text);
       }},
      {"another media's document",
       [](const fs::path& f, const Json& valid) {
         // A complete and valid document, but for another media id than the one its path stands
         // for; the file's place alone does not decide whose it is.
         Json other = valid;
         other["media_id"] = "someone_else";
         testkit::write_file(f, other.dump());
       }},
      {"a link to a valid document",
       [](const fs::path& f, const Json& valid) {
         testkit::write_file(f.parent_path() / "elsewhere.json", valid.dump());
         // The target is relative, so it resolves to the valid file planted beside the link.
         // Following it would give a good document, so null shows that the link itself was
         // refused.
         fs::create_symlink("elsewhere.json", f);
       }},
      {"a FIFO", [](const fs::path& f, const Json&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& f, const Json&) { fs::create_directory(f); }},
      {"a device",
       [](const fs::path& f, const Json&) {
         // /dev/zero itself where the mknod is not allowed; a link to it is refused all the same.
         if (::mknod(f.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) fs::create_symlink("/dev/zero", f);
       }},
      {"a link on the way",
       [](const fs::path& f, const Json& valid) {
         // The kind's folder is a link to a folder that holds a valid document of the same name.
         const fs::path real = f.parent_path().parent_path() / "real";
         fs::create_directories(real);
         testkit::write_file(real / f.filename(), valid.dump());
         fs::remove_all(f.parent_path());
         fs::create_directory_symlink(real, f.parent_path());
       }},
      {"a link at the projects folder",
       [](const fs::path&, const Json&) {
         const fs::path projects = Page::data() / "projects";
         const fs::path moved = Page::data() / "moved";
         fs::rename(projects, moved);
         fs::create_directory_symlink(moved, projects);
       }},
  };
  for (const auto& k : kinds()) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(k.kind) + ": " + row.what);
      Page page;
      ASSERT_TRUE(page.call(put_name(k), ids(k.doc())).ok);
      const Json valid = page.call(get_name(k), ids()).value;
      // The put made the folders and the get supplied the valid document. The file now has to go,
      // because a link, FIFO or device cannot be made at a name already in use.
      fs::remove(stored_path(k));
      row.plant(stored_path(k), valid);
      auto got = page.call(get_name(k), ids());  // a FIFO or a device never holds this up
      // A hostile file is answered as nothing saved, not as an error.
      ASSERT_TRUE(got.ok);
      EXPECT_TRUE(got.value.is_null());
    }
  }
}

// The stored text as something other than this program may have left it, edited where it stands:
// what a get answers, and whether a put then replaces it.
TEST(DocumentStore, AHostileStoredTextReadsAsWrittenOrAsNone) {
  for (const auto& k : kinds()) {
    Page page;
    ASSERT_TRUE(page.call(put_name(k), ids(k.doc())).ok);
    const Json valid = page.call(get_name(k), ids()).value;
    // Every row is an edit of this one text and overwrites the whole file, so no row depends on
    // what the put of the row before it left behind.
    const std::string good = testkit::read_file(stored_path(k));
    const auto with = [&](const std::string& from, const std::string& to) { return testkit::replaced(good, from, to); };
    const std::string media = std::string(R"("media_id":")") + MEDIA + "\"";
    // The std::string makes this compare the characters; two const char pointers would be compared
    // by address.
    const std::string first_id = k.kind == std::string("markers") ? R"("id":"m1")" : R"("id":"w1")";
    const std::string newer = std::string(k.kind) + ": the saved " + k.kind + " are from a newer version of Marlow";
    struct Row {
      std::string what;
      std::string text;
      bool read;        // the get answers the document as written, else null
      std::string put;  // "" when the put replaces it, else its refusal
    };
    const std::vector<Row> rows = {
        {"as written", good, true, ""},
        {"empty", "", false, ""},
        {"truncated", good.substr(0, good.size() - 1), false, ""},
        {"schema as text", with(R"("schema":1)", R"("schema":"1")"), false, ""},
        {"schema 2", with(R"("schema":1)", R"("schema":2)"), false, newer},
        {"an unknown member", with(R"("schema":1)", R"("schema":1,"zz":{"a":[1]})"), false, ""},
        {"a NaN", with(R"("schema":1)", R"("schema":NaN)"), false, ""},
        {"nested 10,000 deep in an unknown member",
         with(R"("schema":1)", R"("schema":1,"zz":)" + std::string(10'000, '[') + std::string(10'000, ']')), false, ""},
        // A key written twice, at the top or in an entry of the list: which was meant is a guess,
        // so the text is no document, and a put replaces it as it replaces one that is not JSON.
        {"media_id twice", with(media, R"("media_id":"other",)" + media), false, ""},
        {"an entry's id twice", with(first_id, R"("id":"zz",)" + first_id), false, ""},
        {"schema 2 then 1", with(R"("schema":1)", R"("schema":2,"schema":1)"), false, ""},
        {"schema 1 then 2", with(R"("schema":1)", R"("schema":1,"schema":2)"), false, ""},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(k.kind) + ": " + row.what);
      testkit::write_file(stored_path(k), row.text);
      auto got = page.call(get_name(k), ids());
      ASSERT_TRUE(got.ok);
      // A row is read in full or as null, never in part: even one unknown member makes the whole
      // text unreadable to the get.
      EXPECT_EQ(got.value, row.read ? valid : Json(nullptr));
      auto put = page.call(put_name(k), ids(k.doc()));
      EXPECT_EQ(put.ok ? std::string() : put.value.get<std::string>(), row.put);
      // The file keeps its text exactly when the put is refused. This holds for the first row too,
      // where the same document is put again: its stamp must rise above the stored one, so the
      // bytes differ.
      EXPECT_EQ(testkit::read_file(stored_path(k)) == row.text, !row.put.empty())
          << "replaced only by a put that is let in";
    }
  }
}

TEST(DocumentStore, NoWriteGoesThroughALinkOrLosesTheOldDocument) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.kind);
    Page page;
    // The kind's folder a link to a folder outside the data folder.
    testkit::TempDir outside;
    // Only the folders above the kind's own are made, which leaves that name free for the link.
    fs::create_directories(stored_path(k).parent_path().parent_path());
    fs::create_directory_symlink(outside.path(), stored_path(k).parent_path());
    // The page is told only that saving failed; the log line carries the details, so both are
    // checked.
    testing::internal::CaptureStderr();
    auto answer = page.call(put_name(k), ids(k.doc()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, std::string(k.kind) + ": could not be saved on this computer");
    EXPECT_NE(err.find("[" + std::string(k.kind) + "] save failed: "), std::string::npos) << err;
    EXPECT_TRUE(fs::is_empty(outside.path())) << "nothing is written through the link";

    // A folder where the document belongs: refused, the folder and its content kept.
    fs::remove(stored_path(k).parent_path());
    // The document's name is now a folder with something in it, which a file cannot be renamed
    // over.
    fs::create_directories(stored_path(k) / "inside");
    auto onto_folder = page.call(put_name(k), ids(k.doc()));
    EXPECT_EQ(onto_folder.value, std::string(k.kind) + ": could not be saved on this computer");
    EXPECT_TRUE(fs::is_directory(stored_path(k) / "inside"));

    // A link at the name itself is replaced, never followed.
    fs::remove_all(stored_path(k));
    testkit::write_file(outside / "target.json", "keep");
    fs::create_symlink(outside / "target.json", stored_path(k));
    ASSERT_TRUE(page.call(put_name(k), ids(k.doc())).ok);
    EXPECT_EQ(testkit::read_file(outside / "target.json"), "keep");
    EXPECT_FALSE(fs::is_symlink(stored_path(k)));
  }
}

TEST(DocumentStore, ManyWritersStampInOrderAndReadersAlwaysSeeAWholeDocument) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.kind);
    Page page;
    // A document must exist before the reader starts, or a read that finds no file yet would be
    // counted as a torn one.
    ASSERT_TRUE(page.call(put_name(k), ids(k.doc())).ok);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
      while (!stop) {
        auto got = documents::read_raw(k.store, Page::data(), PROJECT, MEDIA);
        if (!got) ++torn;
      }
    });
    std::mutex mu;
    std::vector<std::uint64_t> stamps;
    std::vector<std::thread> writers;
    // Eight threads with 15 puts each make 120 writes, many of which can fall in the same
    // millisecond, where the clock alone could not keep their stamps apart.
    for (int t = 0; t < 8; ++t)
      writers.emplace_back([&] {
        for (int i = 0; i < 15; ++i) {
          auto answer = page.call(put_name(k), ids(k.doc()));
          ASSERT_TRUE(answer.ok) << answer.value;
          // Guards only the shared list. The put is made outside the lock, so the writers really
          // do compete in the store.
          std::lock_guard lock(mu);
          stamps.push_back(answer.value["updated_at_ms"].get<std::uint64_t>());
        }
      });
    for (auto& w : writers) w.join();
    // Set only after the last writer is done, so the reader is at work during all of the writes.
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(std::set<std::uint64_t>(stamps.begin(), stamps.end()).size(), stamps.size()) << "no stamp twice";
    const auto last = page.call(get_name(k), ids()).value["updated_at_ms"].get<std::uint64_t>();
    // The file must hold the highest stamp handed out: no writer may put its document over one
    // with a later stamp.
    EXPECT_EQ(last, *std::max_element(stamps.begin(), stamps.end()));
  }
}

TEST(DocumentStore, AWriterKilledMidWriteLeavesTheOldOrTheNewDocumentWhole) {
  // One home serves all the rounds, so a later round starts from whatever the killed writer before
  // it left.
  testkit::ScopedHome home;
  const fs::path data = Page::data();
  // The list is kept in a variable because k refers into it; indexing the returned temporary would
  // leave k dangling.
  const auto all = kinds();
  const auto& k = all[1];  // captions: the larger documents take longest to write
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // The child inherits the write end through the exec and is given its number as an argument, to
    // report when its first document is in place.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      ::execl(MARKERS_WRITE_CHILD, MARKERS_WRITE_CHILD, data.c_str(), std::to_string(out[1]).c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // Blocks until the child reports. The parent has closed its own write end by now, so a child
    // that could not start ends the pipe and the read returns 0 instead of waiting forever.
    char ready = 0;
    ASSERT_EQ(::read(out[0], &ready, 1), 1) << "the writer wrote its first document";
    ::close(out[0]);
    // The remainder is taken before the 5 is added, so the delays run from 5 to 44 ms: 5 in round
    // 0, 44 in round 3, and 5 + 52 % 40 = 17 in round 4. No two rounds share one, which spreads
    // the kills over different points of a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 13 * round % 40));
    ::kill(pid, SIGKILL);
    // Waiting for the child means it is gone before the file is read, so nothing can still be
    // changing it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto stored = documents::read_doc(k.store, data, PROJECT, MEDIA);
    ASSERT_TRUE(stored) << "the document parses and passes its check";
    // The first word's start_ms states how many words its version has, so a document of 300 words
    // must start at 300. A mix of two versions could parse and still fail this.
    EXPECT_EQ((*stored)["words"].size(), (*stored)["words"][0]["start_ms"].get<std::size_t>())
        << "each version's words agree with it";
  }
}

}  // namespace
}  // namespace marlow
