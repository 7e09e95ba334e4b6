#include "dsp/EnhancedReceiver.h"

#include <algorithm>
#include <cmath>

#include "dsp/CallsignChannel.h"
#include "dsp/CarrierPlan.h"
#include "dsp/Tuning.h"

namespace torva {

namespace {

// The energy envelope is averaged over about a second (200 evaluations), so
// that its peak moves with the paths' mean powers, not with each fade.
constexpr double kEnergyMemory = 0.995;
constexpr double kOnsetRise = 10.0;  // energy over its mean that starts the envelope afresh
// While locked, the last quarter second's mean energy (50 evaluations): a
// new over after a short pause between two overs starts where this mean
// had fallen to a tenth of the envelope's and the energy rises tenfold
// over it. The lock itself rides out such a pause, but the new over's
// instant and paths are its own.
constexpr double kRecentMemory = 0.98;
// Out of the noise an over rises less than that: one that rises threefold
// out of a pause only has its instant looked at. The look-ahead's envelope
// then tells where its symbols lie; where that is more than an evaluation
// from the instant the lock holds, it is a new over and started as one.
// (Inside an over, the end of a fade moves the envelope's peak by the
// paths' spread, half an evaluation at most on the poor channel: in 7
// runs of 200 s on each channel from 3 to 20 dB (AWGN from 1 dB), none
// was taken for a new over.)
constexpr double kProbeRise = 3.0;
constexpr double kProbeJump = 1.0;  // [evaluations]
// A symbol is sampled two evaluations behind the newest data, so that the
// instant and its neighbours can be interpolated from both sides, and a
// few symbols more: a new over's first symbols are then sampled at an
// instant its envelope has already told.
constexpr double kSampleLag = 2.0 + EnhancedReceiver::kEvaluationsPerSymbol * EnhancedReceiver::kLookahead;
// Timing pull per symbol: fast while searching, slow once locked. A locked
// loop moves at most 0.02 evaluations (0.1 ms) per symbol, far more than
// two sound cards' clocks ever drift apart, far less than a fade can throw
// the envelope's peak about.
constexpr double kSearchGain = 0.5;
constexpr double kSearchStep = 1.5;  // [evaluations]
constexpr double kLockedGain = 0.05;
constexpr double kLockedStep = 0.02;  // [evaluations]
// The fit of the decided steps, averaged over about a second: noise gives
// about 0, a usable signal well above 0.25.
constexpr double kQualityMemory = 0.98;
constexpr double kLockQuality = 0.25;
constexpr double kUnlockQuality = 0.1;
// Which symbol is a frame's first: the sign of a sum over about 50 symbols
// (a second) of the pilot's steps, weighted by their size.
constexpr double kFrameMemory = 0.98;
constexpr double kSearchFrameMemory = 0.7;
constexpr double kFrameStepLimit = 2.0;
constexpr double kPilotLevelMemory = 0.98;

// The two-path model decides only when it foretells the values clearly
// better than the best reference: on AWGN both foretell alike, and there
// the references decide better (at 6 dB, 299 errors against 244 with the
// model allowed whenever it foretold better at all, the same 244 with this).
constexpr double kModelMargin = 0.85;

// Where an envelope (energy x j^phase, summed) peaks, as a phase of the
// four evaluations.
double peakPhase(const Complex& envelope) { return 2 * std::atan2(envelope.im, envelope.re) / kModemPi; }

double wrapPhase(double x) {  // into (-2, 2] evaluations
  x = std::fmod(x, double(EnhancedReceiver::kEvaluationsPerSymbol));
  if (x > 2.0) x -= EnhancedReceiver::kEvaluationsPerSymbol;
  if (x <= -2.0) x += EnhancedReceiver::kEvaluationsPerSymbol;
  return x;
}

}  // namespace

Complex EnhancedReceiver::valueAt(double back, int k) const {
  const int i = static_cast<int>(back);
  const double mu = back - i;
  auto at = [this, k](int b) -> const Complex& { return evaluation(b)[static_cast<std::size_t>(k)]; };
  const Complex& p0 = at(i - 1);  // newer
  const Complex& p1 = at(i);
  const Complex& p2 = at(i + 1);
  const Complex& p3 = at(i + 2);  // older
  // Catmull-Rom from p1 (mu = 0) to p2 (mu = 1).
  auto cubic = [mu](double a, double b, double c, double d) {
    return b + 0.5 * mu * (c - a + mu * (2 * a - 5 * b + 4 * c - d + mu * (3 * (b - c) + d - a)));
  };
  return {cubic(p0.re, p1.re, p2.re, p3.re), cubic(p0.im, p1.im, p2.im, p3.im)};
}

void EnhancedReceiver::startOver(long at) {
  energyPhasor_ = {};
  energySum_ = 0.0;
  energyWeight_ = 0.0;
  onsetAt_ = at;
  probeAt_ = -1;
  model_.reset();
}

void EnhancedReceiver::transmitted() { *this = EnhancedReceiver(*tuning_, *callsign_); }

SymbolEvent EnhancedReceiver::process(const CarrierSet& s0) {
  newest_ = (newest_ + 1) % kHistory;
  history_[static_cast<std::size_t>(newest_)] = s0;
  const long index = evaluations_++;

  double energy = 0.0;
  for (const Complex& v : s0) energy += v.re * v.re + v.im * v.im;
  Complex turned;  // energy x j^phase
  switch (index % kEvaluationsPerSymbol) {
    case 0: turned.re = energy; break;
    case 1: turned.im = energy; break;
    case 2: turned.re = -energy; break;
    default: turned.im = -energy; break;
  }
  watchForNewOver(index, energy);
  if (probeAt_ >= 0) followProbe(index, turned, energy);
  averageEnergy(turned, energy);
  takeOnsetInstant(index);

  SymbolEvent event;
  const double back = double(index) - nextInstant_;
  if (back >= kSampleLag) {
    timingMarker_ = (nextInstant_ - std::floor(nextInstant_) - 0.5) * 400;
    sampleSymbol(back);
    event.symbol = true;
    event.frame = frameCompleted_;
  }
  return event;
}

void EnhancedReceiver::watchForNewOver(long index, double energy) {
  // A signal far stronger than all heard before, while searching: a new
  // over. Its envelope alone then sets the instant, not the second of
  // noise before it.
  const double mean = energyWeight_ > 0.0 ? energySum_ / energyWeight_ : 0.0;
  const double recent = recentWeight_ > 0.0 ? recentSum_ / recentWeight_ : 0.0;
  const bool onset = locked_ ? onsetAt_ < 0 && recent < mean / kOnsetRise && energy > kOnsetRise * recent
                             : energyWeight_ > 0.0 && energy > kOnsetRise * mean;
  if (onset) {
    startOver(index);
    if (locked_) framePhase_ = 0.0;
  } else if (locked_ && onsetAt_ < 0 && probeAt_ < 0 && recent < mean / kProbeRise && energy > kProbeRise * recent) {
    probeAt_ = index;
    probePhasor_ = {};
    probeSum_ = 0.0;
  }
}

void EnhancedReceiver::followProbe(long index, const Complex& turned, double energy) {
  probePhasor_ += turned;
  probeSum_ += energy;
  if (index - probeAt_ + 1 < kEvaluationsPerSymbol * kLookahead) return;
  const double peak = peakPhase(probePhasor_);
  const double jump = wrapPhase(peak - nextInstant_);
  if (std::abs(jump) > kProbeJump) {
    nextInstant_ += jump;
    energyPhasor_ = probePhasor_;
    energySum_ = probeSum_;
    energyWeight_ = index - probeAt_ + 1;
    model_.reset();
    framePhase_ = 0.0;
  }
  probeAt_ = -1;
}

void EnhancedReceiver::averageEnergy(const Complex& turned, double energy) {
  recentSum_ = kRecentMemory * recentSum_ + energy;
  recentWeight_ = kRecentMemory * recentWeight_ + 1.0;
  energyPhasor_ = kEnergyMemory * energyPhasor_ + turned;
  energySum_ = kEnergyMemory * energySum_ + energy;
  energyWeight_ = kEnergyMemory * energyWeight_ + 1.0;
}

void EnhancedReceiver::takeOnsetInstant(long index) {
  // The look-ahead's worth of a new over is in: its first symbol's instant
  // is where the envelope peaks, taken at once rather than pulled to.
  if (onsetAt_ >= 0 && index - onsetAt_ >= kEvaluationsPerSymbol * kLookahead && energySum_ > 0) {
    const double peak = peakPhase(energyPhasor_);
    nextInstant_ += wrapPhase(peak - nextInstant_);
    onsetAt_ = -1;
  }
}

void EnhancedReceiver::sampleSymbol(double back) {
  for (int k = 0; k < kCarrierCount; ++k) symbolValues_[static_cast<std::size_t>(k)] = valueAt(back, k);
  CarrierSet products;
  std::array<int, kCarrierCount> dibits{};
  const double heard = decideSteps(products, dibits);
  trackSteps(products);
  const double fit = stepFit();
  const bool useModel = consultModel(back, dibits, heard > 0);

  std::array<float, SoftDemapper::kSymbolLlrs> llrs{};
  soft_.demap(symbolValues_, bank_.chosenReferences(), products, llrs.data(), bank_.referenceNoise());
  judgeSymbol(products, dibits, heard);
  bank_.limitByReference(llrs.data());
  if (useModel) takeModelSteps(dibits, llrs.data());
  previousValues_ = symbolValues_;
  bank_.choose(heard);

  followFrame(products[kPilotCarrier]);
  const bool odd = symbols_ % 2 != 0;
  double energy = 0.0;
  for (const Complex& v : symbolValues_) energy += v.re * v.re + v.im * v.im;
  frameCompleted_ = assembleFrame(odd == (framePhase_ >= 0), energy > 0.0, dibits, llrs.data());
  if (frameCompleted_) squelch_.frameCompleted();
  ++symbols_;
  steerTiming(fit);
}

double EnhancedReceiver::decideSteps(CarrierSet& products, std::array<int, kCarrierCount>& dibits) {
  double heard = 0.0;
  for (int k = 0; k < kCarrierCount; ++k) {
    const auto ks = static_cast<std::size_t>(k);
    const Complex& v = symbolValues_[ks];
    if (k == kPilotCarrier) {
      products[ks] = differentialProduct(v, previousValues_[ks]);
      dibits[ks] = productDibit(products[ks]);
      continue;
    }
    const ReferenceBank::Step step = bank_.decide(k, v, previousValues_[ks]);
    products[ks] = step.product;
    dibits[ks] = step.dibit;
    heard += v.re * v.re + v.im * v.im;
  }
  return heard;
}

void EnhancedReceiver::trackSteps(const CarrierSet& products) {
  for (int k = 0; k < kCarrierCount; ++k) {
    const auto ks = static_cast<std::size_t>(k);
    const Complex& v = symbolValues_[ks];
    // The step as the standard receiver measures it, for the frequency
    // tracker.
    const double angle = std::atan2(v.re, v.im);
    double d = angle - previousAngles_[ks];
    if (d < 0) d += kModemTurn;
    if (d >= kModemTurn) d -= kModemTurn;
    previousAngles_[ks] = angle;
    // The squelch, the SNR meter and the phase-error display judge the step
    // that was decided, against the reference that decided it.
    const Complex& decided = products[ks];
    tuning_->trackPhaseError(2 * d / kModemPi, 2 * std::atan2(decided.im, decided.re) / kModemPi, k);
  }
}

double EnhancedReceiver::stepFit() const {
  double fit = 0.0;
  double fitNorm = 0.0;
  for (int k = 0; k < kCarrierCount; ++k) {
    if (k == kPilotCarrier) continue;
    const auto ks = static_cast<std::size_t>(k);
    const Complex z = differentialProduct(symbolValues_[ks], previousValues_[ks]);
    // Re z^4 against |z|^4: 1 for a step exactly on a quarter turn.
    const double re2 = z.re * z.re - z.im * z.im;
    const double im2 = 2 * z.re * z.im;
    const double mag2 = z.re * z.re + z.im * z.im;
    fit += re2 * re2 - im2 * im2;
    fitNorm += mag2 * mag2;
  }
  return fitNorm > 0 ? fit / fitNorm : 0.0;
}

bool EnhancedReceiver::consultModel(double back, const std::array<int, kCarrierCount>& dibits, bool heard) {
  // The evaluations around the instant, and the next symbol's plain steps.
  std::array<CarrierSet, PathModel::kWindow> window{};
  const double instant = nextInstant_;
  const long first = static_cast<long>(std::ceil(instant - PathModel::kWindowHalf - 0.5));
  const long last = static_cast<long>(std::floor(instant + PathModel::kWindowHalf + 0.5));
  const int count = static_cast<int>(std::min<long>(last - first + 1, PathModel::kWindow));
  for (int i = 0; i < count; ++i) window[static_cast<std::size_t>(i)] = evaluation(evaluations_ - 1 - (first + i));
  std::array<int, kCarrierCount> next{};
  for (int k = 0; k < kCarrierCount; ++k) {
    const auto ks = static_cast<std::size_t>(k);
    next[ks] = productDibit(differentialProduct(valueAt(back - kEvaluationsPerSymbol, k), symbolValues_[ks]));
  }
  // The references' steps are the model's first guess.
  const bool modelReady = model_.process(window, first, count, instant, symbolValues_, dibits, next,
                                         soft_.noisePower(), locked_, modelChosen_);
  if (modelReady && heard) {
    // From where the best reference stands, so the model can win within
    // its first few symbols.
    if (!modelRunning_) modelMiss_ = bank_.chosenMiss();
    modelRunning_ = true;
    modelMiss_ = ReferenceBank::kChoiceMemory * modelMiss_ + (1 - ReferenceBank::kChoiceMemory) * model_.miss();
  } else {
    modelRunning_ = false;
    modelMiss_ = 1.0;
  }
  modelChosen_ = modelReady && modelMiss_ < kModelMargin * bank_.chosenMiss();
  return modelChosen_;
}

void EnhancedReceiver::takeModelSteps(std::array<int, kCarrierCount>& dibits, float* llrs) const {
  for (int k = 0; k < kCarrierCount; ++k) {
    if (k == kPilotCarrier) continue;
    const int m = k < kPilotCarrier ? k : k - 1;
    dibits[static_cast<std::size_t>(k)] = model_.step(k);
    llrs[2 * m] = model_.llr(k, 0);
    llrs[2 * m + 1] = model_.llr(k, 1);
  }
}

void EnhancedReceiver::followFrame(const Complex& pilot) {
  // The pilot steps by 0 in a frame's first symbol, by a half turn in its
  // second: with even symbols first, (-1)^n x Re z_pilot is positive.
  const double pilotSize = std::sqrt(pilot.re * pilot.re + pilot.im * pilot.im);
  pilotLevel_ = kPilotLevelMemory * pilotLevel_ + (1 - kPilotLevelMemory) * pilotSize;
  if (pilotLevel_ <= 0) return;
  const double sign = symbols_ % 2 == 0 ? 1.0 : -1.0;
  // A new signal after noise: its first steps, sampled before the timing
  // has found it, read the frame the wrong way round. So each step counts
  // at most a few times the pilot's usual size, and while the timing
  // searches, a step that strong (a signal, not noise or a fade) lets the
  // sum forget fast, so the right steps soon outweigh the wrong ones.
  const double raw = sign * pilot.re / pilotLevel_;
  const double step = std::clamp(raw, -kFrameStepLimit, kFrameStepLimit);
  const double memory = !locked_ && std::abs(raw) >= kFrameStepLimit ? kSearchFrameMemory : kFrameMemory;
  framePhase_ = memory * framePhase_ + step;
}

void EnhancedReceiver::steerTiming(double fit) {
  quality_ = kQualityMemory * quality_ + (1 - kQualityMemory) * fit;
  if (!locked_ && quality_ > kLockQuality) locked_ = true;
  if (locked_ && quality_ < kUnlockQuality) {
    locked_ = false;
    model_.reset();
  }

  // The envelope's peak, as a phase of the four evaluations.
  double step = 0.0;
  if (energySum_ > 0) {
    const double peak = peakPhase(energyPhasor_);
    const double error = wrapPhase(peak - nextInstant_);
    step = locked_ ? std::clamp(kLockedGain * error, -kLockedStep, kLockedStep)
                   : std::clamp(kSearchGain * error, -kSearchStep, kSearchStep);
  }
  nextInstant_ += kEvaluationsPerSymbol + step;
}

void EnhancedReceiver::judgeSymbol(const CarrierSet& products, const std::array<int, kCarrierCount>& dibits,
                                   double power) {
  std::array<Complex, VoiceSquelch::kDataCarriers> decided;
  double noise = 0.0;
  for (int k = 0; k < kCarrierCount; ++k) {
    if (k == kPilotCarrier) continue;
    const auto ks = static_cast<std::size_t>(k);
    decided[static_cast<std::size_t>(k < kPilotCarrier ? k : k - 1)] = products[ks];
    // The noise across the decided step from the last value alone: the
    // same whichever reference decides.
    const Complex turned = quarterTurns(previousValues_[ks], dibits[ks]);
    const double er = symbolValues_[ks].re - turned.re;
    const double ei = symbolValues_[ks].im - turned.im;
    noise += 0.5 * (er * er + ei * ei);
  }
  squelch_.symbol(decided, products[kPilotCarrier], power, noise);
}

bool EnhancedReceiver::assembleFrame(bool second, bool heard, const std::array<int, kCarrierCount>& dibits,
                                     const float* llrs) {
  const int base = second ? kSymbolBits : 0;
  // A frame of digital silence, both symbols nothing at all, is no frame.
  frameHeard_ = second ? frameHeard_ || heard : heard;
  for (int k = 0; k < kCarrierCount; ++k) {
    if (k == kPilotCarrier) continue;
    const int m = k < kPilotCarrier ? k : k - 1;
    const auto at = static_cast<std::size_t>(base + 2 * m);
    const int d = dibits[static_cast<std::size_t>(k)];
    frameBits_[at] = static_cast<uint8_t>(d & 1);
    frameBits_[at + 1] = static_cast<uint8_t>(d >> 1);
    frameLlrs_[at] = llrs[2 * m];
    frameLlrs_[at + 1] = llrs[2 * m + 1];
  }
  if (!second || !frameHeard_) return false;
  std::copy(frameBits_.begin(), frameBits_.begin() + kCodecBits, codecBits_.begin());
  std::copy(frameLlrs_.begin(), frameLlrs_.begin() + kCodecBits, codecLlrs_.begin());
  callsign_->receiveSideDibit(frameBits_[kCodecBits] + 2 * frameBits_[kCodecBits + 1]);
  return true;
}

}  // namespace torva
