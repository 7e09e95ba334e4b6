// torva-modem: the terminal's signal chain on WAV files, from the command
// line. It runs the engine's own receive and transmit block steps, with
// files in place of sound devices.

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/Saturate.h"
#include "tools/AudioFile.h"
#include "tools/ChannelSimulator.h"
#include "tools/ModemSession.h"

namespace torva {
namespace {

using Frame = CodecFrame;

// A command-line problem: one line on standard error, exit status 2.
struct UsageError {
  std::string message;
};

std::vector<Frame> readBitsFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw UsageError{"cannot open " + path};
  std::vector<Frame> frames;
  std::string line;
  int lineNumber = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Frame f{};
    bool ok = line.size() == kCodecBitCount;
    for (std::size_t i = 0; ok && i < line.size(); ++i) {
      ok = line[i] == '0' || line[i] == '1';
      f[i] = static_cast<uint8_t>(line[i] == '1');
    }
    if (!ok) {
      throw UsageError{path + ":" + std::to_string(lineNumber) +
                       ": expected 54 characters, each 0 or 1"};
    }
    frames.push_back(f);
  }
  if (frames.empty()) throw UsageError{path + " holds no frames"};
  return frames;
}

std::string frameText(const uint8_t* bits) {
  std::string s(kCodecBitCount, '0');
  for (int i = 0; i < kCodecBitCount; ++i) s[i] = bits[i] ? '1' : '0';
  return s;
}

std::vector<double> readAudioOrThrow(const std::string& path) {
  std::vector<double> samples;
  std::string error;
  if (!readAudio48k(path, samples, error)) throw UsageError{error};
  return samples;
}

void writeWavOrThrow(const std::string& path, const std::vector<int16_t>& samples) {
  std::string error;
  if (!writeWav48k(path, samples, error)) throw UsageError{error};
}

void writeTextOrThrow(const std::string& path, const std::string& text) {
  std::string error;
  if (!writeFileAtomic(path, text, error)) throw UsageError{error};
}

int16_t toSample(double v) { return toSample16(std::nearbyint(v)); }

struct TxOptions {
  std::string callsign = "NOCALL";
  double frequency = 1500.0;
  bool split = false;
  bool alc = false;
  bool idBurst = false;
  std::string bitsFile;
  std::string in, out;
};

int runTx(const TxOptions& o) {
  if (o.idBurst) throw UsageError{"--id-burst needs the mode-identification library, not in this build yet"};
  TransmitSettings settings;
  settings.callsign = o.callsign;
  settings.frequencyHz = o.frequency;
  settings.split = o.split;
  settings.alc = o.alc;
  if (!o.bitsFile.empty()) {
    writeWavOrThrow(o.out, transmitFrames(readBitsFile(o.bitsFile), settings));
  } else {
    writeWavOrThrow(o.out, transmitSpeech(readAudioOrThrow(o.in), settings));
  }
  return 0;
}

struct RxOptions {
  double frequency = 1500.0;
  int squelch = 7;
  bool detectId = false;
  bool analog = false;
  std::string bitsOut;
  bool json = false;
  std::string in, out;
};

int runRx(const RxOptions& o) {
  if (o.detectId) throw UsageError{"--detect-id needs the mode-identification library, not in this build yet"};
  const std::vector<double> samples = readAudioOrThrow(o.in);
  std::vector<int16_t> voice;
  ReceiveSettings settings;
  settings.frequencyHz = o.frequency;
  settings.squelchThreshold = o.squelch;
  settings.analog = o.analog;
  const ReceiveResult r = receiveSamples(samples, settings, o.out.empty() ? nullptr : &voice,
                                         [](const std::string& line) {
                                           std::printf("callsign %s\n", line.c_str());
                                         });
  if (!o.bitsOut.empty()) {
    std::string text;
    for (const Frame& f : r.frames) text += frameText(f.data()) + "\n";
    writeTextOrThrow(o.bitsOut, text);
  }
  if (!o.out.empty()) writeWavOrThrow(o.out, voice);
  if (o.json) {
    std::printf(
        "{\"frames\": %zu, \"squelch_open_frames\": %d, \"centre_frequency_hz\": %.6f, "
        "\"phase_error_power\": %.6f}\n",
        r.frames.size(), r.squelchOpenFrames, r.centreFrequencyHz, r.phaseErrorPower);
  }
  std::fflush(stdout);
  return 0;
}

