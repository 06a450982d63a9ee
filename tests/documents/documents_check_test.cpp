// The markers and captions checks: every rule's refusal text, in the order the rules run, and
// the stored form (compact, keys in byte order, numbers as sent).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/ids.hpp"
#include "documents/editor_captions.hpp"
#include "documents/editor_markers.hpp"
#include "documents_support.hpp"

namespace marlow {
namespace {

using namespace documents_test;

struct Row {
  const char* what;
  std::function<void(Json&)> change;
  const char* refusal;  // empty: the document passes
};

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

void run_rows(const std::vector<Row>& rows, const std::function<Json()>& base,
              const std::function<core::Result<std::string>(const Json&)>& check) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Json doc = base();
    row.change(doc);
    const Json before = doc;
    auto bytes = check(doc);
    EXPECT_EQ(doc.dump(), before.dump()) << "the check changes nothing";
    if (std::string(row.refusal).empty()) {
      EXPECT_TRUE(bytes) << bytes.error();
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error(), row.refusal);
    }
  }
}

Json one_marker() { return markers_doc(Json::array({marker("m1", 1000)})); }

TEST(MarkersCheck, EveryRuleRefusesWithItsWhereAndProblem) {
  const std::string u200d = "\u200d", u200b = "\u200b";
  std::vector<Row> rows = {
      {"a plain document", [](Json&) {}, ""},
      {"empty markers, no In or Out, no hash", [](Json& d) { d["markers"] = Json::array(); }, ""},
      {"a list", [](Json& d) { d = Json::array(); }, "markers: the document is not an object"},
      {"a text", [](Json& d) { d = "doc"; }, "markers: the document is not an object"},
      {"null", [](Json& d) { d = nullptr; }, "markers: the document is not an object"},
      {"schema 2", [](Json& d) { d["schema"] = 2; }, "markers: schema is not 1"},
      {"schema 1.0", [](Json& d) { d["schema"] = 1.0; }, "markers: schema is not 1"},
      {"schema \"1\"", [](Json& d) { d["schema"] = "1"; }, "markers: schema is not 1"},
      {"schema true", [](Json& d) { d["schema"] = true; }, "markers: schema is not 1"},
      {"schema missing", [](Json& d) { d.erase("schema"); }, "markers: schema is not 1"},
      {"kind captions", [](Json& d) { d["kind"] = "captions"; }, "markers: kind is not markers"},
      {"kind Markers", [](Json& d) { d["kind"] = "Markers"; }, "markers: kind is not markers"},
      {"an extra top-level key before a wrong project",
       [](Json& d) {
         d["zzz"] = 1;
         d["project_id"] = "other";
       },
       "markers: unknown field at the top level"},
      {"another project", [](Json& d) { d["project_id"] = "proj-2"; },
       "markers: project_id is not the project asked for"},
      {"the project in another case", [](Json& d) { d["project_id"] = "PROJ-1"; },
       "markers: project_id is not the project asked for"},
      {"another media", [](Json& d) { d["media_id"] = "media_B"; }, "markers: media_id is not the file asked for"},
      {"the hash in lowercase hex", [](Json& d) { d["source_sha256"] = std::string(64, 'a'); }, ""},
      {"the hash in uppercase", [](Json& d) { d["source_sha256"] = std::string(64, 'A'); },
       "markers: source_sha256 is not 64 lowercase hex characters or null"},
      {"63 characters", [](Json& d) { d["source_sha256"] = std::string(63, 'a'); },
       "markers: source_sha256 is not 64 lowercase hex characters or null"},
      {"the hash missing", [](Json& d) { d.erase("source_sha256"); },
       "markers: source_sha256 is not 64 lowercase hex characters or null"},
      {"in_ms missing", [](Json& d) { d.erase("in_ms"); }, "markers: in_ms is missing"},
      {"in_ms 500, out_ms null", [](Json& d) { d["in_ms"] = 500; }, ""},
      {"in and out on 500",
       [](Json& d) {
         d["in_ms"] = 500;
         d["out_ms"] = 500;
       },
       "markers: out_ms is not after in_ms"},
      {"out before in",
       [](Json& d) {
         d["in_ms"] = 500;
         d["out_ms"] = 499.5;
       },
       "markers: out_ms is not after in_ms"},
      {"in_ms as text", [](Json& d) { d["in_ms"] = "5"; }, "markers: in_ms is not a number"},
      {"in_ms negative", [](Json& d) { d["in_ms"] = -1; }, "markers: in_ms is negative"},
      {"in_ms past the day", [](Json& d) { d["in_ms"] = 86'400'001; }, "markers: in_ms is past 24 hours"},
      {"in_ms infinite", [](Json& d) { d["in_ms"] = std::numeric_limits<double>::infinity(); },
       "markers: in_ms is not a number"},
      {"out_ms missing", [](Json& d) { d.erase("out_ms"); }, "markers: out_ms is missing"},
      {"out_ms NaN", [](Json& d) { d["out_ms"] = std::nan(""); }, "markers: out_ms is not a number"},
      {"out_ms the largest integer", [](Json& d) { d["out_ms"] = std::numeric_limits<std::uint64_t>::max(); },
       "markers: out_ms is past 24 hours"},
      {"markers missing", [](Json& d) { d.erase("markers"); }, "markers: markers is not a list"},
      {"markers an object", [](Json& d) { d["markers"] = Json::object(); }, "markers: markers is not a list"},
      {"2,000 markers",
       [](Json& d) {
         for (int i = 1; i < 2000; ++i) d["markers"].push_back(marker("m" + std::to_string(i + 1), i));
       },
       ""},
      {"2,001 markers, none of them looked at",
       [](Json& d) {
         d["markers"] = Json::array();
         for (int i = 0; i < 2001; ++i) d["markers"].push_back(1);
       },
       "markers: markers has more than 2000 entries"},
      {"a marker that is a number", [](Json& d) { d["markers"][0] = 7; }, "markers: markers[0] is not an object"},
      {"an extra key before a bad id",
       [](Json& d) {
         d["markers"][0]["extra"] = 1;
         d["markers"][0]["id"] = "bad id";
       },
       "markers: unknown field in markers[0]"},
      {"an id with a slash", [](Json& d) { d["markers"][0]["id"] = "a/b"; },
       "markers: markers[0].id is not 1 to 64 of A-Z, a-z, 0-9, - and _"},
      {"an id of two dots", [](Json& d) { d["markers"][0]["id"] = ".."; },
       "markers: markers[0].id is not 1 to 64 of A-Z, a-z, 0-9, - and _"},
      {"an id with a newline", [](Json& d) { d["markers"][0]["id"] = "a\nb"; },
       "markers: markers[0].id is not 1 to 64 of A-Z, a-z, 0-9, - and _"},
      {"an id of 65 characters", [](Json& d) { d["markers"][0]["id"] = std::string(65, 'a'); },
       "markers: markers[0].id is not 1 to 64 of A-Z, a-z, 0-9, - and _"},
      {"an id of 64 characters", [](Json& d) { d["markers"][0]["id"] = std::string(64, 'a'); }, ""},
      {"an empty id", [](Json& d) { d["markers"][0]["id"] = ""; },
       "markers: markers[0].id is not 1 to 64 of A-Z, a-z, 0-9, - and _"},
      {"an id that is a number", [](Json& d) { d["markers"][0]["id"] = 5; },
       "markers: markers[0].id is not 1 to 64 of A-Z, a-z, 0-9, - and _"},
      {"ids a and a",
       [](Json& d) {
         d["markers"] = Json::array({marker("a", 1), marker("a", 2)});
       },
       "markers: markers[1].id repeats an earlier marker's id"},
      {"ids a and A",
       [](Json& d) {
         d["markers"] = Json::array({marker("a", 1), marker("A", 2)});
       },
       ""},
      {"t_ms as text", [](Json& d) { d["markers"][0]["t_ms"] = "100"; }, "markers: markers[0].t_ms is not a number"},
      {"t_ms missing", [](Json& d) { d["markers"][0].erase("t_ms"); }, "markers: markers[0].t_ms is not a number"},
      {"t_ms negative", [](Json& d) { d["markers"][0]["t_ms"] = -0.001; }, "markers: markers[0].t_ms is negative"},
      {"a point at the day's end", [](Json& d) { d["markers"][0]["t_ms"] = 86'400'000; }, ""},
      {"a span running a millisecond past the day",
       [](Json& d) {
         d["markers"][0]["t_ms"] = 86'399'000;
         d["markers"][0]["dur_ms"] = 1001;
       },
       "markers: markers[0].dur_ms runs past 24 hours"},
      {"dur_ms missing", [](Json& d) { d["markers"][0].erase("dur_ms"); },
       "markers: markers[0].dur_ms is not a number"},
      {"dur_ms null", [](Json& d) { d["markers"][0]["dur_ms"] = nullptr; },
       "markers: markers[0].dur_ms is not a number"},
      {"dur_ms -0.5", [](Json& d) { d["markers"][0]["dur_ms"] = -0.5; }, "markers: markers[0].dur_ms is negative"},
      {"dur_ms infinite", [](Json& d) { d["markers"][0]["dur_ms"] = std::numeric_limits<double>::infinity(); },
       "markers: markers[0].dur_ms is not a number"},
      {"a name that is not text", [](Json& d) { d["markers"][0]["name"] = nullptr; },
       "markers: markers[0].name is not text"},
      {"a name of 64 characters", [](Json& d) { d["markers"][0]["name"] = repeat("\xc3\xa9", 64); }, ""},
      {"a name of 65 characters", [](Json& d) { d["markers"][0]["name"] = std::string(65, 'n'); },
       "markers: markers[0].name is over 64 characters"},
      {"a name with a line feed", [](Json& d) { d["markers"][0]["name"] = "a\nb"; },
       "markers: markers[0].name has a control character or a line break"},
      {"a name with U+2028", [](Json& d) { d["markers"][0]["name"] = "a\u2028b"; },
       "markers: markers[0].name has a control character or a line break"},
      {"a name with DEL", [](Json& d) { d["markers"][0]["name"] = "a\x7f"; },
       "markers: markers[0].name has a control character or a line break"},
      {"a name with U+0085", [](Json& d) { d["markers"][0]["name"] = "a\u0085"; },
       "markers: markers[0].name has a control character or a line break"},
      {"a name with a zero-width joiner", [u200d](Json& d) { d["markers"][0]["name"] = "a" + u200d + "b"; }, ""},
      {"a name with a zero-width space", [u200b](Json& d) { d["markers"][0]["name"] = "a" + u200b + "b"; },
       "markers: markers[0].name has an invisible format character"},
      {"a name with a soft hyphen", [](Json& d) { d["markers"][0]["name"] = "a\u00adb"; },
       "markers: markers[0].name has an invisible format character"},
      {"a name with a tag character", [](Json& d) { d["markers"][0]["name"] = "\U0001F3F4\U000E0067\U000E007F"; }, ""},
      {"a name with the language tag", [](Json& d) { d["markers"][0]["name"] = "a\U000E0001"; },
       "markers: markers[0].name has an invisible format character"},
      {"a name with a right-to-left override", [](Json& d) { d["markers"][0]["name"] = "a\u202eb"; },
       "markers: markers[0].name has an invisible format character"},
      {"a note with line feeds", [](Json& d) { d["markers"][0]["note"] = "one\ntwo\n"; }, ""},
      {"a note with a carriage return", [](Json& d) { d["markers"][0]["note"] = "one\r\ntwo"; },
       "markers: markers[0].note has a control character"},
      {"a note with a tab", [](Json& d) { d["markers"][0]["note"] = "a\tb"; },
       "markers: markers[0].note has a control character"},
      {"a note with U+2029", [](Json& d) { d["markers"][0]["note"] = "a\u2029b"; },
       "markers: markers[0].note has a control character"},
      {"a note of 500 characters", [](Json& d) { d["markers"][0]["note"] = std::string(500, 'x'); }, ""},
      {"a note of 501 characters", [](Json& d) { d["markers"][0]["note"] = std::string(501, 'x'); },
       "markers: markers[0].note is over 500 characters"},
      {"a note that is a list", [](Json& d) { d["markers"][0]["note"] = Json::array(); },
       "markers: markers[0].note is not text"},
      {"color Red", [](Json& d) { d["markers"][0]["color"] = "Red"; },
       "markers: markers[0].color is not one of Premiere's eight marker colours"},
      {"color pink", [](Json& d) { d["markers"][0]["color"] = "pink"; },
       "markers: markers[0].color is not one of Premiere's eight marker colours"},
      {"color yellow", [](Json& d) { d["markers"][0]["color"] = "yellow"; }, ""},
      {"kind Chapter", [](Json& d) { d["markers"][0]["kind"] = "Chapter"; },
       "markers: markers[0].kind is not one of marker, chapter, todo"},
      {"kind todo", [](Json& d) { d["markers"][0]["kind"] = "todo"; }, ""},
      {"the fourth marker's colour",
       [](Json& d) {
         d["markers"] = Json::array({marker("a", 1), marker("b", 2), marker("c", 3), marker("d", 4)});
         d["markers"][3]["color"] = 3;
       },
       "markers: markers[3].color is not one of Premiere's eight marker colours"},
      {"updated_at_ms is not looked at", [](Json& d) { d["updated_at_ms"] = "whenever"; }, ""},
      {"2,000 markers of long emoji notes pass every rule but the size",
       [](Json& d) {
         d["markers"] = Json::array();
         for (int i = 0; i < 2000; ++i) {
           Json m = marker("m" + std::to_string(i), i);
           m["name"] = repeat("\U0001F600", 64);
           m["note"] = repeat("\U0001F600", 500);
           d["markers"].push_back(std::move(m));
         }
       },
       "markers: the document is over 4 MiB"},
  };
  run_rows(rows, one_marker, [](const Json& d) { return editor_markers::checked_bytes(d, PROJECT, MEDIA); });
}

