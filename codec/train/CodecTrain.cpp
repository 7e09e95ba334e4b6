// Trains the codec's tables (LSF multistage codebooks, first-half LSF
// blend weights and corrections) from 8000/s 16-bit mono WAV files and writes them
// as C++ source. Deterministic: fixed seeds, fixed iteration counts, files
// in the order given. Run through codec/train/train.sh.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "codec/Bitstream.h"
#include "codec/Codec.h"
#include "codec/CodebookTables.h"

namespace {

using torva::codec::kOrder;
using torva::codec::Lsf;
namespace tables = torva::codec::tables;

bool readWav(const std::string& path, std::vector<int16_t>& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open";
    return false;
  }
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, data.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, data.data() + at, 2);
    return v;
  };
  if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) || std::memcmp(data.data() + 8, "WAVE", 4)) {
    error = "not a RIFF/WAVE file";
    return false;
  }
  size_t pos = 12;
  bool fmtOk = false;
  while (pos + 8 <= data.size()) {
    const uint32_t size = u32(pos + 4);
    if (!std::memcmp(data.data() + pos, "fmt ", 4) && pos + 24 <= data.size()) {
      fmtOk = u16(pos + 8) == 1 && u16(pos + 10) == 1 && u32(pos + 12) == 8000 && u16(pos + 22) == 16;
      if (!fmtOk) {
        error = "not 16-bit PCM mono at 8000/s";
        return false;
      }
    } else if (!std::memcmp(data.data() + pos, "data", 4)) {
      if (!fmtOk) break;
      const size_t n = std::min<size_t>(size, data.size() - pos - 8) / 2;
      out.resize(n);
      std::memcpy(out.data(), data.data() + pos + 8, n * 2);
      return true;
    }
    pos += 8 + size + (size & 1);
  }
  error = "no fmt/data chunk";
  return false;
}

// Small deterministic generator: the same picks on every platform.
struct Lcg {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(s >> 33);
  }
};

struct Sample {
  double x[kOrder];
  double w[kOrder];
};

double dist(const double* a, const double* b, const double* w) {
  double d = 0;
  for (int i = 0; i < kOrder; ++i) d += w[i] * (a[i] - b[i]) * (a[i] - b[i]);
  return d;
}

// Weighted k-means (each vector carries its own per-dimension weights).
std::vector<std::array<double, kOrder>> kmeans(const std::vector<Sample>& data, int k, uint64_t seed) {
  Lcg rng{seed};
  std::vector<std::array<double, kOrder>> cb(k);
  for (int c = 0; c < k; ++c) {
    const Sample& s = data[rng.next() % data.size()];
    std::copy(s.x, s.x + kOrder, cb[c].begin());
  }
  std::vector<int> assign(data.size(), 0);
  for (int iter = 0; iter < 24; ++iter) {
    std::vector<std::array<double, kOrder>> num(k), den(k);
    std::vector<int> count(k, 0);
    for (auto& v : num) v.fill(0.0);
    for (auto& v : den) v.fill(0.0);
    double total = 0;
    for (size_t n = 0; n < data.size(); ++n) {
      int best = 0;
      double bd = 1e300;
      for (int c = 0; c < k; ++c) {
        const double d = dist(data[n].x, cb[c].data(), data[n].w);
        if (d < bd) {
          bd = d;
          best = c;
        }
      }
      assign[n] = best;
      total += bd;
      ++count[best];
      for (int i = 0; i < kOrder; ++i) {
        num[best][i] += data[n].w[i] * data[n].x[i];
        den[best][i] += data[n].w[i];
      }
    }
    int largest = 0;
    for (int c = 0; c < k; ++c)
      if (count[c] > count[largest]) largest = c;
    for (int c = 0; c < k; ++c) {
      if (count[c] == 0) {
        // Split the most crowded cell instead of leaving an entry unused.
        cb[c] = cb[largest];
        cb[c][rng.next() % kOrder] += 5.0;
        continue;
      }
      for (int i = 0; i < kOrder; ++i) cb[c][i] = num[c][i] / den[c][i];
    }
    if (iter == 23) std::fprintf(stderr, "  k=%d mean weighted error %.4g\n", k, total / data.size());
  }
  return cb;
}

