#include "display/DisplayAveraging.h"

namespace torva {

void DisplayAveraging::updateDisplays() {
  // The count is read before the bins: the processing thread stores a
  // spectrum before it counts it, so the copy is at least that new.
  const bool newSpectrum = state_.rxActive != 0 && state_.spectrumCount >= 1;
  state_.spectrumBins.snapshot(spectrumBins_.data());

  if (newSpectrum) {
    for (int i = kFirstScoredBin; i <= kLastScoredBin; ++i) {
      // Large only where the spectrum is strong both 12.5 Hz below and
      // above; the 0.1 keeps silence finite. The weights 0.8 and 0.6 do not
      // sum to 1: a steady input settles at 3 m.
      const double a = spectrumBins_[i - 2];
      const double b = spectrumBins_[i + 2];
      const double m = (a * b) / (a + b + 0.1);
      acquisitionMetric_[i] = (4 * acquisitionMetric_[i] + 3 * m) * 0.2;
    }
    const int32_t click = state_.clickAction;
    if (click == 1) {
      // Strictly greater: the lowest bin wins a tie, and silence keeps 148.
      double bestScore = 0.0;
      int bestBin = kNoSignalBin;
      for (int i = kFirstScoredBin; i <= kLastScoredBin; ++i) {
        if (acquisitionMetric_[i] > bestScore) {
          bestScore = acquisitionMetric_[i];
          bestBin = i;
        }
      }
      state_.centreFrequency = (bestBin + kBinOffset) * kBinSpacingHz;
      state_.retunePending = 1;
      state_.clickAction = 0;
    } else if (click == 2) {
      // centreFrequency was written by tuneToBin at the click.
      state_.retunePending = 1;
      state_.clickAction = 0;
    }
    state_.spectrumCount = 0;
  } else {
    // Transmitting, or nothing new to score: the click is dropped.
    state_.clickAction = 0;
  }

  switch (state_.displayMode) {
    case kDisplaySpectrum:
      for (std::size_t i = 0; i < kSpectrumBinCount; ++i) {
        displaySpectrum_[i] = (9 * displaySpectrum_[i] + spectrumBins_[i]) * 0.1;
      }
      break;
    case kDisplayAcquisition:
      displaySpectrum_ = acquisitionMetric_;
      break;
    case kDisplayPhaseError:
      state_.carrierPhaseErrors.snapshot(carrierPhaseErrors_.data());
      for (std::size_t n = 0; n < kCarrierCount; ++n) {
        phaseErrorTrace_[n] = (9 * phaseErrorTrace_[n] + 400 * carrierPhaseErrors_[n]) * 0.1;
      }
      break;
    case kDisplayWaterfall:
    case kDisplayScrollingWaterfall:
      displaySpectrum_ = spectrumBins_;
      break;
    default:  // scope and constellation draw published data directly
      break;
  }
}

void DisplayAveraging::requestAcquisition() { state_.clickAction = 1; }

void DisplayAveraging::tuneToBin(uint16_t x) {
  int bin = x;
  if (bin >= kHighestClickBin) {
    bin = kHighestClickBin;
  } else if (bin <= kLowestClickBin) {
    bin = kLowestClickBin;
  }
  state_.centreFrequency = (bin + kBinOffset) * kBinSpacingHz;
  state_.clickAction = 2;
}

}  // namespace torva
