/*
 * Searches a grey picture for faces as dlib's detector does, spreading the work over a shared pool
 * of threads. FrontalSearch shrinks the picture level by level on the calling thread, then makes
 * two pool runs: features per level, then filters per level and detector, which read what the
 * first run wrote. Each task writes only its own slot of a vector sized beforehand, so results
 * need no lock; gathering them is single-threaded. The free functions around it prepare grey
 * planes, enlarge or crop them, and map the rectangles found back to the caller's pixels.
 */
#include "picture/frontal_search.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <dlib/image_transforms/interpolation.h>
#include <dlib/revision.h>

#include "picture/frontal_detector.hpp"
#include "picture/pyramid_levels.hpp"

namespace marlow::picture {
namespace {

// At most this many threads in the pool besides the callers.
constexpr unsigned POOL_MAX = 15;

// Tasks numbered 0..n-1, taken by the pool's threads and the caller alike; the caller returns
// when all are done. Searches on several threads at once share the pool.
class LevelPool {
 public:
  // hardware_concurrency may answer 0 when the count is unknown; the clamp makes that 2, which
  // leaves 1 thread besides the caller. Eight cores give 7 threads, 32 give POOL_MAX.
  static LevelPool& shared() {
    // Never destroyed: its threads wait for work until the process ends.
    static LevelPool* pool = new LevelPool(std::clamp(std::thread::hardware_concurrency(), 2u, POOL_MAX + 1) - 1);
    return *pool;
  }

  // The caller works on its own job, so a run gets done even while the pool's threads are all busy
  // with other jobs.
  void run(std::size_t n, const std::function<void(std::size_t)>& task) {
    if (n == 0) return;
    auto job = std::make_shared<Job>(task, n);
    {
      std::lock_guard<std::mutex> hold(lock_);
      jobs_.push_back(job);
    }
    wake_.notify_all();
    work(*job);
    std::unique_lock<std::mutex> hold(job->lock);
    // The caller can run out of indices while pool threads are still inside their last tasks.
    // Those tasks use the caller's locals, so it must not return, or throw, before the count is
    // full.
    job->finished.wait(hold, [&] { return job->done == job->n; });
    if (job->failure) std::rethrow_exception(job->failure);
  }

 private:
  // Held by shared_ptr because a pool thread may still touch the counters after the caller has
  // returned. The task reference is dead by then, but it is not called again: no index below n is
  // left.
  struct Job {
    Job(const std::function<void(std::size_t)>& t, std::size_t count) : task(t), n(count) {}
    const std::function<void(std::size_t)>& task;
    const std::size_t n;
    // Goes past n, since each thread learns that nothing is left by taking one index too many.
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::condition_variable finished;
    std::size_t done = 0;
    std::exception_ptr failure;
  };

  // The detached threads keep using this object, so it must outlive them.
  explicit LevelPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) std::thread([this] { serve(); }).detach();
  }

  static void work(Job& job) {
    for (std::size_t i; (i = job.next.fetch_add(1)) < job.n;) {
      std::exception_ptr failure;
      try {
        job.task(i);
      } catch (...) {
        failure = std::current_exception();
      }
      // A task that threw is counted like any other, or the caller would wait for ever. The first
      // failure recorded is the one rethrown; the remaining tasks still run.
      std::lock_guard<std::mutex> hold(job.lock);
      if (failure && !job.failure) job.failure = failure;
      if (++job.done == job.n) job.finished.notify_all();
    }
  }

  void serve() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> hold(lock_);
        // A job stays at the front while it has indices to give, so several threads can join it.
        // Used-up jobs are dropped here, under lock_, not by the run that queued them.
        wake_.wait(hold, [&] {
          while (!jobs_.empty() && jobs_.front()->next.load() >= jobs_.front()->n) jobs_.pop_front();  // all taken
          return !jobs_.empty();
        });
        job = jobs_.front();
      }
      work(*job);
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
};

}  // namespace

