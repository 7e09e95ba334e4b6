#pragma once
// The engine's burst-detector seam on an EnhancedBurstDetector of its own.
// Header only: link torva::vorn_core where it is used.

#include <memory>
#include <span>

#include "engine/BlockPorts.h"
#include "vorn/EnhancedBurstDetector.h"

namespace torva {

class EnhancedBurstPort : public BurstDetectorPort {
 public:
  bool detectBurst(const double* block12k, double& frequencyHz) override {
    const auto report = detector_->process(
        std::span<const double, EnhancedBurstDetector::kInputBlockLength>(block12k, EnhancedBurstDetector::kInputBlockLength));
    if (report.detected) frequencyHz = report.frequencyHz;
    return report.detected;
  }
  void restart() override { detector_->restart(); }
  const EnhancedBurstDetector& detector() const { return *detector_; }

 private:
  // About 0.5 MB of history: on the heap.
  std::unique_ptr<EnhancedBurstDetector> detector_ = std::make_unique<EnhancedBurstDetector>();
};

}  // namespace torva
