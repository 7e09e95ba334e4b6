#pragma once
// Linear prediction helpers shared by the encoder, decoder and trainer.
// A(z) = 1 + a[1] z^-1 + ... + a[p] z^-p; line spectral frequencies in Hz.

#include <array>

namespace torva::codec {

inline constexpr int kOrder = 10;
inline constexpr double kSampleRate = 8000.0;
// The envelope is measured on speech pre-emphasised by 1 - kPreEmphasis z^-1
// and the decoder undoes it, so the filter spends its poles on formants
// rather than on the glottal roll-off.
inline constexpr double kPreEmphasis = 0.9;

using Lpc = std::array<double, kOrder + 1>;  // a[0] == 1
using Lsf = std::array<double, kOrder>;      // ascending, Hz

// Levinson-Durbin on autocorrelation r[0..p]; returns false (and a flat
// filter) when r is not positive definite.
bool levinson(const double* r, Lpc& a);

// LPC -> LSF by sign changes of the symmetric and antisymmetric
// polynomials on a fine grid; false if fewer than p roots were found (the
// caller keeps its previous LSFs then).
bool lpcToLsf(const Lpc& a, Lsf& lsf);

void lsfToLpc(const Lsf& lsf, Lpc& a);

// Sorts, keeps each LSF in [lo, 4000 - lo] and at least minGap Hz from its
// neighbour: an ordered, separated set is always a stable filter.
void stabilizeLsf(Lsf& lsf, double minGap);

// Weights for the LSF distance: close pairs (formant peaks) matter most.
void lsfWeights(const Lsf& lsf, Lsf& w);

}  // namespace torva::codec