FrontalSearch::FrontalSearch(const dlib::frontal_face_detector& detector) : overlap_(detector.get_overlap_tester()) {
  const Scanner& scanner = detector.get_scanner();
  features_ = scanner.get_feature_extractor();
  cell_ = static_cast<int>(scanner.get_cell_size());
  padding_ = static_cast<long>(scanner.get_padding());
  window_w_ = static_cast<long>(scanner.get_fhog_window_width());
  window_h_ = static_cast<long>(scanner.get_fhog_window_height());
  min_w_ = scanner.get_min_pyramid_layer_width();
  min_h_ = scanner.get_min_pyramid_layer_height();
  max_levels_ = scanner.get_max_pyramid_levels();
  const long dims = scanner.get_num_dimensions();
  filters_ = filter_banks(detector);
  // The weight vector holds dims weights followed by the detector's threshold, so index dims reads
  // that last element.
  for (unsigned long i = 0; i < detector.num_detectors(); ++i) thresholds_.push_back(detector.get_w(i)(dims));
}

std::vector<dlib::rect_detection> FrontalSearch::operator()(const dlib::array2d<unsigned char>& img,
                                                            double adjust_threshold) const {
  using Pyramid = Scanner::pyramid_type;
  static_assert(std::is_same_v<Pyramid, dlib::pyramid_down<6>>, "next_level makes pyramid_down<6>'s levels");
  const int cell = cell_;
  const long padding = padding_, win_w = window_w_, win_h = window_h_;
  const auto& fe = features_;
  Pyramid pyr;

  // The levels as the scanner counts them, each level's picture made from the one before.
  std::size_t levels = 0;
  dlib::rectangle rect = dlib::get_rect(img);
  // The count goes up before the size is tested, so even a tiny picture gets one level. If two
  // shrinks stay large enough and the third does not, levels is 3: the picture itself and two
  // smaller ones.
  do {
    rect = pyr.rect_down(rect);
    ++levels;
  } while (rect.width() >= min_w_ && rect.height() >= min_h_ && levels < max_levels_);
  // Level 0 is img itself and is not copied, so level l lives in pictures[l - 1].
  std::vector<dlib::array2d<unsigned char>> pictures(levels > 0 ? levels - 1 : 0);
  for (std::size_t l = 1; l < levels; ++l) next_level(l == 1 ? img : pictures[l - 2], pictures[l - 1]);

  std::vector<dlib::array<dlib::array2d<float>>> feats(levels);
  LevelPool& pool = LevelPool::shared();
  // Taken in order, the largest level first: the last task to start is a small one.
  pool.run(levels, [&](std::size_t l) {
    // The padding is the window's size, and feats_to_image below is given the same cell and
    // window; the two must agree for boxes to land on the right pixels.
    hog_features(l == 0 ? img : pictures[l - 1], feats[l], cell, static_cast<int>(win_h), static_cast<int>(win_w));
  });

  const std::size_t detectors = filters_.size();
  std::vector<std::vector<std::pair<double, dlib::rectangle>>> found(levels * detectors);
  pool.run(levels * detectors, [&](std::size_t k) {
    // With five detectors, k = 13 is level 2, detector 3.
    const std::size_t l = k / detectors, i = k % detectors;
    const double thresh = thresholds_[i] + adjust_threshold;
    dlib::array2d<float> saliency;
    const dlib::rectangle area = filters_[i].apply(feats[l], saliency);
    for (long r = area.top(); r <= area.bottom(); ++r)
      for (long c = area.left(); c <= area.right(); ++c)
        if (saliency[r][c] >= thresh) {
          // The window centred on this cell loses its padding on both sides, is turned into pixels
          // of level l, and is then scaled up l levels to img's pixels.
          dlib::rectangle box = fe.feats_to_image(
              dlib::centered_rect(dlib::point(c, r), win_w - 2 * padding, win_h - 2 * padding), cell, win_h, win_w);
          found[k].emplace_back(saliency[r][c], pyr.rect_up(box, static_cast<unsigned int>(l)));
        }
  });

  // Gathered as the detector gathers them: each detector's over the levels in order, sorted by
  // score, then all detectors' sorted together and kept where they overlap none kept before.
  std::vector<dlib::rect_detection> all;
  for (std::size_t i = 0; i < detectors; ++i) {
    std::vector<std::pair<double, dlib::rectangle>> dets;
    for (std::size_t l = 0; l < levels; ++l)
      dets.insert(dets.end(), found[l * detectors + i].begin(), found[l * detectors + i].end());
    // Reverse iterators put the highest score first. std::sort may reorder equal scores, so the
    // order in which they were gathered also matters for the same answer.
    std::sort(dets.rbegin(), dets.rend(), dlib::impl::compare_pair_rect);
    for (const auto& d : dets) {
      dlib::rect_detection det;
      // Measured from the detector's own threshold, without the adjustment: with threshold 1.2 and
      // adjustment -0.3, a score of 1.0 passes and gets confidence -0.2.
      det.detection_confidence = d.first - thresholds_[i];
      det.weight_index = i;
      det.rect = d.second;
      all.push_back(det);
    }
  }
  if (detectors > 1) std::sort(all.rbegin(), all.rend());
  std::vector<dlib::rect_detection> kept;
  // Best first, so a detection can only be dropped in favour of one sorted ahead of it.
  for (const auto& d : all) {
    const bool overlaps =
        std::any_of(kept.begin(), kept.end(), [&](const dlib::rect_detection& k) { return overlap_(k.rect, d.rect); });
    if (!overlaps) kept.push_back(d);
  }
  return kept;
}