TEST(MarkersCheck, StoresCompactSortedBytesWithNumbersAsSent) {
  Json m = marker("z", 0, 0.5);
  m["t_ms"] = 100;  // an integer as the page sent it
  m["note"] = "line one\nline \"two\"";
  Json doc = markers_doc(Json::array({m}));
  doc["in_ms"] = 0;
  doc["out_ms"] = 1500.25;
  doc["updated_at_ms"] = 1700000000000ULL;
  auto bytes = editor_markers::checked_bytes(doc, PROJECT, MEDIA);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes,
            R"({"in_ms":0,"kind":"markers","markers":[{"color":"red","dur_ms":0.5,"id":"z","kind":"marker",)"
            R"("name":"Cut here","note":"line one\nline \"two\"","t_ms":100}],"media_id":"media_A","out_ms":1500.25,)"
            R"("project_id":"proj-1","schema":1,"source_sha256":null,"updated_at_ms":1700000000000})");
}

TEST(MarkersCheck, TextRulesCountCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t max;
    bool line_breaks;
    std::optional<std::string> problem;
  } cases[] = {
      {"", 64, false, std::nullopt},
      {repeat("\U0001F600", 128), 128, false, std::nullopt},
      {repeat("\U0001F600", 129), 128, false, "is over 128 characters"},
      {"a\nb", 500, true, std::nullopt},
      {"a\nb", 64, false, "has a control character or a line break"},
      {std::string("a\0b", 3), 64, true, "has a control character"},
      {"\xc2\x9f", 64, true, "has a control character"},
      {"\xef\xbb\xbf"
       "bom",
       64, true, "has an invisible format character"},
      {"\U0001D173", 64, true, "has an invisible format character"},
      {"\u200c", 64, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(editor_markers::text_problem(c.text, c.max, c.line_breaks), c.problem);
  }
}

