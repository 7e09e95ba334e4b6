#pragma once
// A detector for two-path channels, beside the enhanced receiver's
// references. On a channel with two paths a few milliseconds apart, a
// carrier in a notch between them carries mostly its neighbour symbols'
// tails, and no reference of its own past can foretell it. But the two
// paths are common to all carriers: carrier k sees them as
//   g0 e^(j k D0) + g1 e^(j k D1),
// the slopes D0, D1 being the paths' arrival times on the carriers' grid.
// So every symbol, the two path gains are fitted to all 15 carriers at the
// evaluations around the instant, with the known pulse (the transmit and
// receive pulses correlated) carrying each symbol's share, the past
// symbols' own decided phases and the next symbol's plain step; then each
// carrier's phase is chosen among its four quarter turns by how well it
// fits those evaluations, and fitted again. A carrier in a notch is then
// foretold by the others.
//
// The slopes are searched for over the last 30 symbols of decided phases
// (every quarter turn a carrier's phase may be off by is searched with
// them) and taken once three searches in a row agree, then refined every
// half second over the last 50 (searched for afresh as fast as at first
// while the receiver does not choose the model, for 10 s); until then the
// detector only watches. It measures how well it foretells each symbol's
// values, so the receiver can choose it or its references by the same
// measure.

#include <array>
#include <complex>
#include <cstdint>

#include "base/Complex.h"
#include "dsp/PathFit.h"

namespace torva {

class PathModel {
 public:
  static constexpr int kPast = 6;            // [symbols] decided phases in the fit
  static constexpr int kBlock = 50;          // [symbols] the slopes are refined over
  static constexpr int kAcquireBlock = 30;   // [symbols] and first searched for over
  static constexpr int kWindowHalf = 2;      // evaluations either side of the instant, +0.5
  static constexpr int kWindow = 2 * kWindowHalf + 2;  // at most 6 evaluations

  PathModel();

  // One symbol. values[i]: the carrier set at absolute evaluation
  // first + i, i < count, covering instant +-2.5; instant: the symbol's
  // instant [absolute evaluations]; atInstant: the values there;
  // decided: the references' steps for this symbol; next: the plain steps
  // of the next symbol; noise: the noise power of a value; signal: the
  // timing follows a signal (on noise alone no search for paths starts);
  // chosen: the receiver took the model's steps for the last symbol.
  // Returns true when the model's own steps (step(), llr()) are ready: the
  // slopes are found and the fit is running.
  bool process(const std::array<CarrierSet, kWindow>& values, long first, int count, double instant,
               const CarrierSet& atInstant, const std::array<int, kCarrierCount>& decided,
               const std::array<int, kCarrierCount>& next, double noise, bool signal, bool chosen);
  // Forget the channel: a new signal.
  void reset();

  int step(int k) const { return steps_[static_cast<std::size_t>(k)]; }
  // log P(bit = 1) / P(bit = 0) for bit b (0 low, 1 high) of carrier k's step.
  float llr(int k, int b) const { return llrs_[static_cast<std::size_t>(2 * k + b)]; }
  // How badly the model foretold the last symbol's values, over their power.
  double miss() const { return miss_; }
  // What it foretold them to be (data carriers), from the past symbols,
  // the gains and the steps it chose.
  const CarrierSet& forecast() const { return forecast_; }
  // The paths: found once three searches agree; slopes [radians per
  // carrier] of the first and of the second's lead over it (its arrival
  // time on the carriers' grid), and their gains as last fitted.
  bool found() const { return found_; }
  double slope() const { return slope0_; }
  double separation() const { return separation_; }
  const std::array<std::complex<double>, 2>& gains() const { return gains_; }

 private:
  using Phasors = std::array<std::complex<double>, kCarrierCount>;
  using Gains = std::array<std::complex<double>, 2>;
  using Values = std::array<CarrierSet, kWindow>;
  // One symbol's layout for the fit at evaluation i around the instant,
  // carrier k, path p: the past symbols' share, and this and the next
  // symbol's for this symbol's phasor 1.
  struct Shares {
    std::array<double, 2> offset{};  // [samples] of each path from the instant
    std::array<std::array<std::complex<double>, 2>, kCarrierCount> z{};  // each path's e^(j k D)
    std::array<std::array<std::array<std::complex<double>, 2>, kWindow>, kCarrierCount> past{};
    std::array<std::array<std::array<std::complex<double>, 2>, kWindow>, kCarrierCount> own{};
    std::array<double, kWindow> distance{};  // [evaluations] from the instant
  };
  using Residuals = std::array<std::array<double, 4>, kCarrierCount>;  // per carrier and quarter turn

