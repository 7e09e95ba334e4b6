/*
 * Converts between 48000/s and 12000 or 8000/s with one shared lowpass, evaluated only at the
 * samples that are kept or sent. The history joins successive blocks, so each stream needs its own
 * object.
 */
#include "dsp/Resamplers.h"

#include "dsp/LowpassTaps.h"
#include "base/Saturate.h"

namespace torva {

namespace {

template <std::size_t N>
double filterOldestFirst(const HistoryRing<double, N>& history) {
  static_assert(N == kLowpassLength);
  double sum = 0.0;
  for (std::size_t j = 0; j < N; ++j) sum += history.oldest(j) * lowpassTaps[j];
  return sum;
}

}  // namespace

double Decimator48to12::decimate48to12(const int16_t* in) {
  for (int i = 0; i < 4; ++i) history_.push(static_cast<double>(in[i]));
  return filterOldestFirst(history_);
}

int16_t Decimator48to8::decimate48to8(const int16_t* in) {
  for (int i = 0; i < 6; ++i) history_.push(static_cast<double>(in[i]));
  return toSample16(filterOldestFirst(history_));
}

void Interpolator8to48::interpolate8to48(int16_t* out, int16_t x) {
  history_.push(static_cast<double>(x));
  for (int i = 0; i < 6; ++i) {
    double sum = 0.0;
    for (int j = 0; j < 5; ++j) sum += history_.oldest(j) * lowpassTaps[6 * j + 5 - i];
    out[i] = toSample16(sum * kGain);
  }
}

void Interpolator12to48::interpolate12to48(int16_t* out, double y) {
  history_.push(y);
  for (int i = 0; i < 4; ++i) {
    double sum = 0.0;
    // Four phases of seven taps use 28 of the 30: i = 0 takes 4, 8 .. 28, i = 3 takes 1, 5 .. 25,
    // and the end taps 0 and 29 drop out.
    for (int j = 0; j < 7; ++j) sum += history_.oldest(j) * lowpassTaps[4 * j + 4 - i];
    out[i] = toSample16(sum * kGain * kFullScale);
  }
}

}  // namespace torva
