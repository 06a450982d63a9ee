#include "picture/landmark_model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <sys/mman.h>

namespace marlow::picture {
namespace {

// Bounds on what a model file may ask for before anything is allocated: the 68-point model has 15
// cascades of 500 trees of depth 4, 136 numbers a shape and 500 feature pixels a cascade.
constexpr std::uint64_t CASCADES_MAX = 1000;
constexpr std::uint64_t TREES_MAX = 100'000;
constexpr std::uint64_t SPLITS_MAX = (1u << 16) - 1;
constexpr std::uint64_t SHAPE_MAX = 100'000;
constexpr std::uint64_t PIXELS_MAX = 1'000'000;
// The fewest bytes one serialised float takes (two integers of one byte each, with their
// control bytes): a count of floats past the file's remaining bytes over this is not in the file.
constexpr std::uint64_t FLOAT_BYTES_MIN = 4;
constexpr std::size_t CHUNK = 1 << 20;
// Bytes a float's two integers take at most when read at once (1 + 7 and 1 + 2), with the eight a
// mantissa is loaded as.
constexpr std::size_t FAST_BYTES = 16;
// The largest model file read (the 68-point model is 95 MiB).
constexpr std::uint64_t FILE_MAX = 1ull << 30;
// How many trees ahead the leaves of a cascade are fetched while one is added, and the cache's line.
constexpr std::size_t LEAVES_AHEAD = 8;
constexpr std::size_t CACHE_LINE = 64;
// dlib's markers for numbers that are not finite, in place of the exponent.
constexpr std::int64_t EXPONENT_INF = 32000, EXPONENT_NINF = 32001;

// dlib's serialised numbers, read in chunks from the file. Every read fails with a sentence
// (`bad` set) rather than throwing; once bad, reads give zero.
class Reader {
 public:
  explicit Reader(std::FILE* f) : f_(f), buf_(CHUNK) {
    if (std::fseek(f, 0, SEEK_END) == 0) {
      const long size = std::ftell(f);
      if (size > 0) size_ = static_cast<std::uint64_t>(size);
    }
    std::rewind(f);
  }
  bool bad() const { return !why_.empty(); }
  const std::string& why() const { return why_; }
  void fail(std::string why) {
    if (why_.empty()) why_ = std::move(why);
  }
  std::uint64_t size() const { return size_; }
  std::uint64_t left() const { return size_ > read_ ? size_ - read_ : 0; }

  // dlib's integers: a control byte (the count of bytes that follow, and for signed types 0x80
  // when negative; an unsigned one with 0x80 set is not one dlib wrote), then the magnitude's
  // bytes, lowest first.
  std::uint64_t unsigned_int(unsigned max_bytes) { return magnitude(byte() & 0x8F, max_bytes); }
  std::int64_t signed_int(unsigned max_bytes) {
    const int control = byte();
    const std::uint64_t m = magnitude(control & 0x0F, max_bytes);
    // A magnitude of eight bytes may not fit: dlib writes none such for the numbers read here.
    if (m > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail("a number in it is too large");
      return 0;
    }
    const auto v = static_cast<std::int64_t>(m);
    return (control & 0x80) ? -v : v;
  }
  // A float as dlib writes it: a mantissa and a power of two (the older text form is refused).
  float real() {
    if (bad()) return 0;
    // Most floats: both integers whole in the buffer, a mantissa of at most seven bytes and an
    // exponent of one or two, read at once; anything else (and every failure) takes the steps below.
    if (have_ - at_ >= FAST_BYTES) {
      const unsigned char* p = buf_.data() + at_;
      const unsigned c1 = p[0], n1 = c1 & 0x0F;
      const unsigned c2 = p[1 + (n1 & 7)], n2 = c2 & 0x0F;
      if (!(c1 & 0x70) && n1 >= 1 && n1 <= 7 && n2 >= 1 && n2 <= 2) {
        std::uint64_t m = 0;
        std::memcpy(&m, p + 1, sizeof m);
        if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
        m &= (std::uint64_t{1} << (8 * n1)) - 1;
        const std::uint64_t e = n2 == 2 ? p[2 + n1] | (std::uint64_t{p[3 + n1]} << 8) : p[2 + n1];
        at_ += 2 + n1 + n2;
        read_ += 2 + n1 + n2;
        const auto mantissa = (c1 & 0x80) ? -static_cast<std::int64_t>(m) : static_cast<std::int64_t>(m);
        const auto exponent = (c2 & 0x80) ? -static_cast<std::int64_t>(e) : static_cast<std::int64_t>(e);
        return from_parts(mantissa, exponent);
      }
    }
    if (peek() & 0x70) {
      fail("it holds numbers in dlib's old text form");
      return 0;
    }
    const std::int64_t mantissa = signed_int(8);
    const std::int64_t exponent = signed_int(2);
    return from_parts(mantissa, exponent);
  }
  // A count of things the file says follow, each at least `bytes_each` bytes long, no more than `max`.
  std::uint64_t count(std::uint64_t max, std::uint64_t bytes_each) {
    const std::uint64_t n = unsigned_int(8);
    if (n > max || (bytes_each > 0 && n > left() / bytes_each)) {
      fail("it claims more than a shape model holds");
      return 0;
    }
    return n;
  }

