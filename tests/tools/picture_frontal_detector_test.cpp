#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/file_io.hpp"
#include "core/hashing.hpp"
#include "picture/face_finder.hpp"
#include "picture/frontal_detector.hpp"
#include "picture/frontal_search.hpp"
#include "picture/hog_kernels.hpp"
#include "picture/pyramid_levels.hpp"
#include "picture/video_source.hpp"
#include "picture_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;

namespace {

fs::path staged_detector() {
  return fixtures::sidecar("pixelprobe").parent_path().parent_path() / "models" / picture::FRONTAL_DETECTOR_FILE;
}

std::string staged_bytes() {
  auto bytes = core::read_file(staged_detector());
  if (!bytes) ADD_FAILURE() << "the build staged no detector at " << staged_detector() << ": " << bytes.error();
  return bytes ? *bytes : std::string();
}

std::string damaged(const fs::path& p, const std::string& why) {
  return "the face detector file " + p.string() + " is damaged (" + why + "); build or install Marlow again";
}

// pixelprobe copied into a resources tree of its own (sidecar/ and models/ side by side), so that
// the detector file beside it is the test's.
fs::path tool_tree(const fs::path& root) {
  fs::create_directories(root / "sidecar");
  fs::create_directories(root / "models");
  fs::copy_file(fixtures::sidecar("pixelprobe"), root / "sidecar" / "pixelprobe");
  return root / "sidecar" / "pixelprobe";
}

fixtures::Run probe_face(const fs::path& exe) {
  return fixtures::run_tool(exe, "__TRIMHALL_PIXELPROBE__", {"--images", fixtures::face_photo().string()});
}

}  // namespace

// The build's file is dlib's own detector: the same bytes as the detector dlib decodes from its
// string (this test program has no models folder beside it, so its process detector is that).
TEST(FrontalDetector, TheStagedFileIsTheDetectorDlibDecodes) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  ASSERT_FALSE(fs::exists(exe.parent_path().parent_path() / "models" / picture::FRONTAL_DETECTOR_FILE));
  const auto& own = picture::frontal_detector_loaded();
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(picture::frontal_detector_bytes(*own), staged_bytes());
  const auto read = picture::read_frontal_detector(staged_detector());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->num_detectors(), own->num_detectors());
  EXPECT_EQ(picture::frontal_detector_bytes(*read), staged_bytes());
}

TEST(FrontalDetector, DamagedFilesAreRefusedWithASentence) {
  testkit::TempDir dir;
  const std::string good = staged_bytes();
  ASSERT_GT(good.size(), 1000u);
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x5a;
  const std::string longer = good + "x";
  struct Row {
    std::string name, bytes, why;
  };
  const std::vector<Row> rows = {
      {"empty", "", "not a face detector file of this build"},
      {"garbage", std::string(4096, '\x7f'), "not a face detector file of this build"},
      {"header-only", good.substr(0, 40), "not a face detector file of this build"},
      {"truncated", good.substr(0, good.size() / 2), "its length is not the one it records"},
      {"one-byte-longer", longer, "its length is not the one it records"},
      {"flipped", flipped, "its checksum does not match"},
  };
  for (const auto& row : rows) {
    const auto p = dir / row.name;
    testkit::write_file(p, row.bytes);
    const auto read = picture::read_frontal_detector(p);
    ASSERT_FALSE(read) << row.name;
    EXPECT_EQ(read.error(), damaged(p, row.why)) << row.name;
  }
  // A payload whose length and checksum are right but that is no detector: dlib's own reader
  // refuses it (the header is the file's first line, then 8 bytes of length and 32 of SHA-256).
  {
    const std::string junk = "not dlib's serialized detector at all";
    std::string bytes = good.substr(0, good.find('\n') + 1);
    const std::uint64_t n = junk.size();
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    const auto digest = core::sha256(junk);
    bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    bytes += junk;
    const auto p = dir / "resigned";
    testkit::write_file(p, bytes);
    const auto read = picture::read_frontal_detector(p);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().rfind("the face detector file " + p.string() + " is damaged (", 0), 0u) << read.error();
  }
  // What is not a regular file of a sensible size is never read (a FIFO would block).
  ::mkfifo((dir / "fifo").c_str(), 0600);
  fs::create_directory(dir / "folder");
  {
    std::ofstream(dir / "huge").close();
    fs::resize_file(dir / "huge", 64u << 20);
  }
  for (const char* name : {"fifo", "folder", "huge"}) {
    const auto read = picture::read_frontal_detector(dir / name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().rfind("the face detector file " + (dir / name).string() + " is damaged (", 0), 0u)
        << read.error();
  }
}

