#pragma once
// The GUI timer's signal processing, once per 150 ms tick: turns the
// processing thread's spectra (spectrumBins, 6.25 Hz bins, bin j at
// (j + 48) x 6.25 Hz) and per-carrier phase errors [quarter turns] into what
// the graph draws, keeps the frequency-acquisition score of bins 100..299,
// and carries out the operator's tuning clicks by writing centreFrequency
// and then setting retunePending. Runs on the GUI thread only.

#include <array>
#include <cstdint>

#include "engine/TerminalState.h"

namespace torva {

class DisplayAveraging {
 public:
  static constexpr int kFirstScoredBin = 100;
  static constexpr int kLastScoredBin = 299;
  static constexpr int kNoSignalBin = 148;  // 1225 Hz: where acquisition lands on silence
  static constexpr int kLowestClickBin = 100;   // 925 Hz
  static constexpr int kHighestClickBin = 300;  // 2175 Hz
  static constexpr double kBinSpacingHz = 6.25;
  static constexpr int kBinOffset = 48;  // bin j is (j + 48) x 6.25 Hz

  explicit DisplayAveraging(TerminalState& state) : state_(state) {}

  // Every timer tick, after the end-of-transmit step and before the repaint:
  // scores a new spectrum and takes a pending click when receiving, drops
  // the click otherwise, then averages for the display mode. Does not
  // allocate.
  void updateDisplays();
  // Left button anywhere in the graph: acquire at the next qualifying tick.
  void requestAcquisition();
  // Right button at column x, the low 16 bits of the press's x position:
  // tunes to the clicked bin (limited to 100..300) at once; the retune is
  // requested at the next qualifying tick.
  void tuneToBin(uint16_t x);

  const std::array<double, kSpectrumBinCount>& displaySpectrum() const { return displaySpectrum_; }
  const std::array<double, kSpectrumBinCount>& acquisitionMetric() const { return acquisitionMetric_; }
  const std::array<double, kCarrierCount>& phaseErrorTrace() const { return phaseErrorTrace_; }  // [pixels]

 private:
  TerminalState& state_;
  // The GUI's own copies of the published arrays, taken once per tick so one
  // tick works on one consistent-enough picture.
  std::array<double, kSpectrumBinCount> spectrumBins_{};
  std::array<double, kCarrierCount> carrierPhaseErrors_{};  // [quarter turns]

  std::array<double, kSpectrumBinCount> displaySpectrum_{};
  std::array<double, kSpectrumBinCount> acquisitionMetric_{};  // only 100..299 are computed
  std::array<double, kCarrierCount> phaseErrorTrace_{};        // [pixels], 400 per quarter turn
};

}  // namespace torva