struct ChannelOptions {
  std::optional<double> snr;
  double offset = 0.0;
  std::string channel = "awgn";
  uint64_t seed = 1;
};

ChannelSettings channelSettings(const ChannelOptions& o, uint64_t seedSalt) {
  ChannelSettings s;
  s.model = *parseChannelModel(o.channel);  // checked by the option parser
  s.snrDb = o.snr;
  s.offsetHz = o.offset;
  s.seed = o.seed ^ seedSalt;
  return s;
}

// The channel's output, aligned with its input and of the same length: the
// simulator's own delay is flushed with silence and cut off the front.
std::vector<double> applyChannel(const std::vector<double>& in, const ChannelSettings& settings) {
  ChannelSimulator channel(settings, meanPower(in.data(), in.size()));
  const std::size_t delay = channel.delay();
  std::vector<double> padded(in);
  padded.resize(in.size() + delay, 0.0);
  channel.process(padded.data(), padded.data(), padded.size());
  return {padded.begin() + static_cast<std::ptrdiff_t>(delay), padded.end()};
}

int runSim(const ChannelOptions& o, const std::string& in, const std::string& out) {
  const std::vector<double> samples = readAudioOrThrow(in);
  const std::vector<double> received = applyChannel(samples, channelSettings(o, 0));
  std::vector<int16_t> pcm(received.size());
  for (std::size_t i = 0; i < received.size(); ++i) pcm[i] = toSample(received[i]);
  writeWavOrThrow(out, pcm);
  return 0;
}

int runBer(const ChannelOptions& o, double seconds, bool json) {
  const int frameCount = static_cast<int>(seconds * 25.0);
  std::mt19937_64 rng(o.seed);
  std::vector<Frame> frames(frameCount);
  for (Frame& f : frames) {
    for (auto& bit : f) bit = static_cast<uint8_t>(rng() >> 63);
  }
  const std::vector<int16_t> signal = transmitFrames(frames, TransmitSettings{});
  const std::vector<double> clean(signal.begin(), signal.end());
  const std::vector<double> received = applyChannel(clean, channelSettings(o, 0x5eed));
  const ReceiveResult r = receiveSamples(received, ReceiveSettings{});
  // The first frames go by while timing and the differential reference settle.
  constexpr int kSettlingFrames = 10;
  const ErrorCount c = countFrameErrors(frames, r.frames, kSettlingFrames);
  const double ber = c.bits ? static_cast<double>(c.bitErrors) / c.bits : 0.0;
  const double fer = c.frames ? static_cast<double>(c.frameErrors) / c.frames : 0.0;
  if (json) {
    std::printf(
        "{\"channel\": \"%s\", \"snr_db\": %s, \"offset_hz\": %.3f, \"bits\": %ld, "
        "\"bit_errors\": %ld, \"ber\": %.6g, \"frames\": %ld, \"frame_errors\": %ld, \"fer\": %.6g}\n",
        o.channel.c_str(), o.snr ? std::to_string(*o.snr).c_str() : "null", o.offset, c.bits,
        c.bitErrors, ber, c.frames, c.frameErrors, fer);
  } else {
    std::printf("bit error rate %.6g (%ld of %ld bits), frame error rate %.6g (%ld of %ld frames)\n",
                ber, c.bitErrors, c.bits, fer, c.frameErrors, c.frames);
  }
  std::fflush(stdout);
  return 0;
}

