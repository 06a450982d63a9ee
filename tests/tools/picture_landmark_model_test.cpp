#include <gtest/gtest.h>

#include <dlib/image_transforms.h>
#include <dlib/serialize.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "picture/frontal_detector.hpp"
#include "picture/frontal_search.hpp"
#include "picture/landmark_model.hpp"
#include "picture/landmarks.hpp"
#include "picture/video_source.hpp"
#include "picture_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;

namespace {

const fs::path DEBIAN_MODEL = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";

picture::GrayPlane photo_plane() {
  auto p = picture::FrameGrabber::open(fixtures::face_photo().string());
  EXPECT_TRUE(p.ok());
  auto f = p->grab(0, picture::Fit::native());
  EXPECT_TRUE(f.has_value());
  picture::GrayPlane plane;
  if (f) picture::to_gray_plane(f->image, plane);
  return plane;
}

}  // namespace

// The model read by our reader places every point where dlib's own predictor, read by dlib's own
// deserialiser, places it: on the face photograph at its size and enlarged four times (where a
// difference in the last bits of the shape shows in the rounded points), on boxes shifted off the
// face, larger and smaller than it, partly outside the picture, and on noise.
TEST(PictureLandmarkModel, PlacesThePointsDlibsPredictorPlaces) {
  if (!fs::exists(DEBIAN_MODEL)) GTEST_SKIP() << "no landmark model at " << DEBIAN_MODEL;
  auto ours = picture::LandmarkModel::read(DEBIAN_MODEL);
  ASSERT_TRUE(ours.ok()) << ours.error();
  ASSERT_EQ(ours->num_parts(), 68u);
  dlib::shape_predictor dlibs;
  dlib::deserialize(DEBIAN_MODEL.string()) >> dlibs;

  const picture::GrayPlane photo = photo_plane();
  ASSERT_GT(photo.size(), 0u);
  picture::GrayPlane large(photo.nr() * 4, photo.nc() * 4);
  dlib::resize_image(photo, large);
  picture::GrayPlane noise(240, 320);
  dlib::rand rnd(7);
  for (long y = 0; y < noise.nr(); ++y)
    for (long x = 0; x < noise.nc(); ++x) noise[y][x] = static_cast<unsigned char>(rnd.get_random_8bit_number());

  const picture::FrontalSearch search(picture::frontal_detector());
  const auto faces = picture::find_faces(search, photo, true);
  ASSERT_FALSE(faces.empty());
  const dlib::rectangle face(faces[0].left, faces[0].top, faces[0].right - 1, faces[0].bottom - 1);
  const auto scaled = [](const dlib::rectangle& r, long k) {
    return dlib::rectangle(r.left() * k, r.top() * k, r.right() * k, r.bottom() * k);
  };
  struct Row {
    std::string name;
    const picture::GrayPlane& img;
    dlib::rectangle box;
  };
  const Row rows[] = {
      {"the face", photo, face},
      {"the face enlarged", large, scaled(face, 4)},
      {"shifted", photo, dlib::translate_rect(face, dlib::point(face.width() / 5, -face.height() / 7))},
      {"larger", photo, dlib::grow_rect(face, face.width() / 3)},
      {"smaller", photo, dlib::shrink_rect(face, face.width() / 4)},
      {"partly outside", photo, dlib::translate_rect(face, dlib::point(-face.left() - face.width() / 2, 0))},
      {"a tiny box", photo, dlib::rectangle(10, 10, 14, 13)},
      {"noise", noise, dlib::rectangle(40, 30, 200, 190)},
  };
  for (const auto& row : rows) {
    const auto want = dlibs(row.img, row.box);
    const auto got = (*ours)(row.img, row.box);
    ASSERT_EQ(got.num_parts(), want.num_parts()) << row.name;
    EXPECT_EQ(got.get_rect(), want.get_rect()) << row.name;
    for (unsigned long i = 0; i < want.num_parts(); ++i)
      EXPECT_EQ(got.part(i), want.part(i)) << row.name << ", point " << i;
  }
}