// A tool beside a damaged file fails with the sentence; beside none it decodes dlib's own and
// answers exactly what the staged tool answers with the build's file (the face photograph).
TEST(FrontalDetector, AToolBesideADamagedFileFailsAndBesideNoneDecodesDlibsOwn) {
  testkit::TempDir dir;
  const auto exe = tool_tree(dir.path());
  const auto staged = probe_face(fixtures::sidecar("pixelprobe"));
  ASSERT_EQ(staged.exit_code, 0) << staged.out << staged.err;
  ASSERT_EQ(staged.answer["spans"][0]["faces_min"], 1) << staged.out;

  const auto without = probe_face(exe);
  ASSERT_EQ(without.exit_code, 0) << without.out << without.err;
  EXPECT_EQ(without.answer, staged.answer);

  const auto file = dir / "models" / picture::FRONTAL_DETECTOR_FILE;
  testkit::write_file(file, staged_bytes().substr(0, 5000));
  fixtures::expect_failure_answer(probe_face(exe), damaged(file, "its length is not the one it records"));
}

// The search that works on the pyramid's levels side by side answers as the detector's own call,
// bit for bit and in the same order: faces at several sizes, a mirrored face, noise, a picture
// smaller than the detector's window, at the detector's own threshold and at the lowered ones that
// keep weak detections (many of them, overlapping, so that the order and the overlap rule are
// exercised).
TEST(FrontalDetector, TheSideBySideSearchAnswersAsTheDetector) {
  auto photo = [&](double longest, bool mirror) {
    auto g = picture::FrameGrabber::open(fixtures::face_photo().string());
    if (!g) ADD_FAILURE() << "the face photograph does not open";
    auto f = g ? g->grab(0, picture::Fit::longest(longest), picture::PixelFormat::Gray) : std::nullopt;
    if (!f) return picture::Image();
    picture::Image img = std::move(f->image);
    if (mirror)
      for (int y = 0; y < img.height; ++y) {
        auto row = img.bytes.begin() + static_cast<std::ptrdiff_t>(y) * img.width;
        std::reverse(row, row + img.width);
      }
    return img;
  };
  auto flat = [](int w, int h) {
    picture::Image img;
    img.width = w;
    img.height = h;
    img.format = picture::PixelFormat::Gray;
    img.bytes.assign(static_cast<std::size_t>(w) * h, 90);
    return img;
  };
  struct Row {
    std::string name;
    picture::Image img;
  };
  std::vector<Row> rows;
  rows.push_back({"photo 960", photo(960, false)});
  rows.push_back({"photo 600 mirrored", photo(600, true)});
  rows.push_back({"photo 420", photo(420, false)});
  picture::Image noise = flat(640, 360);
  std::uint32_t s = 7;
  for (auto& b : noise.bytes) b = static_cast<std::uint8_t>(((s = s * 1103515245u + 12345u) >> 16) & 255u);
  rows.push_back({"noise", std::move(noise)});
  rows.push_back({"smaller than the window", flat(50, 40)});

  bool some_found = false, many_found = false;
  for (const auto& row : rows) {
    ASSERT_FALSE(row.img.empty()) << row.name;
    for (double threshold : {0.0, -1.0, -1.5}) {
      const auto want = picture::frontal_detections(row.img, threshold, false);
      const auto got = picture::frontal_detections(row.img, threshold, true);
      ASSERT_EQ(got.size(), want.size()) << row.name << " at " << threshold;
      for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& g = got[i].rect;
        const auto& w = want[i].rect;
        EXPECT_TRUE(g.left() == w.left() && g.top() == w.top() && g.right() == w.right() && g.bottom() == w.bottom())
            << row.name << " at " << threshold << ", detection " << i;
        EXPECT_EQ(got[i].detection_confidence, want[i].detection_confidence)
            << row.name << " at " << threshold << ", detection " << i;
        EXPECT_EQ(got[i].weight_index, want[i].weight_index) << row.name << " at " << threshold << ", detection " << i;
      }
      some_found = some_found || (threshold == 0.0 && !want.empty());
      many_found = many_found || want.size() >= 4;
    }
  }
  EXPECT_TRUE(some_found) << "no face found at the detector's own threshold";
  EXPECT_TRUE(many_found) << "the lowered thresholds gave too few detections to order";
}