void addChannelOptions(CLI::App* cmd, ChannelOptions& o) {
  cmd->add_option("--snr", o.snr, "signal to noise ratio in 3000 Hz [dB]; no noise without it")
      ->check(CLI::Range(-50.0, 100.0));
  cmd->add_option("--offset", o.offset, "frequency offset [Hz]")->check(CLI::Range(-500.0, 500.0));
  cmd->add_option("--channel", o.channel, "awgn, good, moderate, poor or flutter")
      ->check(CLI::IsMember({"awgn", "good", "moderate", "poor", "flutter"}));
  cmd->add_option("--seed", o.seed, "seed of the noise and fading");
}

int run(int argc, char** argv) {
  CLI::App app{"torva-modem - Torva's digital-voice modem on WAV files"};
  app.require_subcommand(1);
  // Show defaults in --help.
  app.option_defaults()->always_capture_default();

  TxOptions tx;
  auto* txCmd = app.add_subcommand("tx", "modulate codec bits (or speech) into a 48 kHz WAV file");
  txCmd->add_option("--callsign", tx.callsign, "callsign sent on the side channel");
  txCmd->add_option("--freq", tx.frequency, "centre frequency [Hz]")->check(CLI::Range(500.0, 3000.0));
  txCmd->add_flag("--split", tx.split, "transmit at 1500 Hz whatever the tuning");
  txCmd->add_flag("--alc", tx.alc, "transmit amplitude levelling");
  txCmd->add_flag("--id-burst", tx.idBurst, "send the mode-identification burst first");
  txCmd->add_option("--bits", tx.bitsFile, "codec bits per frame: lines of 54 characters 0/1");
  txCmd->add_option("IN.wav", tx.in, "speech input (ignored with --bits, may be -)")->required();
  txCmd->add_option("OUT.wav", tx.out, "modem signal output")->required();

  RxOptions rx;
  auto* rxCmd = app.add_subcommand("rx", "demodulate a received recording");
  rxCmd->add_option("--freq", rx.frequency, "centre frequency [Hz]")->check(CLI::Range(500.0, 3000.0));
  rxCmd->add_option("--squelch", rx.squelch, "squelch threshold 0..15")->check(CLI::Range(0, 15));
  rxCmd->add_flag("--detect-id", rx.detectId, "detect mode-identification bursts");
  rxCmd->add_flag("--analog", rx.analog, "pass the audio straight through");
  rxCmd->add_option("--bits-out", rx.bitsOut, "write the codec bits of every frame");
  rxCmd->add_flag("--json", rx.json, "print a summary as JSON");
  rxCmd->add_option("IN.wav", rx.in, "received audio")->required();
  rxCmd->add_option("OUT.wav", rx.out, "received voice output");

  ChannelOptions sim;
  std::string simIn, simOut;
  auto* simCmd = app.add_subcommand("sim", "pass a recording through a simulated HF channel");
  addChannelOptions(simCmd, sim);
  simCmd->add_option("IN.wav", simIn)->required();
  simCmd->add_option("OUT.wav", simOut)->required();

  ChannelOptions ber;
  double seconds = 60.0;
  bool berJson = false;
  auto* berCmd = app.add_subcommand("ber", "bit error rate of random frames over a simulated channel");
  addChannelOptions(berCmd, ber);
  berCmd->add_option("--seconds", seconds, "length of the test signal [s]")->check(CLI::Range(1.0, 36000.0));
  berCmd->add_flag("--json", berJson, "print the result as JSON");

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help, on standard output
  } catch (const CLI::ParseError& e) {
    throw UsageError{e.what()};
  }
  if (txCmd->parsed()) return runTx(tx);
  if (rxCmd->parsed()) return runRx(rx);
  if (simCmd->parsed()) return runSim(sim, simIn, simOut);
  return runBer(ber, seconds, berJson);
}

}  // namespace
}  // namespace torva

int main(int argc, char** argv) {
  try {
    return torva::run(argc, argv);
  } catch (const torva::UsageError& e) {
    std::fprintf(stderr, "torva-modem: %s\n", e.message.c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "torva-modem: %s\n", e.what());
    return 2;
  }
}