 private:
  static float from_parts(std::int64_t mantissa, std::int64_t exponent) {
    if (exponent < EXPONENT_INF) return std::ldexp(static_cast<float>(mantissa), static_cast<int>(exponent));
    if (exponent == EXPONENT_INF) return std::numeric_limits<float>::infinity();
    if (exponent == EXPONENT_NINF) return -std::numeric_limits<float>::infinity();
    return std::numeric_limits<float>::quiet_NaN();
  }
  int peek() {
    if (at_ == have_ && !refill()) return 0;
    return buf_[at_];
  }
  int byte() {
    if (at_ == have_ && !refill()) return 0;
    ++read_;
    return buf_[at_++];
  }
  std::uint64_t magnitude(int size, unsigned max_bytes) {
    if (size == 0 || size > static_cast<int>(max_bytes)) {
      fail("a number in it is not one dlib wrote");
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i) v |= static_cast<std::uint64_t>(byte()) << (8 * i);
    return v;
  }
  bool refill() {
    if (bad()) return false;
    have_ = std::fread(buf_.data(), 1, buf_.size(), f_);
    at_ = 0;
    if (have_ == 0) {
      fail("it ends too soon");
      return false;
    }
    return true;
  }

  std::FILE* f_;
  std::vector<unsigned char> buf_;
  std::size_t at_ = 0, have_ = 0;
  std::uint64_t size_ = 0, read_ = 0;
  std::string why_;
};

}  // namespace

core::Result<LandmarkModel> LandmarkModel::read(const std::filesystem::path& file) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!f) return core::err(std::string("it cannot be opened"));
  Reader in(f.get());
  if (in.size() > FILE_MAX) return core::err(std::string("it is larger than any shape model"));
  LandmarkModel m;
  // Room for as many floats as the file could hold; only what the leaves fill is ever touched.
  {
    const std::size_t room = std::max<std::size_t>(in.size() / FLOAT_BYTES_MIN * sizeof(float), sizeof(float));
    void* p = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return core::err(std::string("there is no memory for it"));
    ::madvise(p, room, MADV_HUGEPAGE);
    m.leaves_.data = static_cast<float*>(p);
    m.leaves_.bytes = room;
  }
  std::uint64_t leaves = 0;  // floats
  // dlib's shape_predictor, as its serialize writes it: a version, the mean shape, the forests,
  // then each cascade's feature pixels (an anchor point of the shape and an offset from it).
  if (in.signed_int(4) != 1) return core::err(std::string("it is not a dlib shape model of a known version"));
  {
    const std::int64_t rows = in.signed_int(8), cols = in.signed_int(8);
    if (in.bad() || std::abs(cols) != 1 || rows == 0 || std::abs(rows) % 2 != 0 ||
        static_cast<std::uint64_t>(std::abs(rows)) > SHAPE_MAX)
      return core::err(in.bad() ? in.why() : std::string("its mean shape is not a list of points"));
    const long n = static_cast<long>(std::abs(rows));
    m.initial_shape_.set_size(n);
    for (long k = 0; k < n; ++k) m.initial_shape_(k) = in.real();
  }
  const auto shape = static_cast<std::uint64_t>(m.initial_shape_.size());
  const std::uint64_t cascades = in.count(CASCADES_MAX, 1);
  m.forests_.resize(cascades);
  for (auto& forest : m.forests_) {
    forest.resize(in.count(TREES_MAX, 2));
    for (auto& tree : forest) {
      const std::uint64_t splits = in.count(SPLITS_MAX, 3 + FLOAT_BYTES_MIN);
      tree.splits.resize(splits);
      for (auto& s : tree.splits) {
        s.idx1 = in.unsigned_int(8);
        s.idx2 = in.unsigned_int(8);
        s.thresh = in.real();
      }
      const std::uint64_t n = in.count(SPLITS_MAX + 1, 4 + shape * FLOAT_BYTES_MIN);
      // A full tree: one leaf more than its splits (dlib's walk down the tree assumes it).
      if (!in.bad() && n != splits + 1) return core::err(std::string("a tree in it is not a full tree"));
      if (n > in.left() / (shape * FLOAT_BYTES_MIN)) in.fail("it claims more than a shape model holds");
      if (in.bad()) return core::err(in.why());
      // Every float read came from at least FLOAT_BYTES_MIN bytes of the file: the room holds them.
      tree.first_leaf = leaves;
      float* leaf = m.leaves_.data + leaves;
      leaves += n * shape;
      for (std::uint64_t l = 0; l < n; ++l, leaf += shape) {
        const std::int64_t rows = in.signed_int(8), cols = in.signed_int(8);
        if (static_cast<std::uint64_t>(std::abs(rows)) != shape || std::abs(cols) != 1) {
          in.fail("a leaf in it is not a shape");
          break;
        }
        for (std::uint64_t k = 0; k < shape; ++k) leaf[k] = in.real();
      }
      if (in.bad()) return core::err(in.why());
    }
  }
  if (in.count(CASCADES_MAX, 1) != cascades) in.fail("its feature pixels do not match its cascades");
  m.anchor_idx_.resize(cascades);
  for (auto& anchors : m.anchor_idx_) {
    anchors.resize(in.count(PIXELS_MAX, 2));
    for (auto& a : anchors) a = in.unsigned_int(8);
  }
  if (in.count(CASCADES_MAX, 1) != cascades) in.fail("its feature pixels do not match its cascades");
  m.deltas_.resize(cascades);
  for (auto& deltas : m.deltas_) {
    deltas.resize(in.count(PIXELS_MAX, 2 * FLOAT_BYTES_MIN));
    for (auto& d : deltas) {
      d.x() = in.real();
      d.y() = in.real();
    }
  }
  if (in.bad()) return core::err(in.why());
  // Every index the prediction follows must lie inside what it indexes.
  for (std::size_t c = 0; c < cascades; ++c) {
    if (m.anchor_idx_[c].size() != m.deltas_[c].size())
      return core::err(std::string("its feature pixels do not match"));
    for (const auto a : m.anchor_idx_[c])
      if (a >= shape / 2) return core::err(std::string("a feature pixel in it is anchored to no point"));
    for (const auto& tree : m.forests_[c])
      for (const auto& s : tree.splits)
        if (s.idx1 >= m.deltas_[c].size() || s.idx2 >= m.deltas_[c].size())
          return core::err(std::string("a tree in it compares pixels it does not have"));
  }
  return m;
}