void to_gray_plane(const Image& picture, GrayPlane& out) {
  // Returns early because taking the address of a row's first pixel below needs at least one
  // pixel.
  if (picture.empty()) {
    out.set_size(0, 0);
    return;
  }
  out.set_size(picture.height, picture.width);
  const std::size_t w = static_cast<std::size_t>(picture.width);
  for (int y = 0; y < picture.height; ++y) {
    unsigned char* row = &out[y][0];
    if (picture.format == PixelFormat::Gray) {
      std::copy_n(picture.bytes.data() + w * y, w, row);
    } else {
      const std::uint8_t* rgba = picture.bytes.data() + w * 4 * y;
      for (std::size_t x = 0; x < w; ++x) row[x] = gray_of(rgba + 4 * x);
    }
  }
}

std::vector<dlib::rect_detection> search_plane(const FrontalSearch& search, const GrayPlane& img, double threshold,
                                               bool twice) {
  if (!twice) return search(img, threshold);
  GrayPlane up;
  dlib::pyramid_up(img, up, dlib::pyramid_down<2>());
  std::vector<dlib::rect_detection> found = search(up, threshold);
  // Right and bottom are inclusive, so they are halved as exclusive edges: 100 to 179, 80 pixels
  // wide, becomes 50 to 89, 40 wide.
  for (auto& d : found)
    d.rect = dlib::rectangle(d.rect.left() / 2, d.rect.top() / 2, (d.rect.right() + 1) / 2 - 1,
                             (d.rect.bottom() + 1) / 2 - 1);
  return found;
}

std::vector<FaceBox> find_faces(const FrontalSearch& search, const GrayPlane& img, bool small_twice) {
  std::vector<FaceBox> faces;
  // An adjustment of 0.0 leaves the detectors' own thresholds in force.
  for (const auto& d : search_plane(search, img, 0.0, small_twice && std::max(img.nc(), img.nr()) < TWICE_BELOW))
    faces.push_back(face_box(d));
  return faces;
}

