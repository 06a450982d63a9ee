// The asset scope: what the asset protocol may serve, decided on resolved paths.
#include <gtest/gtest.h>

#include "config/asset_scope.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;

namespace {

// The variables follow HOME and TMPDIR, so each test moves these with ScopedHome before it calls
// from_patterns.
const std::vector<std::string> PATTERNS = {"$HOME/**", "$TEMP/**", "$DOWNLOAD/**", "$DESKTOP/**", "$MOVIE/**"};

}  // namespace

TEST(AssetScope, ServesLocalPagesFilesBelowTheFoldersAfterResolvingLinks) {
  testkit::ScopedHome home;
  const fs::path h = home.home();
  fs::create_directories(h / "Videos/show");
  fs::create_directories(h / ".config/secret");
  testkit::write_file(h / "Videos/show/take1.mp4", "v");
  testkit::write_file(h / ".config/secret/token", "t");
  testkit::write_file(h / "Videos/.hidden.mp4", "h");
  // The name is harmless and lies in a served folder. Only the resolved path shows the hidden
  // .config component, so a check on the path as given would let the token out.
  fs::create_symlink(h / ".config/secret/token", h / "Videos/innocent.mp4");
  fs::create_symlink(h / "Videos/show/take1.mp4", h / "Videos/link-to-take.mp4");
  auto scope = asset_scope::Scope::from_patterns(PATTERNS);

  const struct {
    fs::path path;
    // True for a request from a local page. The first two rows share one path and differ only
    // here, so the refusal in the second comes from the page and not from the file.
    bool local;
    bool served;
  } cases[] = {
      {h / "Videos/show/take1.mp4", true, true},
      {h / "Videos/show/take1.mp4", false, false},  // never to a remote page
      {h / "Videos/link-to-take.mp4", true, true},  // a link that stays inside
      {h / "Videos/innocent.mp4", true, false},     // a link into a hidden folder
      {h / ".config/secret/token", true, false},    // wildcards never match a leading dot
      {h / "Videos/.hidden.mp4", true, false},
      {h / "Videos/show/../show/take1.mp4", true, true},
      {h / "Videos/show/missing.mp4", true, false},
      {"/etc/hostname", true, false},
      {"relative/take1.mp4", true, false},
  };
  for (const auto& c : cases) {
    auto r = scope.admit(c.path, c.local);
    // The error is streamed only for a refusal, because an admitted result holds a path in its
    // place.
    EXPECT_EQ(r.ok(), c.served) << c.path << " local=" << c.local << (r.ok() ? "" : " " + r.error());
  }
  // The admitted value is the canonical target and not the link, so a caller that opens it opens
  // the very path that was judged.
  EXPECT_EQ(scope.admit(h / "Videos/link-to-take.mp4", true).value(), fs::canonical(h / "Videos/show/take1.mp4"));
}

TEST(AssetScope, ALinkFromInsideToOutsideIsRefused) {
  testkit::TempDir outside;  // created before HOME and TMPDIR move, so it lies outside both
  testkit::write_file(outside / "passwd", "root");
  testkit::ScopedHome home;
  fs::create_directories(home.home() / "Desktop");
  fs::create_symlink(outside / "passwd", home.home() / "Desktop/notes.txt");
  // Here the link is a folder in the middle of the requested path, and passwd itself is an
  // ordinary file. Looking only at the last component for a link would miss it.
  fs::create_symlink(outside.path(), home.home() / "Desktop/folder");
  auto scope = asset_scope::Scope::from_patterns(PATTERNS);
  EXPECT_FALSE(scope.admit(home.home() / "Desktop/notes.txt", true).ok());
  EXPECT_FALSE(scope.admit(home.home() / "Desktop/folder/passwd", true).ok());
  // Asked for directly, the file is refused too, which shows that no pattern covers its folder and
  // that the links above gain nothing.
  EXPECT_FALSE(scope.admit(outside / "passwd", true).ok());
}

TEST(AssetScope, UserFoldersFollowUserDirsDirs) {
  testkit::TempDir media;  // made before HOME and TMPDIR move, so only the user-dirs entry covers it
  testkit::ScopedHome home;
  fs::create_directories(home.home() / ".config");
  // One entry is an absolute path and the other starts with $HOME, so both forms have to be read,
  // and the comment line has to be skipped. DESKTOP is left out on purpose for the fallback below.
  testkit::write_file(home.home() / ".config/user-dirs.dirs", "# comment\nXDG_VIDEOS_DIR=\"" + media.path().string() +
                                                                  "\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  EXPECT_EQ(asset_scope::variable_folder("MOVIE"), media.path());
  EXPECT_EQ(asset_scope::variable_folder("DOWNLOAD"), home.home() / "Fetched");
  // With no entry in the file, the folder falls back to its usual name under HOME.
  EXPECT_EQ(asset_scope::variable_folder("DESKTOP"), home.home() / "Desktop");
  // An unknown variable gives an empty result instead of some default folder.
  EXPECT_FALSE(asset_scope::variable_folder("NOPE"));
  testkit::write_file(media / "clip.mov", "m");
  auto scope = asset_scope::Scope::from_patterns(PATTERNS);
  // Only $MOVIE can cover this clip, so its admission proves that from_patterns takes the folder
  // from user-dirs.dirs.
  EXPECT_TRUE(scope.admit(media / "clip.mov", true).ok());
}
