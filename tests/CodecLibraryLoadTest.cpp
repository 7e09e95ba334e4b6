// The codec library is the part an operator may replace: the programs load
// one with only the four calls (ana_init, syn_init, encode, decode), and
// the terminal's codec path decodes speech through it with the hard
// decoder; with our own library it still takes the soft decoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "codec/Bitstream.h"
#include "codec/Codec.h"
#include "dsp/CodecAdapter.h"
#include "dsp/InstanceCodec.h"
#include "tests/ChildProcess.h"
#include "tests/TempDir.h"

namespace torva {
namespace {

namespace fs = std::filesystem;

using codec::kFrameBits;
using codec::kFrameSamples;

const std::string kFourCallDirectory = fs::path(TORVA_FOUR_CALL_CODEC).parent_path().string();

// The names nm lists for a file's dynamic symbols, sorted; which is
// "--defined-only" or "--undefined-only".
std::vector<std::string> dynamicSymbols(const std::string& file, const std::string& which) {
  std::string output;
  EXPECT_EQ(test::runCommand({"nm", "-D", which, file}, &output), 0) << file;
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    std::string name = line.substr(line.rfind(' ') + 1);
    name = name.substr(0, name.find('@'));  // versioned names of other libraries
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A command run with the codec library from directory (none: our own).
std::vector<std::string> withCodecFrom(const std::string& directory, std::vector<std::string> command) {
  std::vector<std::string> full{"env", "-u", "LD_LIBRARY_PATH", "LD_BIND_NOW=1", "QT_QPA_PLATFORM=offscreen"};
  if (!directory.empty()) full.push_back("LD_LIBRARY_PATH=" + directory);
  full.insert(full.end(), command.begin(), command.end());
  return full;
}

TEST(CodecLibraryLoad, TheTestLibraryHasOnlyTheFourCalls) {
  EXPECT_EQ(dynamicSymbols(TORVA_FOUR_CALL_CODEC, "--defined-only"),
            (std::vector<std::string>{"ana_init", "decode", "encode", "syn_init"}));
  EXPECT_TRUE(contains(dynamicSymbols(TORVA_CODEC_LIBRARY, "--defined-only"), "decode_soft"));
}

struct Program {
  const char* name;
  const char* path;
  const char* argument;  // a run that starts and ends at once
  bool linksCodec;       // torva-modem decodes with instances of its own (and may not link it)
};

TEST(CodecLibraryLoad, TheProgramsStartWithTheFourCalls) {
  for (const Program& p : {Program{"torva", TORVA_PROGRAM_PATH, "--version", true},
                           Program{"torva-modem", TORVA_MODEM_PATH, "--help", false},
                           Program{"probe", TORVA_CODEC_PATH_PROBE, nullptr, true}}) {
    SCOPED_TRACE(p.name);
    EXPECT_FALSE(contains(dynamicSymbols(p.path, "--undefined-only"), "decode_soft"));
    // Where the program loads a codec library, it gets the one given, every
    // symbol bound at start (a missing one would end the program here).
    std::string libraries;
    EXPECT_EQ(test::runCommand(withCodecFrom(kFourCallDirectory, {"ldd", p.path}), &libraries), 0);
    const bool linked = libraries.find("libcodec.so") != std::string::npos;
    if (p.linksCodec) {
      EXPECT_TRUE(linked) << libraries;
    }
    if (linked) {
      EXPECT_NE(libraries.find(TORVA_FOUR_CALL_CODEC), std::string::npos) << libraries;
    }
    if (p.argument != nullptr) {
      std::string output;
      EXPECT_EQ(test::runCommand(withCodecFrom(kFourCallDirectory, {p.path, p.argument}), &output), 0);
      EXPECT_FALSE(output.empty());
    }
  }
}

using Frame = std::array<uint8_t, kFrameBits>;
using Reliabilities = std::array<float, kFrameBits>;

// A voiced test vowel (pulses at a 75-sample lag through one resonance at
// 700 Hz) at 8000/s, frames * 320 samples.
std::vector<int16_t> vowel(int frames) {
  std::vector<int16_t> x(static_cast<std::size_t>(frames) * kFrameSamples);
  const double r = std::exp(-std::numbers::pi * 90.0 / 8000.0);
  const double a1 = -2.0 * r * std::cos(2.0 * std::numbers::pi * 700.0 / 8000.0), a2 = r * r;
  double y1 = 0, y2 = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double y = (i % 75 == 0 ? 1.0 : 0.0) - a1 * y1 - a2 * y2;
    y2 = y1;
    y1 = y;
    x[i] = static_cast<int16_t>(std::clamp(y * 2000.0, -32000.0, 32000.0));
  }
  return x;
}

struct ReceivedFrames {
  std::vector<Frame> bits;
  std::vector<Reliabilities> llr;
};

// Speech frames as a receiver gives them: every third with a double error
// on the code, those bits marked unsure; the soft decoder corrects them,
// the hard one cannot.
ReceivedFrames receivedSpeech() {
  const std::vector<int16_t> x = vowel(12);
  codec::Encoder encoder;
  ReceivedFrames r;
  for (std::size_t at = 0; at + kFrameSamples <= x.size(); at += kFrameSamples) {
    Frame f;
    encoder.encode(x.data() + at, f.data());
    Reliabilities llr;
    for (int i = 0; i < kFrameBits; ++i) llr[i] = f[i] ? 16.0f : -16.0f;
    if (r.bits.size() % 3 == 2) {
      for (int j : {4, 19}) {
        const int p = codec::codeBitPosition(j);
        f[p] ^= 1;
        llr[p] = f[p] ? 1.0f : -1.0f;
      }
    }
    r.bits.push_back(f);
    r.llr.push_back(llr);
  }
  return r;
}

// The 48000/s speech a fresh codec instance gives, soft or hard.
std::vector<int16_t> reference(const ReceivedFrames& r, bool soft) {
  InstanceCodec codec;
  CodecAdapter adapter(codec);
  adapter.codecInit();
  std::vector<int16_t> y;
  std::array<int16_t, 1920> out;
  for (std::size_t f = 0; f < r.bits.size(); ++f) {
    if (soft) {
      adapter.codecDecodeSoft(r.bits[f].data(), r.llr[f].data(), out.data());
    } else {
      adapter.codecDecode(r.bits[f].data(), out.data());
    }
    y.insert(y.end(), out.begin(), out.end());
  }
  return y;
}

double rms(const std::vector<int16_t>& x) {
  double s = 0;
  for (int16_t v : x) s += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(s / static_cast<double>(x.size()));
}

struct ProbeRun {
  std::string decoder;  // what the probe printed
  std::vector<int16_t> speech;
};

ProbeRun runProbe(const std::string& codecDirectory, const ReceivedFrames& r) {
  test::TempDir temp;
  const fs::path in = temp.path() / "frames", out = temp.path() / "speech";
  {
    std::ofstream file(in, std::ios::binary);
    for (std::size_t f = 0; f < r.bits.size(); ++f) {
      file.write(reinterpret_cast<const char*>(r.bits[f].data()), kFrameBits);
      file.write(reinterpret_cast<const char*>(r.llr[f].data()), sizeof(float) * kFrameBits);
    }
  }
  ProbeRun run;
  EXPECT_EQ(test::runCommand(withCodecFrom(codecDirectory, {TORVA_CODEC_PATH_PROBE, in.string(), out.string()}),
                             &run.decoder),
            0);
  std::ifstream file(out, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  run.speech.resize(bytes.size() / sizeof(int16_t));
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(run.speech.size() * sizeof(int16_t)),
            reinterpret_cast<char*>(run.speech.data()));
  return run;
}

TEST(CodecLibraryLoad, TheTerminalsCodecPathDecodesThroughEitherLibrary) {
  const ReceivedFrames r = receivedSpeech();
  const std::vector<int16_t> hard = reference(r, false), soft = reference(r, true);
  ASSERT_NE(hard, soft);  // else the case could not tell the decoders apart
  ASSERT_GT(rms(hard), 100.0);

  const ProbeRun four = runProbe(kFourCallDirectory, r);
  EXPECT_EQ(four.decoder, "hard\n");
  EXPECT_EQ(four.speech.size(), hard.size());
  EXPECT_TRUE(four.speech == hard) << "not the hard decode of the same frames";

  const ProbeRun ours = runProbe("", r);
  EXPECT_EQ(ours.decoder, "soft\n");
  EXPECT_TRUE(ours.speech == soft) << "our own library's soft decoder was not used";
}

}  // namespace
}  // namespace torva