Json one_word() { return captions_doc(Json::array({word("w1", 0, 100)})); }

TEST(CaptionsCheck, EveryRuleRefusesWithItsWhereAndProblem) {
  std::vector<Row> rows = {
      {"a plain document", [](Json&) {}, ""},
      {"no words, style off and m", [](Json& d) { d["words"] = Json::array(); }, ""},
      {"a list", [](Json& d) { d = Json::array({1}); }, "captions: the document is not an object"},
      {"schema 2", [](Json& d) { d["schema"] = 2; }, "captions: schema is not 1"},
      {"schema -1", [](Json& d) { d["schema"] = -1; }, "captions: schema is not 1"},
      {"kind markers", [](Json& d) { d["kind"] = "markers"; }, "captions: kind is not captions"},
      {"in_ms is not a captions key", [](Json& d) { d["in_ms"] = nullptr; },
       "captions: unknown field at the top level"},
      {"another project", [](Json& d) { d["project_id"] = "x"; }, "captions: project_id is not the project asked for"},
      {"another media", [](Json& d) { d["media_id"] = "x"; }, "captions: media_id is not the file asked for"},
      {"a hash of 65", [](Json& d) { d["source_sha256"] = std::string(65, '0'); },
       "captions: source_sha256 is not 64 lowercase hex characters or null"},
      {"no style", [](Json& d) { d.erase("style"); }, "captions: style is not an object"},
      {"style null", [](Json& d) { d["style"] = nullptr; }, "captions: style is not an object"},
      {"a third style key", [](Json& d) { d["style"]["font"] = "x"; }, "captions: unknown field in style"},
      {"preset Pop", [](Json& d) { d["style"]["preset"] = "Pop"; },
       "captions: style.preset is not one of pop, bounce, rise, reel, off"},
      {"no preset", [](Json& d) { d["style"].erase("preset"); },
       "captions: style.preset is not one of pop, bounce, rise, reel, off"},
      {"size M", [](Json& d) { d["style"]["size"] = "M"; }, "captions: style.size is not one of s, m, l"},
      {"size xl", [](Json& d) { d["style"]["size"] = "xl"; }, "captions: style.size is not one of s, m, l"},
      {"words missing", [](Json& d) { d.erase("words"); }, "captions: words is not a list"},
      {"200,001 words, none looked at",
       [](Json& d) {
         d["words"] = Json::array();
         for (int i = 0; i < 200'001; ++i) d["words"].push_back(nullptr);
       },
       "captions: words has more than 200000 entries"},
      {"a word that is text", [](Json& d) { d["words"][0] = "hi"; }, "captions: words[0] is not an object"},
      {"an extra word key", [](Json& d) { d["words"][0]["speaker"] = 1; }, "captions: unknown field in words[0]"},
      {"a word id with a dot", [](Json& d) { d["words"][0]["id"] = "a.b"; },
       "captions: words[0].id is not 1 to 64 of A-Z, a-z, 0-9, - and _"},
      {"two words of one id", [](Json& d) { d["words"].push_back(word("w1", 100, 200)); },
       "captions: words[1].id repeats an earlier word's id"},
      {"a text that is a number", [](Json& d) { d["words"][0]["text"] = 1; }, "captions: words[0].text is not text"},
      {"a single space", [](Json& d) { d["words"][0]["text"] = " "; }, "captions: words[0].text is empty"},
      {"an ideographic space", [](Json& d) { d["words"][0]["text"] = "\u3000"; }, "captions: words[0].text is empty"},
      {"a word in spaces", [](Json& d) { d["words"][0]["text"] = " a "; }, ""},
      {"a line feed", [](Json& d) { d["words"][0]["text"] = "a\nb"; },
       "captions: words[0].text has a control character or a line break"},
      {"65 characters", [](Json& d) { d["words"][0]["text"] = std::string(65, 'a'); },
       "captions: words[0].text is over 64 characters"},
      {"a zero-width space", [](Json& d) { d["words"][0]["text"] = "a\u200b"; },
       "captions: words[0].text has an invisible format character"},
      {"start equal to end", [](Json& d) { d["words"][0]["end_ms"] = 0; }, ""},
      {"end one millisecond before start",
       [](Json& d) {
         d["words"][0]["start_ms"] = 100;
         d["words"][0]["end_ms"] = 99;
       },
       "captions: words[0].end_ms is before start_ms"},
      {"end missing and start negative: the missing end first",
       [](Json& d) {
         d["words"][0]["start_ms"] = -1;
         d["words"][0].erase("end_ms");
       },
       "captions: words[0].end_ms is not a number"},
      {"start as text", [](Json& d) { d["words"][0]["start_ms"] = "0"; },
       "captions: words[0].start_ms is not a number"},
      {"start negative", [](Json& d) { d["words"][0]["start_ms"] = -1; }, "captions: words[0].start_ms is negative"},
      {"end past the day", [](Json& d) { d["words"][0]["end_ms"] = 86'400'000.5; },
       "captions: words[0].end_ms is past 24 hours"},
      {"end NaN", [](Json& d) { d["words"][0]["end_ms"] = std::nan(""); }, "captions: words[0].end_ms is not a number"},
      {"words of long emoji texts pass every rule but the size",
       [](Json& d) {
         d["words"] = Json::array();
         for (int i = 0; i < 60'000; ++i)
           d["words"].push_back(word("w" + std::to_string(i), i, i, repeat("\U0001F600", 64)));
       },
       "captions: the document is over 16 MiB"},
  };
  run_rows(rows, one_word, [](const Json& d) { return editor_captions::checked_bytes(d, PROJECT, MEDIA); });
}

TEST(CaptionsCheck, TwoHundredThousandWordsPass) {
  Json words = Json::array();
  for (int i = 0; i < 200'000; ++i) words.push_back(word("w" + std::to_string(i), i, i + 1));
  auto bytes = editor_captions::checked_bytes(captions_doc(std::move(words)), PROJECT, MEDIA);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes->find(" "), std::string::npos);
}

TEST(CaptionsCheck, TheFormatSetIsExactlyTheListedOne) {
  const char32_t in[] = {0x00AD,  0x0600,  0x0605,  0x061C,  0x06DD,  0x070F,  0x0890,  0x0891,  0x08E2, 0x180E, 0x200B,
                         0x200E,  0x200F,  0x202A,  0x202E,  0x2060,  0x2064,  0x2066,  0x206F,  0xFEFF, 0xFFF9, 0xFFFB,
                         0x110BD, 0x110CD, 0x13430, 0x1343F, 0x1BCA0, 0x1BCA3, 0x1D173, 0x1D17A, 0xE0001};
  const char32_t out[] = {0x00AC,  0x0606,  0x200C,  0x200D,  0x2065,  0x2029,  0xFFFC,
                          0x13440, 0x1D17B, 0xE0020, 0xE007F, 0xE0000, 0xE0002, 0x0041};
  for (char32_t c : in) EXPECT_TRUE(editor_captions::is_format(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : out) EXPECT_FALSE(editor_captions::is_format(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(EditorTranscript, ValidIdsArePlainAndShort) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {{"a", true},
               {std::string(64, 'Z'), true},
               {"A-z_09", true},
               {"", false},
               {std::string(65, 'a'), false},
               {"a/b", false},
               {"..", false},
               {"a.b", false},
               {"a\nb", false},
               {"-rf", true},
               {"é", false},
               {std::string("a\0b", 3), false},
               {" a", false}};
  for (const auto& c : cases) EXPECT_EQ(core::valid_id(c.id), c.valid) << c.id;
}

}  // namespace
}  // namespace marlow
