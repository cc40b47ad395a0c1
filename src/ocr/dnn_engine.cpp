// The DNN recogniser: detection (detector.cpp), the line work (lines.cpp) and line recognition
// (line_recognizer.cpp) on OpenCV's DNN module, with the layers of ours in net_layers.cpp.
#include <fmt/format.h>

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "ocr/detector.hpp"
#include "ocr/engine.hpp"
#include "ocr/line_recognizer.hpp"
#include "ocr/lines.hpp"
#include "ocr/workers.hpp"

namespace ocr {

namespace {

// A call's lines are read on two lanes at once, each with a recognition net of its own.
constexpr int kLanes = 2;

// What one recognition at a time needs: a detector and the lanes' nets.
struct DnnWorker {
  DnnWorker(const ModelBlobs& models, const CharTable& table) : det(models.det) {
    for (int i = 0; i < kLanes; ++i) lanes.emplace_back(models, table);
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
      return read_lines(w->lanes, rgb, *boxes);
    } catch (const cv::Exception& e) {
      return core::fail(fmt::format("Image processing error: {}", e.what()));
    }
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

}  // namespace ocr
