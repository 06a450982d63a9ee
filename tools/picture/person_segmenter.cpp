/*
 * Turns RGBA pictures into person masks with a neural network that OpenCV's DNN module runs on the
 * CPU. The loader checks the ONNX file's size, reads it whole and parses it once as a test,
 * keeping only the bytes. Each segmenter then parses those shared bytes into a network of its own,
 * since a forward pass changes the network's state. Loading failures come back as sentences,
 * OpenCV failures on a picture as no mask.
 */
#include "picture/person_segmenter.hpp"

#include <cmath>
#include <fstream>
#include <iterator>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

namespace marlow::picture {

class SegmentationModel {
 public:
  std::vector<std::uint8_t> onnx;
};

namespace {

// The model's input: RGB in 0..1, this size, the picture squeezed to it (the mask is scaled back).
constexpr int MODEL_SIDE = 256;
// The file is a few hundred kilobytes; anything far larger is not our model.
constexpr std::uintmax_t MODEL_BYTES_MAX = 64u << 20;

class OnnxSegmenter final : public PersonSegmenter {
 public:
  explicit OnnxSegmenter(std::shared_ptr<const SegmentationModel> model) : model_(std::move(model)) {
    net_ = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(model_->onnx.data()), model_->onnx.size());
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  }

  std::optional<Mask> segment(const Image& picture) override {
    if (picture.empty() || picture.format != PixelFormat::Rgba) return std::nullopt;
    try {
      // A view over the picture's bytes, not a copy: the const_cast only satisfies cv::Mat's
      // constructor, and the pixels are only read.
      const cv::Mat rgba(picture.height, picture.width, CV_8UC4, const_cast<std::uint8_t*>(picture.bytes.data()));
      cv::Mat rgb, small;
      cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);
      cv::resize(rgb, small, cv::Size(MODEL_SIDE, MODEL_SIDE), 0, 0,
                 picture.width > MODEL_SIDE || picture.height > MODEL_SIDE ? cv::INTER_AREA : cv::INTER_LINEAR);
      // Gives a 1 x 3 x 256 x 256 float blob; the channels stay in RGB order because blobFromImage
      // does not swap them by default.
      net_.setInput(cv::dnn::blobFromImage(small, 1.0 / 255.0));
      const cv::Mat out = net_.forward();
      // The loop below reads 256 * 256 floats from the start of the output, so another height or
      // width is refused first.
      if (out.dims != 4 || out.size[2] != MODEL_SIDE || out.size[3] != MODEL_SIDE) return std::nullopt;
      Mask m{MODEL_SIDE, MODEL_SIDE, std::vector<std::uint8_t>(static_cast<std::size_t>(MODEL_SIDE) * MODEL_SIDE)};
      const float* p = out.ptr<float>();
      for (std::size_t i = 0; i < m.bytes.size(); ++i) {
        // NaN and infinities become 0 and the rest is clamped to 0..1; 0.5 gives 127.5, which
        // lround makes 128.
        const float v = std::isfinite(p[i]) ? std::min(std::max(p[i], 0.0f), 1.0f) : 0.0f;
        m.bytes[i] = static_cast<std::uint8_t>(std::lround(v * 255.0f));
      }
      return m;
    } catch (const cv::Exception&) {
      return std::nullopt;
    }
  }

 private:
  std::shared_ptr<const SegmentationModel> model_;
  cv::dnn::Net net_;
};

}  // namespace

core::Result<std::shared_ptr<const SegmentationModel>> load_segmentation_model(const std::filesystem::path& exe_dir) {
  // An exe_dir of /opt/app/bin leads to /opt/app/models.
  const auto path = exe_dir.parent_path() / "models" / SEGMENTATION_MODEL_FILE;
  std::error_code ec;
  const auto size = std::filesystem::is_regular_file(path, ec) ? std::filesystem::file_size(path, ec) : 0;
  if (ec || size == 0) return core::err("the person segmentation model " + path.string() + " is not installed");
  if (size > MODEL_BYTES_MAX)
    return core::err("the person segmentation model " + path.string() + " is not the model this build ships");
  std::ifstream in(path, std::ios::binary);
  auto model = std::make_shared<SegmentationModel>();
  model->onnx.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A file that did not open leaves the buffer empty, so this catches that as well as a short
  // read.
  if (model->onnx.size() != size)
    return core::err("the person segmentation model " + path.string() + " could not be read");
  try {
    (void)cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(model->onnx.data()), model->onnx.size());
  } catch (const cv::Exception& e) {
    return core::err("the person segmentation model " + path.string() + " could not be loaded: " + e.what());
  }
  return std::shared_ptr<const SegmentationModel>(std::move(model));
}

std::unique_ptr<PersonSegmenter> onnx_person_segmenter(std::shared_ptr<const SegmentationModel> model) {
  return std::make_unique<OnnxSegmenter>(std::move(model));
}

}  // namespace marlow::picture