LandmarkModel::Leaves::Leaves(Leaves&& o) noexcept
    : data(std::exchange(o.data, nullptr)), bytes(std::exchange(o.bytes, 0)) {}

LandmarkModel::Leaves& LandmarkModel::Leaves::operator=(Leaves&& o) noexcept {
  if (this != &o) {
    if (data) ::munmap(data, bytes);
    data = std::exchange(o.data, nullptr);
    bytes = std::exchange(o.bytes, 0);
  }
  return *this;
}

LandmarkModel::Leaves::~Leaves() {
  if (data) ::munmap(data, bytes);
}

dlib::full_object_detection LandmarkModel::operator()(const dlib::array2d<unsigned char>& img,
                                                      const dlib::rectangle& rect) const {
  dlib::matrix<float, 0, 1> current_shape = initial_shape_;
  const auto shape = static_cast<std::size_t>(initial_shape_.size());
  std::vector<float> feature_pixel_values;
  std::vector<const float*> chosen;
  for (std::size_t iter = 0; iter < forests_.size(); ++iter) {
    dlib::impl::extract_feature_pixel_values(img, rect, current_shape, initial_shape_, anchor_idx_[iter], deltas_[iter],
                                             feature_pixel_values);
    // Every tree of a cascade reads the same pixel values: each one's leaf is chosen first (dlib's
    // regression_tree::operator(), down the tree by the pixel differences), then the leaves are
    // added in the trees' order, as dlib adds them. The leaves lie scattered over some 65 MB, so
    // the ones a few trees ahead are fetched while the one at hand is added.
    const auto& forest = forests_[iter];
    chosen.resize(forest.size());
    for (std::size_t t = 0; t < forest.size(); ++t) {
      const Tree& tree = forest[t];
      std::size_t i = 0;
      while (i < tree.splits.size()) {
        const auto& s = tree.splits[i];
        i = feature_pixel_values[s.idx1] - feature_pixel_values[s.idx2] > s.thresh ? 2 * i + 1 : 2 * i + 2;
      }
      chosen[t] = leaves_.data + tree.first_leaf + (i - tree.splits.size()) * shape;
    }
    float* const sum = current_shape.size() > 0 ? &current_shape(0) : nullptr;
    for (std::size_t t = 0; t < chosen.size(); ++t) {
      if (t + LEAVES_AHEAD < chosen.size()) {
        const char* ahead = reinterpret_cast<const char*>(chosen[t + LEAVES_AHEAD]);
        for (std::size_t b = 0; b < shape * sizeof(float); b += CACHE_LINE) __builtin_prefetch(ahead + b);
      }
      const float* __restrict leaf = chosen[t];
      for (std::size_t k = 0; k < shape; ++k) sum[k] += leaf[k];
    }
  }
  const dlib::point_transform_affine tform_to_img = dlib::impl::unnormalizing_tform(rect);
  std::vector<dlib::point> parts(shape / 2);
  for (std::size_t i = 0; i < parts.size(); ++i) parts[i] = tform_to_img(dlib::impl::location(current_shape, i));
  return dlib::full_object_detection(rect, parts);
}

}  // namespace marlow::picture
