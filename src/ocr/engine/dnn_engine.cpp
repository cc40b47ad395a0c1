// The DNN recogniser: detection (detector.cpp), the line work (lines.cpp) and line recognition
// (line_recognizer.cpp) on OpenCV's DNN module, with the layers of ours in net_layers.cpp.
#include <fmt/format.h>

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "ocr/engine/detector.hpp"
#include "ocr/engine/line_recognizer.hpp"
#include "ocr/engine/lines.hpp"
#include "ocr/engine/recognizers.hpp"
#include "ocr/engine/workers.hpp"

namespace ocr::engine {

namespace {

// The processors this process may run on.
std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// How many lanes a call reads its lines on: a few lines on at most two (the two threads of the
// nets), five or more fanned out over the cores the process may use, up to kMaxLanes.
std::size_t lanes_for(std::size_t lines) {
  return lines < 5 ? std::min<std::size_t>(2, lines) : std::min(kMaxLanes, usable_cores());
}

// What one recognition at a time needs: a detector and the lanes' nets (each made when its lane
// first reads a line).
struct DnnWorker {
  DnnWorker(const ModelBlobs& models, const CharTable& table) : det(models.det) {
    for (std::size_t i = 0; i < kMaxLanes; ++i) lanes.emplace_back(models, table);
  }
  Detector det;
  std::vector<LineRecognizer> lanes;
};

class DnnRecognizer final : public Recognizer {
 public:
  DnnRecognizer(const ModelBlobs& models, CharTable table)
      : models_(models), table_(std::move(table)), workers_(make_workers(models_, table_)) {}
  std::string_view backend() const override { return "dnn"; }

  core::Result<std::vector<Region>> recognize(const RgbImage& image) override {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3)
      return core::fail("Invalid parameter: empty image");
    auto w = workers_.borrow();
    try {
      // The image is never copied whole: the nets' inputs are filled from its pixels as they are.
      cv::Mat rgb(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.pixels.data()));
      ZV_TRY(boxes, w->det.detect(rgb));
      ZV_TRY(read, read_lines(std::span(w->lanes).first(lanes_for(boxes->size())), rgb, *boxes));
      lanes_ += read->lanes;
      pooled_ += read->pooled;
      return std::move(read->regions);
    } catch (const cv::Exception& e) {
      return core::fail(fmt::format("Image processing error: {}", e.what()));
    }
  }

  LaneCount lane_count() const override { return {lanes_.load(), pooled_.load()}; }

  void release_working_memory() override {
    workers_.with_every_worker([](DnnWorker& w) {
      w.det.release();
      for (auto& lane : w.lanes) lane.shrink();
    });
    ::malloc_trim(0);
  }

  // One worker's nets made now, so a model that cannot load fails the creation.
  core::Status prepare() {
    auto w = workers_.borrow();
    ZV_CHECK(w->det.net_for(960, 544));
    return w->lanes.front().prepare();
  }

 private:
  static std::vector<std::unique_ptr<DnnWorker>> make_workers(const ModelBlobs& models, const CharTable& table) {
    std::vector<std::unique_ptr<DnnWorker>> workers;
    for (int i = 0; i < kWorkers; ++i) workers.push_back(std::make_unique<DnnWorker>(models, table));
    return workers;
  }

  ModelBlobs models_;
  CharTable table_;
  WorkerSet<DnnWorker> workers_;
  std::atomic<std::size_t> lanes_{0}, pooled_{0};
};

}  // namespace

core::Result<std::unique_ptr<Recognizer>> make_dnn_recognizer(const ModelBlobs& models) {
  if (models.rec.empty()) return core::fail("Model loading failed: no recognition model");
  CharTable table = CharTable::parse(models.keys);
  if (table.classes() != models.rec_bias.size())
    return core::fail(fmt::format("Charset parsing error: {} classes for a model of {}", table.classes(),
                                  models.rec_bias.size()));
  auto rec = std::make_unique<DnnRecognizer>(models, std::move(table));
  ZV_CHECK(rec->prepare());
  return std::unique_ptr<Recognizer>(std::move(rec));
}

}  // namespace ocr::engine