  double pulse(double lag) const;  // the correlated pulse at a lag [samples at 2400/s]
  // The model's own steps, odds and miss for this symbol once the slopes
  // are found: gains fitted, phases chosen, gains fitted again; false when
  // the fit fails. phasor: the references' phasors in, the model's out.
  bool fitSymbol(const Values& values, long first, int count, double instant, const CarrierSet& atInstant,
                 const std::array<int, kCarrierCount>& next, double noise, const Phasors& base, Phasors& phasor);
  void layShares(long first, int count, double instant, const std::array<int, kCarrierCount>& next,
                 Shares& s) const;
  bool fitGains(const Values& values, int count, const Shares& s, const Phasors& phasor, Gains& g) const;
  // Each carrier's quarter turn from base by how well it fits the values.
  void chooseSteps(const Values& values, int count, const Shares& s, const Phasors& base, const Gains& g,
                   Phasors& phasor, Residuals& residual);
  void measureMiss(double instant, const CarrierSet& atInstant, const std::array<int, kCarrierCount>& next,
                   const Shares& s, const Phasors& phasor, const Gains& g);
  void stepLlrs(const Residuals& residual, double noise);
  void keepSymbol(double instant, const CarrierSet& atInstant, const Phasors& phasor);
  // Starts a search or a refinement when one is due, and works on it.
  void scheduleJobs(bool signal, bool chosen);
  // The slopes' fit over the block: the residual left and each carrier's
  // quarter turn (rotations searched when `turn`).
  double blockFit(double slope0, double separation, bool turn, std::array<int, kCarrierCount>& turns) const;
  void takeChannel();  // fit_ from the block
  // The search and the refinement of the slopes, a few pairs per symbol
  // over a copy of the block taken when they start.
  enum class Job { None, Search, Refine };
  void startJob(Job job);
  void workOnJob(bool hunting);  // hunting: searching at the first pace
  void searchSome(int pairs);
  void refineSome();
  void tryPair(double slope0, double separation, bool turn);
  void finishSearch();
  // The search's pair among the last three: true when all three fit the
  // block and agree.
  bool vote(bool fits);
  // The job's slopes, and the block's phasors turned as they found them.
  void takeJobPair();
  void turnAll(const std::array<int, kCarrierCount>& turns);

  std::array<double, 601> pulse_{};  // lags -300..300
  // The newest kPast symbols' share at absolute evaluation `at` on carrier
  // k, for a path offset [samples] from their instants.
  std::complex<double> pastShare(std::size_t k, double at, double offset) const;

  // The last kBlock symbols' instants, values there and decided phasors
  // (the model's once found, the references' before), ring with newest at
  // blockNewest_.
  std::array<double, kBlock> blockInstant_{};
  std::array<CarrierSet, kBlock> blockValue_{};
  std::array<Phasors, kBlock> blockPhasor_{};
  // A job's channel (value over phasor) over the newest jobSpan_ symbols
  // of the block as they were when it started: all each pair's fit needs.
  PathFit fit_;
  int jobSpan_ = kBlock;
  int blockNewest_ = 0;
  int blockCount_ = 0;
  int sinceSearch_ = 0;

  bool found_ = false;
  int huntLeft_ = 0;
  double slope0_ = 0.0;
  double separation_ = 0.0;
  std::array<double, 3> voteSlope_{};
  std::array<double, 3> voteSeparation_{};
  std::array<bool, 3> voteValid_{};
  int voteNext_ = 0;
  Job job_ = Job::None;
  int jobNext_ = 0;
  double jobBest_ = 0.0;
  double jobSlope_ = 0.0;
  double jobSeparation_ = 0.0;
  std::array<int, kCarrierCount> jobTurns_{};
  double coarseSlope_ = 0.0;
  double coarseSeparation_ = 0.0;

  std::array<int, kCarrierCount> steps_{};
  std::array<float, 2 * kCarrierCount> llrs_{};
  std::array<double, kCarrierCount> phaseWrong_{};  // chance each carrier's last phase was chosen wrong
  double miss_ = 1.0;
  CarrierSet forecast_{};
  Gains gains_{};
};

}  // namespace torva