// The searches' grey plane is the picture made grey as to_gray makes it, row by row, from RGBA
// and from grey pictures of widths that are not a multiple of anything.
TEST(FrontalDetector, TheGreyPlaneIsThePictureMadeGrey) {
  for (const auto format : {picture::PixelFormat::Rgba, picture::PixelFormat::Gray})
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1, 1}, {37, 5}, {640, 3}}) {
      picture::Image img = picture::Image::blank(w, h, format);
      for (std::size_t i = 0; i < img.bytes.size(); ++i)
        img.bytes[i] = static_cast<std::uint8_t>((i * 7919 + i / 3) % 256);
      const picture::Image gray = picture::to_gray(img);
      picture::GrayPlane plane;
      picture::to_gray_plane(img, plane);
      ASSERT_EQ(plane.nr(), h);
      ASSERT_EQ(plane.nc(), w);
      int wrong = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) wrong += plane[y][x] != *gray.at(x, y);
      EXPECT_EQ(wrong, 0) << w << "x" << h << (format == picture::PixelFormat::Gray ? " grey" : " RGBA");
    }
  picture::GrayPlane plane(4, 4);
  picture::to_gray_plane(picture::Image{}, plane);
  EXPECT_EQ(plane.size(), 0u);
}

// The face finder the tools use, and the whole-picture search under it at a picture's own size,
// answer as the detector's own call: the same boxes (halved back where a small picture is searched
// at twice its size) with the same scores, in the same order.
TEST(FrontalDetector, TheFaceFinderAnswersAsTheDetector) {
  auto g = picture::FrameGrabber::open(fixtures::face_photo().string());
  ASSERT_TRUE(g) << "the face photograph does not open";
  auto f = g->grab(0, picture::Fit::longest(1000), picture::PixelFormat::Rgba);
  ASSERT_TRUE(f);
  const picture::Image small = std::move(f->image);  // 320 x 320: `find` searches it at twice its size
  ASSERT_LT(std::max(small.width, small.height), 640);
  const picture::Image large = picture::resample_area(small, 720, 720);
  struct Row {
    std::string name;
    const picture::Image& img;
    bool own_size;  // the search under the finder, without its small pictures at twice their size
    double factor;
  };
  const Row rows[] = {
      {"small", small, false, 2}, {"small, at its own size", small, true, 1}, {"large", large, false, 1}};
  auto finder = picture::dlib_face_finder();
  const picture::FrontalSearch search(picture::frontal_detector());
  for (const auto& row : rows) {
    const picture::Image gray = picture::to_gray(row.img);
    dlib::array2d<unsigned char> img(gray.height, gray.width);
    for (int y = 0; y < gray.height; ++y)
      for (int x = 0; x < gray.width; ++x) img[y][x] = gray.bytes[static_cast<std::size_t>(y) * gray.width + x];
    if (row.factor == 2) dlib::pyramid_up(img);
    dlib::frontal_face_detector own = picture::frontal_detector();
    std::vector<dlib::rect_detection> want;
    own(img, want, 0.0);
    picture::GrayPlane plane;
    picture::to_gray_plane(row.img, plane);
    const auto got = row.own_size ? picture::find_faces(search, plane, false) : finder->find(row.img);
    ASSERT_FALSE(want.empty()) << row.name;
    ASSERT_EQ(got.size(), want.size()) << row.name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const auto& w = want[i].rect;
      const auto scaled = [&](long v) { return static_cast<int>(v / row.factor); };
      EXPECT_EQ(got[i].left, scaled(w.left())) << row.name << ", face " << i;
      EXPECT_EQ(got[i].top, scaled(w.top())) << row.name << ", face " << i;
      EXPECT_EQ(got[i].right, scaled(w.right() + 1)) << row.name << ", face " << i;
      EXPECT_EQ(got[i].bottom, scaled(w.bottom() + 1)) << row.name << ", face " << i;
      EXPECT_EQ(got[i].score, want[i].detection_confidence) << row.name << ", face " << i;
    }
  }
}

