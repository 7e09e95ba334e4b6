#pragma once
// Complex values throughout the modem are plain pairs of doubles.

#include <array>

#include "base/SignalPlan.h"

namespace torva {

struct Complex {
  double re = 0.0;
  double im = 0.0;

  Complex& operator+=(const Complex& o) {
    re += o.re;
    im += o.im;
    return *this;
  }
};

inline Complex operator*(double a, const Complex& z) { return {a * z.re, a * z.im}; }
inline Complex operator+(const Complex& a, const Complex& b) { return {a.re + b.re, a.im + b.im}; }

// A carrier value advanced by d quarter turns of the receiver's angle
// (measured from the imaginary axis): times (-j)^d.
inline Complex quarterTurns(const Complex& v, int d) {
  switch (d & 3) {
    case 0: return v;
    case 1: return {v.im, -v.re};
    case 2: return {-v.re, -v.im};
    default: return {-v.im, v.re};
  }
}

// One complex value per carrier, produced every 5 ms by the front end.
using CarrierSet = std::array<Complex, kCarrierCount>;

}  // namespace torva
