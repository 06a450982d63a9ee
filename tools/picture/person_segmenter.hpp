// People masks of pictures: one byte per pixel, high where a person is, at the segmenter's own
// size (callers scale it to their frame). `PersonSegmenter` is the seam the tools and their tests
// script; the one engine is MediaPipe's selfie segmentation model, converted to ONNX
// (scripts/convert-selfie-segmentation) and run through OpenCV's DNN module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "picture/image.hpp"

namespace marlow::picture {

struct Mask {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bytes;  // width * height, rows from the top
};

class PersonSegmenter {
 public:
  virtual ~PersonSegmenter() = default;
  // Nothing when the segmentation could not run on this picture.
  virtual std::optional<Mask> segment(const Image& picture) = 0;
};

inline constexpr const char* SEGMENTATION_MODEL_FILE = "selfie_segmentation.onnx";

class SegmentationModel;
// The model beside the tools in <resources>/models (the folder above the executable's); fails with
// a sentence when it is not there or OpenCV cannot read it.
core::Result<std::shared_ptr<const SegmentationModel>> load_segmentation_model(const std::filesystem::path& exe_dir);
// One segmenter per thread (each runs its own network); the model's bytes are shared.
std::unique_ptr<PersonSegmenter> onnx_person_segmenter(std::shared_ptr<const SegmentationModel> model);

}  // namespace marlow::picture