namespace {

// A grey picture with texture at several scales and noise, so that every orientation, the cells'
// edges and the normalisation's clipping all come into play.
dlib::array2d<unsigned char> textured(long w, long h, std::uint32_t seed) {
  dlib::array2d<unsigned char> img(h, w);
  std::uint32_t s = seed;
  for (long y = 0; y < h; ++y)
    for (long x = 0; x < w; ++x) {
      s = s * 1103515245u + 12345u;
      const double noise = static_cast<double>((s >> 16) & 255u) - 127.5;
      const double v = 128 + 70 * std::sin(x / 5.3 + y / 17.0) * std::cos(y / 3.7) + 0.35 * noise;
      img[y][x] = static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
    }
  return img;
}

// The face photograph as a grey picture at most 600 pixels on its longer side, or none when it
// does not open.
std::optional<dlib::array2d<unsigned char>> face_photo_grey() {
  auto g = picture::FrameGrabber::open(fixtures::face_photo().string());
  if (!g) return std::nullopt;
  auto f = g->grab(0, picture::Fit::longest(600), picture::PixelFormat::Gray);
  if (!f) return std::nullopt;
  dlib::array2d<unsigned char> img(f->image.height, f->image.width);
  for (int y = 0; y < f->image.height; ++y)
    for (int x = 0; x < f->image.width; ++x)
      img[y][x] = f->image.bytes[static_cast<std::size_t>(y) * f->image.width + x];
  return img;
}

// Where two float pictures first differ bit for bit, or empty when they are the same.
std::string first_difference(const dlib::array2d<float>& got, const dlib::array2d<float>& want) {
  if (got.nr() != want.nr() || got.nc() != want.nc())
    return "size " + std::to_string(got.nr()) + "x" + std::to_string(got.nc()) + " instead of " +
           std::to_string(want.nr()) + "x" + std::to_string(want.nc());
  for (long r = 0; r < want.nr(); ++r)
    for (long c = 0; c < want.nc(); ++c)
      if (std::memcmp(&got[r][c], &want[r][c], sizeof(float)) != 0)
        return "at row " + std::to_string(r) + " column " + std::to_string(c) + ": " + std::to_string(got[r][c]) +
               " instead of " + std::to_string(want[r][c]);
  return {};
}

}  // namespace

// Our HOG features and filter sums are dlib's own bit for bit: pictures of odd sizes (a pixel, a
// few cells, widths that are not a multiple of the vectors, a working frame, the face photograph),
// the detector's cell and padding and others; the detector's five filter banks, and a bank of
// pieces with taps of every length the sums treat apart (1, 2, 5, 7, 10).
TEST(FrontalDetector, OurFeaturesAndFilterSumsAreDlibsBitForBit) {
  struct Picture {
    std::string name;
    dlib::array2d<unsigned char> img;
  };
  std::vector<Picture> pictures;
  for (auto [w, h] : std::vector<std::pair<long, long>>{
           {1, 1}, {7, 9}, {9, 7}, {19, 21}, {33, 25}, {41, 90}, {101, 67}, {167, 131}, {333, 203}, {960, 540}}) {
    pictures.push_back(
        {std::to_string(w) + "x" + std::to_string(h), textured(w, h, static_cast<std::uint32_t>(w * 31 + h))});
  }
  {
    auto img = face_photo_grey();
    ASSERT_TRUE(img) << "the face photograph does not open";
    pictures.push_back({"face photograph", std::move(*img)});
  }

  const auto& detector = picture::frontal_detector();
  const auto& scanner = detector.get_scanner();
  const int cell = static_cast<int>(scanner.get_cell_size());
  const int win_w = static_cast<int>(scanner.get_fhog_window_width());
  const int win_h = static_cast<int>(scanner.get_fhog_window_height());
  std::vector<picture::HogFilters> banks = picture::filter_banks(detector);
  ASSERT_EQ(banks.size(), 5u);
  // Pieces of every tap length, one or two a plane, with taps of both signs and sizes.
  picture::HogFilters::Bank odd;
  odd.filters.assign(31, dlib::matrix<float>(10, 10));
  odd.row_filters.resize(31);
  odd.col_filters.resize(31);
  const long lengths[] = {1, 2, 5, 7, 10};
  std::uint32_t s = 99;
  const auto tap = [&] {
    return static_cast<float>(static_cast<int>(((s = s * 1664525u + 1013904223u) >> 20) & 1023u) - 511) / 97.0f;
  };
  for (int i = 0; i < 31; ++i)
    for (int j = 0; j < 1 + i % 2; ++j) {
      dlib::matrix<float, 0, 1> row(lengths[(i + j) % 5]), col(lengths[(i + 2 * j + 1) % 5]);
      for (long k = 0; k < row.size(); ++k) row(k) = tap();
      for (long k = 0; k < col.size(); ++k) col(k) = tap();
      odd.row_filters[i].push_back(row);
      odd.col_filters[i].push_back(col);
    }
  banks.emplace_back(odd);

  struct Layout {
    int cell, rows_padding, cols_padding;
  };
  const std::vector<Layout> layouts = {{cell, win_h, win_w}, {8, 1, 1}, {4, 3, 6}, {3, 5, 7}, {2, 2, 1}};
  std::size_t sums_compared = 0;
  for (const auto& pic : pictures) {
    for (const auto& layout : layouts) {
      const std::string where = pic.name + ", cell " + std::to_string(layout.cell) + " padding " +
                                std::to_string(layout.rows_padding) + "x" + std::to_string(layout.cols_padding);
      picture::HogPlanes got, want;
      picture::hog_features(pic.img, got, layout.cell, layout.rows_padding, layout.cols_padding);
      picture::dlib_hog_features(pic.img, want, layout.cell, layout.rows_padding, layout.cols_padding);
      ASSERT_EQ(got.size(), want.size()) << where;
      for (unsigned long i = 0; i < want.size(); ++i) {
        const std::string diff = first_difference(got[i], want[i]);
        ASSERT_TRUE(diff.empty()) << where << ", plane " << i << ": " << diff;
      }
      if (layout.rows_padding != win_h || layout.cols_padding != win_w) continue;
      for (std::size_t b = 0; b < banks.size(); ++b) {
        dlib::array2d<float> ours, theirs;
        const dlib::rectangle area = banks[b].apply(want, ours);
        const dlib::rectangle dlib_area = banks[b].apply_dlib(want, theirs);
        EXPECT_EQ(area, dlib_area) << where << ", bank " << b;
        const std::string diff = first_difference(ours, theirs);
        ASSERT_TRUE(diff.empty()) << where << ", bank " << b << ": " << diff;
        sums_compared += static_cast<std::size_t>(theirs.size());
      }
    }
  }
  EXPECT_GT(sums_compared, 50000u) << "too few filter sums compared";
}

