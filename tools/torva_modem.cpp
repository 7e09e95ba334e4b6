// torva-modem: the terminal's signal chain on WAV files, from the command
// line. It runs the engine's own receive and transmit block steps, with
// files in place of sound devices.

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/Saturate.h"
#include "tools/AudioFile.h"
#include "tools/ChannelSimulator.h"
#include "tools/CommandLine.h"
#include "tools/DisplayRender.h"
#include "tools/PngFile.h"
#include "tools/ModemSession.h"
#include "audio/CompositePort.h"
#include "audio/KeyingPort.h"
#include "audio/LoopLibrary.h"
#include "audio/SoundDeviceLayer.h"

namespace torva {
namespace {

using Frame = CodecFrame;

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

std::atomic<bool> interrupted{false};

extern "C" void onInterrupt(int) { interrupted.store(true); }

// The terminal's own device lists: the sound server's devices first, then
// free hardware devices, and the SDR loop library's when it is present.
struct LiveDevices {
  LiveDevices() : layer(port, loop) { layer.enumerateSoundDevices(48000, programLibraryDirectory()); }
  CompositePort port;
  LoopLibrary loop;
  SoundDeviceLayer layer;
};

// DEV: an index from `torva-modem devices`, or a unique part of a name.
int resolveDevice(const std::string& dev, int count, const std::function<std::string(int)>& name,
                  const char* direction) {
  if (!dev.empty() && std::all_of(dev.begin(), dev.end(), [](unsigned char c) { return std::isdigit(c); })) {
    const int index = std::atoi(dev.c_str());
    if (index < count) return index;
    throw UsageError{std::string("no ") + direction + " device " + dev + " (see torva-modem devices)"};
  }
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  int found = -1;
  for (int i = 0; i < count; ++i) {
    if (lower(name(i)).find(lower(dev)) == std::string::npos) continue;
    if (found >= 0) throw UsageError{"'" + dev + "' matches more than one " + direction + " device"};
    found = i;
  }
  if (found < 0) throw UsageError{std::string("no ") + direction + " device matches '" + dev + "'"};
  return found;
}

int runDevices() {
  LiveDevices d;
  for (int i = 0; i < d.layer.inputDeviceCount(); ++i) std::printf("in %d %s\n", i, d.layer.inputDeviceName(i).c_str());
  for (int i = 0; i < d.layer.outputDeviceCount(); ++i) std::printf("out %d %s\n", i, d.layer.outputDeviceName(i).c_str());
  return 0;
}

// Plays a modulated signal on a live output, keyed around it: through the
// loop library when its device is the output, else on serial keying choice
// ptt ('1'..'8', the order of the Set Comport list).
void playLive(const std::vector<int16_t>& signal, const TxOptions& o) {
  LiveDevices d;
  const int device = resolveDevice(o.outputDevice, d.layer.outputDeviceCount(),
                                   [&](int i) { return d.layer.outputDeviceName(i); }, "output");
  PosixSerialLineControl lines;
  KeyingPort keying(enumerateSerialDevices("/dev"), lines);
  keying.openKeyingPort(o.ptt);
  d.layer.startInput(kDeviceRate / 25);
  d.layer.startOutput(kDeviceRate / 25);
  d.layer.selectOutputDevice(device, true);
  std::array<int16_t, kDeviceRate / 25> block{};
  bool keyed = false;
  // Keyed only while the output plays: an output that is lost unkeys at
  // once, and keys again when the layer has reopened it.
  auto write = [&] {
    const bool failed = d.layer.writeOutputBlock(block.data()) == WriteStatus::Failed;
    if (failed == keyed) {
      keyed = !failed;
      if (!d.layer.setLoopPtt(keyed ? 1 : 0)) keyed ? keying.raiseLines() : keying.lowerLines();
    }
  };
  write();  // opens the device before keying
  for (std::size_t start = 0; start < signal.size() && !interrupted; start += block.size()) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = start + i < signal.size() ? signal[start + i] : 0;
    }
    write();
  }
  // Let the queued blocks play out before unkeying.
  block.fill(0);
  for (int i = 0; i < SoundDeviceLayer::kOutputBuffers && !interrupted; ++i) write();
  if (!d.layer.setLoopPtt(0)) keying.lowerLines();
  d.layer.releaseSoundDevices();
}

