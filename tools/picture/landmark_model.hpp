// The loaded 68-point shape model, shared read-only by the landmark finders and face trackers
// (private to the picture layer: callers hold it only through a pointer).
//
// It is dlib's shape predictor (a cascade of regression-tree forests) held in arrays of our own:
// dlib's reader of the model file spent about a second of CPU and 120,000 allocations on a file of
// 16 million floats, one stream call and one small matrix each. The file is read here in one
// pass, every leaf into one array, each number decoded as dlib decodes it; the points are placed
// with dlib's own feature and transform functions and the leaves summed in dlib's order, so the
// landmarks are the ones dlib's predictor gives, bit for bit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include <dlib/image_processing/full_object_detection.h>
#include <dlib/image_processing/shape_predictor.h>

#include "core/result.hpp"

namespace marlow::picture {

class LandmarkModel {
 public:
  // The model in dlib's serialised form (shape_predictor_68_face_landmarks.dat); fails with what is
  // wrong with the file.
  static core::Result<LandmarkModel> read(const std::filesystem::path& file);

  std::size_t num_parts() const { return static_cast<std::size_t>(initial_shape_.size() / 2); }

  // The points of the face in `rect` on a grey picture: dlib's shape_predictor::operator().
  dlib::full_object_detection operator()(const dlib::array2d<unsigned char>& img, const dlib::rectangle& rect) const;

 private:
  struct Tree {
    std::vector<dlib::impl::split_feature> splits;  // a full binary tree, level by level
    std::size_t first_leaf = 0;                     // where its leaves start in `leaves_`, in floats
  };
  // Every leaf of every tree, one after another, `initial_shape_.size()` floats each (some 65 MB):
  // one mapping, on huge pages where the system gives them, since tens of thousands of page faults
  // cost as much as the reading itself.
  struct Leaves {
    float* data = nullptr;
    std::size_t bytes = 0;
    Leaves() = default;
    Leaves(Leaves&& o) noexcept;
    Leaves& operator=(Leaves&& o) noexcept;
    ~Leaves();
  };
  dlib::matrix<float, 0, 1> initial_shape_;
  std::vector<std::vector<Tree>> forests_;
  Leaves leaves_;
  std::vector<std::vector<unsigned long>> anchor_idx_;
  std::vector<std::vector<dlib::vector<float, 2>>> deltas_;
};

}  // namespace marlow::picture