std::vector<dlib::rect_detection> search_around(const FrontalSearch& search, const GrayPlane& img,
                                                const dlib::rectangle& box, double threshold) {
  const long pad_x = std::lround(box.width() * FOLLOW_PAD), pad_y = std::lround(box.height() * FOLLOW_PAD);
  // x1 and y1 are exclusive. A box from 100 to 179 is 80 wide and padded by 40, so columns 60 to
  // 219 are searched, less what falls outside the picture.
  const long x0 = std::max(0L, box.left() - pad_x), y0 = std::max(0L, box.top() - pad_y);
  const long x1 = std::min(img.nc(), box.right() + 1 + pad_x), y1 = std::min(img.nr(), box.bottom() + 1 + pad_y);
  // A box wholly outside the picture makes a difference negative, and ends here too.
  if (x1 - x0 < 8 || y1 - y0 < 8) return {};
  GrayPlane part;
  part.set_size(y1 - y0, x1 - x0);
  for (long y = y0; y < y1; ++y)
    for (long x = x0; x < x1; ++x) part[y - y0][x - x0] = img[y][x];
  std::vector<dlib::rect_detection> found =
      search_plane(search, part, threshold, std::min(box.width(), box.height()) < FOLLOW_TWICE_BELOW);
  // search_plane has already undone any doubling, so the offset is added in img's pixels.
  // FOLLOW_MIN_OVERLAP is not applied here.
  for (auto& d : found) d.rect = dlib::translate_rect(d.rect, x0, y0);
  return found;
}

double box_overlap(const dlib::rectangle& a, const dlib::rectangle& b) {
  const dlib::drectangle da(a), db(b);
  const double inter = da.intersect(db).area();
  // The shared part is counted once: areas of 100 and 100 sharing 50 give 50 / 150, a third.
  const double uni = da.area() + db.area() - inter;
  return uni > 0 ? inter / uni : 0.0;
}

std::string frontal_engine() {
  return "dlib-" + std::to_string(DLIB_MAJOR_VERSION) + "." + std::to_string(DLIB_MINOR_VERSION) + "-hog";
}

FaceBox face_box(const dlib::rect_detection& d) {
  const auto& r = d.rect;
  return FaceBox{static_cast<int>(r.left()), static_cast<int>(r.top()), static_cast<int>(r.right() + 1),
                 static_cast<int>(r.bottom() + 1), d.detection_confidence};
}

// Banks come in detector order, so filters_[i] belongs with thresholds_[i].
std::vector<HogFilters> filter_banks(const dlib::frontal_face_detector& detector) {
  std::vector<HogFilters> banks;
  for (unsigned long i = 0; i < detector.num_detectors(); ++i)
    banks.emplace_back(detector.get_scanner().build_fhog_filterbank(detector.get_w(i)));
  return banks;
}

void dlib_hog_features(const dlib::array2d<unsigned char>& img, HogPlanes& hog, int cell, int rows_padding,
                       int cols_padding) {
  dlib::extract_fhog_features(img, hog, cell, rows_padding, cols_padding);
}

void dlib_next_level(const dlib::array2d<unsigned char>& picture, dlib::array2d<unsigned char>& smaller) {
  dlib::pyramid_down<6>()(picture, smaller);
}

dlib::rectangle HogFilters::apply_dlib(const HogPlanes& feats, dlib::array2d<float>& saliency) const {
  return dlib::impl::apply_filters_to_fhog(bank_, feats, saliency);
}

std::vector<dlib::rect_detection> frontal_detections(const Image& gray, double adjust_threshold, bool side_by_side) {
  // The signs are tested before the casts, which would turn a negative size into a huge one.
  if (gray.format != PixelFormat::Gray || gray.width <= 0 || gray.height <= 0 ||
      gray.bytes.size() != static_cast<std::size_t>(gray.width) * static_cast<std::size_t>(gray.height))
    return {};
  GrayPlane img;
  to_gray_plane(gray, img);
  if (side_by_side) return FrontalSearch(frontal_detector())(img, adjust_threshold);
  // The detector's call loads the picture into its scanner and so changes it; hence a copy of its
  // own.
  dlib::frontal_face_detector own = frontal_detector();
  std::vector<dlib::rect_detection> found;
  own(img, found, adjust_threshold);
  return found;
}

}  // namespace marlow::picture
