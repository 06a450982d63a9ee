// The studio window's Save panel in the real program: the page asks export_destination, the
// user types a name without its extension and presses Return, and the page hears that name with
// the extension in the folder the panel showed, which the ledger then remembers.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.hpp"
#include "e2e/e2e_harness.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using e2e::Harness;
namespace fs = std::filesystem;

namespace {

constexpr const char* PANEL_TITLE = "Where should this export go?";

std::optional<fs::path> find_ledger(const fs::path& home) {
  for (const auto& file : testkit::regular_files_under(home))
    if (file.filename() == "exports.json" && file.parent_path().filename() == "exports") return file;
  return std::nullopt;
}

}  // namespace

TEST(E2eExport, ANameTypedInTheSavePanelComesBackWithItsExtension) {
  Harness h;
  h.serve("/editor", {"<!doctype html><html><body>editor</body></html>", {}});
  const std::string studio = "marlow://localhost/e2e-export.html?report=" + std::string(e2e::ORIGIN) + "/local-report";
  h.launch(std::string(e2e::ORIGIN) + "/editor", {{"MARLOW_E2E_STUDIO_URL", studio}});

  auto panel = h.wait_window(PANEL_TITLE);
  ASSERT_TRUE(panel) << "the Save panel never showed\n" << h.log();
  // The name field holds the suggested name: the whole of it is replaced by a typed one.
  ASSERT_TRUE(h.press_keys(*panel, {"ctrl+a"}).status.success());
  ASSERT_TRUE(h.type_text(*panel, "Typed take").status.success());
  ASSERT_TRUE(h.press_keys(*panel, {"Return"}).status.success());

  const core::Json r = h.wait_local_report();
  ASSERT_EQ(r.value("ok", ""), "true") << r.dump() << "\n" << h.log();
  const core::Json answer = core::Json::parse(r.value("value", "null"));
  const fs::path downloads = h.home() / "Downloads";
  EXPECT_EQ(answer["asked"], true) << answer.dump();
  EXPECT_EQ(answer["name"], "Typed take.mp4") << answer.dump();
  EXPECT_EQ(answer["dir"], downloads.string()) << answer.dump();
  EXPECT_EQ(answer["path"], (downloads / "Typed take.mp4").string()) << answer.dump();
  EXPECT_EQ(answer["token"].get<std::string>().size(), 32u);
  EXPECT_FALSE(fs::exists(downloads / "Typed take.mp4")) << "choosing a place writes nothing";

  auto ledger = find_ledger(h.home());
  ASSERT_TRUE(ledger) << "the chosen folder was not remembered";
  const core::Json doc = core::Json::parse(testkit::read_file(*ledger));
  EXPECT_EQ(doc["last_dir"], downloads.string()) << doc.dump();
  EXPECT_EQ(h.stop(), 0);
}