// A damaged model file fails the read with a sentence, whatever is wrong with it, and allocates
// nothing its bytes cannot hold: cut short anywhere, not dlib's form at all, a count claiming more
// than the file holds, the old text form of numbers, trees that point past their pixels.
TEST(PictureLandmarkModel, DamagedFilesFailWithASentence) {
  if (!fs::exists(DEBIAN_MODEL)) GTEST_SKIP() << "no landmark model at " << DEBIAN_MODEL;
  std::string whole;
  {
    auto bytes = core::read_file(DEBIAN_MODEL);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    whole = std::move(*bytes);
  }
  // The mean shape: a version, 136 rows, one column, then its numbers.
  ASSERT_EQ(whole.substr(0, 7), std::string("\x01\x01\x81\x88\x81\x01\x03", 7));
  testkit::TempDir dir;
  struct Row {
    std::string name;
    std::string bytes;
    std::string why;  // a part of the sentence, where it says what is wrong
  };
  // Damage near the start is found before the reading gets far: a beginning of the file is enough.
  const std::string start = whole.substr(0, 100'000);
  std::vector<Row> rows = {
      {"empty", "", ""},
      {"text", "not a shape model", ""},
      {"a newer version", std::string("\x01\x02", 2) + start.substr(2), "version"},
      {"rows that are no list of points", std::string("\x01\x01\x81\x87\x81\x01", 6) + start.substr(6),
       "not a list of points"},
      {"numbers in the old text form", start.substr(0, 6) + "1.5 " + start.substr(6), "old text form"},
      {"a mean shape of more numbers than any model holds",
       whole.substr(0, 2) + std::string("\x08\xff\xff\xff\xff\xff\xff\xff\x7f", 9), ""},
  };
  for (const std::size_t cut :
       {std::size_t{1}, std::size_t{3}, std::size_t{700}, std::size_t{100'000}, whole.size() - 1})
    rows.push_back({"cut at " + std::to_string(cut), whole.substr(0, cut), ""});
  // The mean shape's 136 numbers, then the count of cascades: a first tree whose first split
  // compares a pixel far past the cascade's 500.
  {
    std::size_t at = 6;
    for (int k = 0; k < 136; ++k) {
      at += 1 + (static_cast<unsigned char>(whole[at]) & 0x0F);  // mantissa
      at += 1 + (static_cast<unsigned char>(whole[at]) & 0x0F);  // exponent
    }
    // cascades, trees of the first, splits of its first tree: then idx1.
    for (int k = 0; k < 3; ++k) at += 1 + (static_cast<unsigned char>(whole[at]) & 0x0F);
    const std::size_t idx1 = at, idx1_end = at + 1 + (static_cast<unsigned char>(whole[at]) & 0x0F);
    rows.push_back({"a split past its pixels",
                    whole.substr(0, idx1) + std::string("\x02\xff\xff", 3) + whole.substr(idx1_end),
                    "pixels it does not have"});
  }
  for (const auto& row : rows) {
    const auto file = dir / "model.dat";
    testkit::write_file(file, row.bytes);
    const auto m = picture::LandmarkModel::read(file);
    ASSERT_FALSE(m.ok()) << row.name;
    EXPECT_FALSE(m.error().empty()) << row.name;
    EXPECT_NE(m.error().find(row.why), std::string::npos) << row.name << ": " << m.error();
  }
  EXPECT_FALSE(picture::LandmarkModel::read(dir / "missing.dat").ok());

  // Through the finders' loader the sentence names the file.
  fs::create_directories(dir / "models");
  testkit::write_file(dir / "models" / "shape_predictor_68_face_landmarks.dat", whole.substr(0, 100'000));
  const auto loaded = picture::load_landmark_model(dir / "sidecar");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().rfind("the face landmark model " + (dir / "models").string(), 0), 0u) << loaded.error();
}