// Index assignment against bit errors: swap entries until codewords whose
// indices differ in one bit are close (a greedy binary switching search).
void assignIndices(std::vector<std::array<double, kOrder>>& cb, const std::vector<double>& usage, int bits) {
  const int n = static_cast<int>(cb.size());
  auto d2 = [&](int a, int b) {
    double d = 0;
    for (int i = 0; i < kOrder; ++i) d += (cb[a][i] - cb[b][i]) * (cb[a][i] - cb[b][i]);
    return d;
  };
  std::vector<double> p = usage;
  auto costOf = [&](int i) {
    double c = 0;
    for (int b = 0; b < bits; ++b) {
      const int j = i ^ (1 << b);
      c += (p[i] + p[j]) * d2(i, j);
    }
    return c;
  };
  for (int pass = 0; pass < 6; ++pass) {
    int swaps = 0;
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) {
        const double before = costOf(i) + costOf(j);
        std::swap(cb[i], cb[j]);
        std::swap(p[i], p[j]);
        const double after = costOf(i) + costOf(j);
        if (after < before - 1e-9) {
          ++swaps;
        } else {
          std::swap(cb[i], cb[j]);
          std::swap(p[i], p[j]);
        }
      }
    }
    if (swaps == 0) break;
  }
}

void writeTable(std::FILE* f, const char* decl, const std::vector<std::array<double, kOrder>>& rows) {
  std::fprintf(f, "%s = {\n", decl);
  for (const auto& r : rows) {
    std::fprintf(f, "    {");
    for (int i = 0; i < kOrder; ++i) std::fprintf(f, "%s%.2f", i ? ", " : "", r[i]);
    std::fprintf(f, "},\n");
  }
  std::fprintf(f, "};\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: codec_train OUT.cpp FILE.wav...\n");
    return 2;
  }
  std::vector<Sample> second;  // second-half LSFs of active frames
  struct Triple {
    Lsf prev, first, cur;
  };
  std::vector<Triple> triples;
  for (int a = 2; a < argc; ++a) {
    std::vector<int16_t> pcm;
    std::string error;
    if (!readWav(argv[a], pcm, error)) {
      std::fprintf(stderr, "codec_train: %s: %s\n", argv[a], error.c_str());
      return 1;
    }
    torva::codec::Analyzer analyzer;
    pcm.resize(pcm.size() + 2 * torva::codec::kFrameSamples, 0);
    torva::codec::FrameParams p, prev;
    bool prevActive = false;
    for (size_t at = 0; at + torva::codec::kFrameSamples <= pcm.size(); at += torva::codec::kFrameSamples) {
      analyzer.analyze(pcm.data() + at, p);
      const bool active = p.gainDb[0] > 30.0 && p.gainDb[1] > 30.0;
      for (int h = 0; h < 2; ++h) {
        if (p.gainDb[h] <= 30.0) continue;
        Sample s;
        std::copy(p.lsf[h].begin(), p.lsf[h].end(), s.x);
        Lsf w;
        torva::codec::lsfWeights(p.lsf[h], w);
        std::copy(w.begin(), w.end(), s.w);
        second.push_back(s);
      }
      if (active && prevActive) triples.push_back({prev.lsf[1], p.lsf[0], p.lsf[1]});
      prev = p;
      prevActive = active;
    }
  }
  std::fprintf(stderr, "codec_train: %zu LSF vectors, %zu frame pairs\n", second.size(), triples.size());
  if (second.size() < 2000) {
    std::fprintf(stderr, "codec_train: too little speech to train on\n");
    return 1;
  }

  std::array<double, kOrder> mean{};
  for (const Sample& s : second)
    for (int i = 0; i < kOrder; ++i) mean[i] += s.x[i];
  for (double& m : mean) m /= static_cast<double>(second.size());
  std::vector<Sample> residual = second;
  for (Sample& s : residual)
    for (int i = 0; i < kOrder; ++i) s.x[i] -= mean[i];

  std::vector<std::array<double, kOrder>> all;
  for (int st = 0; st < tables::kLsfStages; ++st) {
    const int k = 1 << tables::kLsfStageBits[st];
    auto cb = kmeans(residual, k, 1000 + st);
    std::vector<double> usage(k, 0.0);
    for (Sample& s : residual) {
      int best = 0;
      double bd = 1e300;
      for (int c = 0; c < k; ++c) {
        const double d = dist(s.x, cb[c].data(), s.w);
        if (d < bd) {
          bd = d;
          best = c;
        }
      }
      usage[best] += 1.0;
    }
    assignIndices(cb, usage, tables::kLsfStageBits[st]);
    for (Sample& s : residual) {
      int best = 0;
      double bd = 1e300;
      for (int c = 0; c < k; ++c) {
        const double d = dist(s.x, cb[c].data(), s.w);
        if (d < bd) {
          bd = d;
          best = c;
        }
      }
      for (int i = 0; i < kOrder; ++i) s.x[i] -= cb[best][i];
    }
    all.insert(all.end(), cb.begin(), cb.end());
  }

  // The first half is coded against the quantised second halves, as the
  // decoder holds them.
  auto quantized = [&](const Lsf& x) {
    constexpr int kPaths = 8;  // the encoder's M-best search
    Lsf w;
    torva::codec::lsfWeights(x, w);
    struct Candidate {
      double dist;
      int path, entry;
    };
    std::vector<std::array<double, kOrder>> paths(1), next;
    for (int i = 0; i < kOrder; ++i) paths[0][i] = x[i] - mean[i];
    std::vector<Candidate> cand;
    for (int st = 0; st < tables::kLsfStages; ++st) {
      cand.clear();
      for (int p = 0; p < static_cast<int>(paths.size()); ++p)
        for (int e = 0; e < (1 << tables::kLsfStageBits[st]); ++e)
          cand.push_back({dist(paths[p].data(), all[tables::kLsfStageOffset[st] + e].data(), w.data()), p, e});
      const size_t keep = std::min<size_t>(kPaths, cand.size());
      std::partial_sort(cand.begin(), cand.begin() + static_cast<long>(keep), cand.end(),
                        [](const Candidate& a, const Candidate& b) {
                          return a.dist < b.dist || (a.dist == b.dist && (a.path < b.path || (a.path == b.path && a.entry < b.entry)));
                        });
      next.assign(keep, {});
      for (size_t c = 0; c < keep; ++c)
        for (int i = 0; i < kOrder; ++i)
          next[c][i] = paths[cand[c].path][i] - all[tables::kLsfStageOffset[st] + cand[c].entry][i];
      paths.swap(next);
    }
    Lsf out;
    for (int i = 0; i < kOrder; ++i) out[i] = x[i] - paths[0][i];
    torva::codec::stabilizeLsf(out, torva::codec::kMinLsfGap);
    return out;
  };
  for (Triple& t : triples) {
    t.prev = quantized(t.prev);
    t.cur = quantized(t.cur);
  }

  // Blend weights and corrections: alternate the joint choice of both
  // indices with per-dimension least squares for the weights and weighted
  // means for the corrections, starting from evenly spread constant
  // weights and no correction.
  constexpr int kI = tables::kInterpEntries;
  constexpr int kR = tables::kResidualEntries;
  std::vector<std::array<double, kOrder>> interp(kI), corr(kR);
  for (int c = 0; c < kI; ++c) interp[c].fill(kI > 1 ? static_cast<double>(c) / (kI - 1) : 0.5);
  for (auto& r : corr) r.fill(0.0);
  std::vector<Lsf> weights(triples.size());
  for (size_t n = 0; n < triples.size(); ++n) torva::codec::lsfWeights(triples[n].first, weights[n]);
  auto bestPair = [&](size_t n, int nInterp, int nCorr, int& bk, int& br) {
    const Triple& t = triples[n];
    double bd = 1e300;
    bk = br = 0;
    for (int k = 0; k < nInterp; ++k) {
      double blend[kOrder];
      for (int i = 0; i < kOrder; ++i) blend[i] = interp[k][i] * t.prev[i] + (1 - interp[k][i]) * t.cur[i];
      for (int r = 0; r < nCorr; ++r) {
        double d = 0;
        for (int i = 0; i < kOrder; ++i) {
          const double e = blend[i] + corr[r][i] - t.first[i];
          d += weights[n][i] * e * e;
        }
        if (d < bd) {
          bd = d;
          bk = k;
          br = r;
        }
      }
    }
    return bd;
  };
  auto fitInterp = [&](int nCorr) {
    std::vector<std::array<double, kOrder>> num(kI), den(kI);
    for (int c = 0; c < kI; ++c) {
      num[c].fill(0.0);
      den[c].fill(0.0);
    }
    for (size_t n = 0; n < triples.size(); ++n) {
      const Triple& t = triples[n];
      int k, r;
      bestPair(n, kI, nCorr, k, r);
      for (int i = 0; i < kOrder; ++i) {
        const double dp = t.prev[i] - t.cur[i];
        num[k][i] += weights[n][i] * dp * (t.first[i] - corr[r][i] - t.cur[i]);
        den[k][i] += weights[n][i] * dp * dp;
      }
    }
    for (int c = 0; c < kI; ++c)
      for (int i = 0; i < kOrder; ++i)
        if (den[c][i] > 1e-6) interp[c][i] = std::clamp(num[c][i] / den[c][i], -0.2, 1.2);
  };
  for (int iter = 0; iter < 16; ++iter) fitInterp(1);
  // Corrections: weighted k-means of what the best blend leaves.
  std::vector<Sample> left(triples.size());
  for (size_t n = 0; n < triples.size(); ++n) {
    int k, r;
    bestPair(n, kI, 1, k, r);
    for (int i = 0; i < kOrder; ++i) {
      left[n].x[i] = triples[n].first[i] - (interp[k][i] * triples[n].prev[i] + (1 - interp[k][i]) * triples[n].cur[i]);
      left[n].w[i] = weights[n][i];
    }
  }
  corr = kmeans(left, kR, 2000);
  for (int iter = 0; iter < 6; ++iter) {
    std::vector<std::array<double, kOrder>> num(kR), den(kR);
    for (int c = 0; c < kR; ++c) {
      num[c].fill(0.0);
      den[c].fill(0.0);
    }
    double total = 0;
    for (size_t n = 0; n < triples.size(); ++n) {
      const Triple& t = triples[n];
      int k, r;
      total += bestPair(n, kI, kR, k, r);
      for (int i = 0; i < kOrder; ++i) {
        num[r][i] += weights[n][i] * (t.first[i] - (interp[k][i] * t.prev[i] + (1 - interp[k][i]) * t.cur[i]));
        den[r][i] += weights[n][i];
      }
    }
    for (int c = 0; c < kR; ++c)
      for (int i = 0; i < kOrder; ++i)
        if (den[c][i] > 1e-9) corr[c][i] = num[c][i] / den[c][i];
    fitInterp(kR);
    std::fprintf(stderr, "  first half, pass %d: mean weighted error %.4g\n", iter, total / triples.size());
  }
  {
    std::vector<double> usage(kR, 0.0);
    for (size_t n = 0; n < triples.size(); ++n) {
      int k, r;
      bestPair(n, kI, kR, k, r);
      usage[r] += 1.0;
    }
    assignIndices(corr, usage, tables::kResidualBits);
  }
  std::FILE* f = std::fopen(argv[1], "w");
  if (!f) {
    std::fprintf(stderr, "codec_train: cannot write %s\n", argv[1]);
    return 1;
  }
  std::fprintf(f,
               "// Written by codec/train/train.sh (codec_train): trained on the Asterisk\n"
               "// en_US_f_Allison prompts and synthesised speech, a tenth held out. Do not edit.\n"
               "#include \"codec/CodebookTables.h\"\n\nnamespace torva::codec::tables {\n\n");
  std::fprintf(f, "const double kLsfMean[kOrder] = {");
  for (int i = 0; i < kOrder; ++i) std::fprintf(f, "%s%.2f", i ? ", " : "", mean[i]);
  std::fprintf(f, "};\n\n");
  writeTable(f, "const double kLsfCodebook[kLsfEntries][kOrder]", all);
  std::fprintf(f, "const double kLsfInterp[kInterpEntries][kOrder] = {\n");
  for (const auto& r : interp) {
    std::fprintf(f, "    {");
    for (int i = 0; i < kOrder; ++i) std::fprintf(f, "%s%.4f", i ? ", " : "", r[i]);
    std::fprintf(f, "},\n");
  }
  std::fprintf(f, "};\n\n");
  writeTable(f, "const double kLsfResidual[kResidualEntries][kOrder]", corr);
  std::fprintf(f, "}  // namespace torva::codec::tables\n");
  std::fclose(f);
  return 0;
}
