#pragma once
// The one record shared by the GUI thread and the processing thread.
//
// No locks: every field is read and written as a whole. Scalars are atomics
// with acquire loads and release stores, so a flag set after its data
// (retunePending after centreFrequency) is seen in that order. The published
// arrays are atomics too, element by element with relaxed ordering: a display
// that mixes two consecutive updates is accepted, a torn double is not.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/SignalPlan.h"

namespace torva {

template <typename T>
class SharedValue {
  static_assert(std::atomic<T>::is_always_lock_free);

 public:
  constexpr explicit SharedValue(T start) : value_(start) {}
  SharedValue(const SharedValue&) = delete;
  SharedValue& operator=(const SharedValue&) = delete;

  T load() const { return value_.load(std::memory_order_acquire); }
  void store(T v) { value_.store(v, std::memory_order_release); }
  // Stores desired only if the value is still expected (else expected gets
  // the value found): a publication that must not undo the other thread's.
  bool compareExchange(T& expected, T desired) {
    return value_.compare_exchange_strong(expected, desired, std::memory_order_acq_rel, std::memory_order_acquire);
  }

  operator T() const { return load(); }
  SharedValue& operator=(T v) {
    store(v);
    return *this;
  }

 private:
  std::atomic<T> value_;
};

template <typename T, std::size_t N>
class PublishedArray {
  static_assert(std::atomic<T>::is_always_lock_free);

 public:
  static constexpr std::size_t size() { return N; }

  T load(std::size_t i) const { return values_[i].load(std::memory_order_relaxed); }
  void store(std::size_t i, T v) { values_[i].store(v, std::memory_order_relaxed); }

  void publish(const T* from) {
    for (std::size_t i = 0; i < N; ++i) store(i, from[i]);
  }
  void snapshot(T* to) const {
    for (std::size_t i = 0; i < N; ++i) to[i] = load(i);
  }

 private:
  std::array<std::atomic<T>, N> values_{};  // value-initialised: all zero
};

// What the graph window shows.
enum DisplayMode : int32_t {
  kDisplayScope = 1,
  kDisplaySpectrum = 2,
  kDisplayAcquisition = 3,
  kDisplayConstellation = 4,
  kDisplayPhaseError = 5,
  kDisplayWaterfall = 9,
  kDisplayScrollingWaterfall = 10,
};

inline constexpr std::size_t kAnalysisWindowLength = 960;  // [samples at 6000/s]
inline constexpr std::size_t kSpectrumBinCount = 400;      // entry j: (j + 48) x 6.25 Hz
inline constexpr std::size_t kConstellationLength = 32;

struct TerminalState {
  // Run control: the cycle handshake with the processing thread.
  SharedValue<int32_t> engineRunning{1};
  SharedValue<int32_t> rxActive{1};
  SharedValue<int32_t> txActive{0};
  SharedValue<int32_t> txStopCountdown{-1};  // [timer ticks], -1: none pending

  // Operating options.
  SharedValue<int32_t> analogMode{0};
  SharedValue<int32_t> alcEnabled{0};
  SharedValue<int32_t> splitMode{0};
  SharedValue<int32_t> sendIdBurst{0};
  SharedValue<int32_t> detectIdBurst{0};
  SharedValue<int32_t> squelchThreshold{7};  // trackbar position x 0.15, truncated
  SharedValue<int32_t> selectedCarrier{7};   // 0, 7 or 14

  // Tuning.
  SharedValue<double> centreFrequency{1500.0};  // [Hz], the pilot's audio frequency
  // [Hz] the frequency last chosen (start-up, click, burst), about which the
  // enhanced receiver looks for the signal; published by the engine.
  SharedValue<double> chosenFrequency{1500.0};
  SharedValue<int32_t> retunePending{0};

  // Results published by the processing side.
  SharedValue<int32_t> squelchOpen{0};
  SharedValue<double> phaseErrorPower{0.0};  // [quarter turns squared], leaky sum
  // The receiver's SNR figure [dB in 3000 Hz]: the enhanced receiver's own
  // estimate, the standard receiver's from phaseErrorPower.
  SharedValue<double> signalToNoise{0.0};
  SharedValue<int32_t> peakLevel{0};         // [sample units], -1: nothing seen
  SharedValue<int32_t> spectrumCount{0};
  PublishedArray<double, kAnalysisWindowLength> analysisWindow;
  PublishedArray<double, kSpectrumBinCount> spectrumBins;
  PublishedArray<double, kConstellationLength> constellationTraceRe;
  PublishedArray<double, kConstellationLength> constellationTraceIm;
  PublishedArray<double, kCarrierCount> carrierPhaseErrors;  // [quarter turns]
  // Sampling instant of the last symbol, (fraction - 0.5) x 400, for the
  // timing tick of the constellation display.
  SharedValue<double> timingMarker{0.0};

  // Device choices: indices into the device lists.
  SharedValue<int32_t> txOutputDevice{0};
  SharedValue<int32_t> voiceOutputDevice{0};
  SharedValue<int32_t> voiceInputDevice{0};
  SharedValue<int32_t> rxInputDevice{0};

  // GUI-only fields.
  SharedValue<int32_t> displayMode{kDisplayWaterfall};
  SharedValue<int32_t> savedDisplayMode{kDisplayScope};
  SharedValue<int32_t> clickAction{0};  // 0 none, 1 acquire, 2 tune to bin
  SharedValue<char> keyingPortChoice{'0'};
};

}  // namespace torva