// Our pyramid levels are dlib's own byte for byte: each picture shrunk level after level as the
// search shrinks it, down to nothing: a pixel, pictures a few pixels wide or tall, widths that are
// not a multiple of the vectors, a working frame, the face photograph.
TEST(FrontalDetector, OurPyramidLevelsAreDlibsBitForBit) {
  struct Picture {
    std::string name;
    dlib::array2d<unsigned char> img;
  };
  std::vector<Picture> pictures;
  for (auto [w, h] : std::vector<std::pair<long, long>>{{1, 1},
                                                        {2, 2},
                                                        {7, 9},
                                                        {9, 7},
                                                        {5, 300},
                                                        {13, 1000},
                                                        {1000, 13},
                                                        {29, 31},
                                                        {101, 67},
                                                        {333, 203},
                                                        {641, 359},
                                                        {960, 540}}) {
    pictures.push_back(
        {std::to_string(w) + "x" + std::to_string(h), textured(w, h, static_cast<std::uint32_t>(w * 17 + h))});
  }
  {
    auto img = face_photo_grey();
    ASSERT_TRUE(img) << "the face photograph does not open";
    pictures.push_back({"face photograph", std::move(*img)});
  }

  std::size_t pixels_compared = 0;
  for (const auto& pic : pictures) {
    dlib::array2d<unsigned char> level;
    dlib::assign_image(level, pic.img);
    for (int l = 1; level.size() > 0 && l < 60; ++l) {
      dlib::array2d<unsigned char> ours, theirs;
      picture::next_level(level, ours);
      picture::dlib_next_level(level, theirs);
      const std::string where = pic.name + ", level " + std::to_string(l) + " (" + std::to_string(level.nc()) + "x" +
                                std::to_string(level.nr()) + " shrunk)";
      ASSERT_TRUE(ours.nr() == theirs.nr() && ours.nc() == theirs.nc())
          << where << ": " << ours.nc() << "x" << ours.nr() << " instead of " << theirs.nc() << "x" << theirs.nr();
      for (long r = 0; r < theirs.nr(); ++r)
        for (long c = 0; c < theirs.nc(); ++c)
          ASSERT_EQ(int{ours[r][c]}, int{theirs[r][c]}) << where << ", at row " << r << " column " << c;
      pixels_compared += static_cast<std::size_t>(theirs.size());
      level.swap(theirs);
    }
  }
  EXPECT_GT(pixels_compared, 1000000u) << "too few pixels compared";
}