int runTx(const TxOptions& o) {
  TransmitSettings settings;
  settings.callsign = o.callsign;
  settings.frequencyHz = o.frequency;
  settings.split = o.split;
  settings.alc = o.alc;
  settings.idBurst = o.idBurst;
  const std::vector<int16_t> signal = !o.bitsFile.empty()
                                         ? transmitFrames(readBitsFile(o.bitsFile), settings)
                                         : transmitSpeech(readAudioOrThrow(o.in), settings);
  if (!o.outputDevice.empty()) {
    playLive(signal, o);
  } else {
    writeWavOrThrow(o.out, signal);
  }
  return 0;
}

// The graph of the whole recording as the terminal's timer would have drawn it.
void writePictureOrThrow(const std::vector<double>& samples, const RxOptions& o, const ReceiveSettings& settings) {
  std::vector<uint8_t> rgb;
  int width = 0, height = 0;
  std::string error;
  const bool ok = (o.display ? renderDisplay(samples, *o.display, settings, rgb, width, height, error)
                             : renderWaterfallHistory(samples, settings, rgb, width, height, error)) &&
                  writePngAtomic(o.picture, rgb.data(), width, height, error);
  if (!ok) throw UsageError{error};
}

int runRx(const RxOptions& o) {
  std::vector<int16_t> voice;
  ReceiveSettings settings;
  settings.frequencyHz = o.frequency;
  settings.squelchThreshold = o.squelch;
  settings.analog = o.analog;
  settings.detectId = o.detectId;
  auto onCallsign = [](const std::string& line) {
    std::printf("callsign %s\n", line.c_str());
    std::fflush(stdout);
  };
  auto onBurst = [](double f) {
    std::printf("burst %.1f\n", f);
    std::fflush(stdout);
  };
  ReceiveResult r;
  if (o.inputDevice.empty()) {
    const std::vector<double> samples = readAudioOrThrow(o.in);
    r = receiveSamples(samples, settings, o.out.empty() ? nullptr : &voice, onCallsign, onBurst);
    if (!o.picture.empty()) writePictureOrThrow(samples, o, settings);
  } else {
    LiveDevices d;
    const int device = resolveDevice(o.inputDevice, d.layer.inputDeviceCount(),
                                     [&](int i) { return d.layer.inputDeviceName(i); }, "input");
    ReceiveSession session(settings, o.out.empty() ? nullptr : &voice, onCallsign, onBurst);
    d.layer.startInput(kDeviceRate / 25);
    d.layer.startOutput(kDeviceRate / 25);
    d.layer.selectInputDevice(device, true);
    std::array<int16_t, kDeviceRate / 25> block{};
    const long blocks = o.seconds > 0 ? static_cast<long>(o.seconds * 25 + 0.5) : -1;
    for (long b = 0; (blocks < 0 || b < blocks) && !interrupted; ++b) {
      // A lost input yields no block; the layer reopens it by itself.
      if (delivered(d.layer.readInputBlock(block.data()))) session.receiveBlock(block.data());
    }
    d.layer.releaseSoundDevices();
    r = session.result();
  }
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

int run(int argc, char** argv) {
  const Command c = parseCommandLine(argc, argv);
  if (c.kind == Command::Kind::Help) {
    std::fputs(c.helpText.c_str(), stdout);
    return 0;
  }
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
  switch (c.kind) {
    case Command::Kind::Devices:
      return runDevices();
    case Command::Kind::Tx:
      return runTx(c.tx);
    case Command::Kind::Rx:
      return runRx(c.rx);
    case Command::Kind::Sim:
      return runSim(c.channel, c.simIn, c.simOut);
    default:
      return runBer(c.channel, c.berSeconds, c.berJson);
  }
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
