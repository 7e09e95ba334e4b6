// torva-modem: the terminal's signal chain on WAV files, from the command
// line. It runs the engine's own receive and transmit block steps, with
// files in place of sound devices.
//
// Every command streams: audio is read, processed and written a block at a
// time, so an hour takes the memory of a minute. The outputs of a file
// command go to temporaries that are renamed into place only when the whole
// command has succeeded.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audio/CatKeying.h"
#include "audio/CompositePort.h"
#include "audio/KeyingGuard.h"
#include "audio/KeyingPort.h"
#include "audio/LastResort.h"
#include "audio/LoopLibrary.h"
#include "audio/SoundDeviceLayer.h"
#include "engine/TransmitterKeying.h"
#include "station/HeardLog.h"
#include "station/HeardLogWriter.h"
#include "station/OverTracker.h"
#include "tools/AlignedChannel.h"
#include "tools/AudioFile.h"
#include "tools/AudioReader.h"
#include "tools/BitsFile.h"
#include "tools/ChannelSimulator.h"
#include "tools/CommandLine.h"
#include "tools/DisplayRender.h"
#include "tools/FrameErrorCounter.h"
#include "tools/KeyedOutput.h"
#include "tools/ModemSession.h"
#include "tools/OutputSet.h"
#include "tools/PngFile.h"
#include "tools/WavWriter.h"

namespace torva {
namespace {


// The signal that asked the program to stop, 0 while none has. Set by the
// handler and read by the input's pump thread too: a lock-free atomic, which
// is safe in a handler and between threads (a volatile sig_atomic_t is only
// the former).
std::atomic<int> caughtSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onStopSignal(int signal) { caughtSignal.store(signal); }

bool stopRequested() { return caughtSignal.load() != 0; }

// A file command stopped by SIGINT or SIGTERM: its temporaries go, its
// outputs stay as they were, and the exit status is 128 + the signal.
struct Interrupted {
  int signal;
};

void stopIfRequested() {
  if (const int signal = caughtSignal.load(); signal != 0) throw Interrupted{signal};
}

// Every signal that would end the process and can be caught: each stops
// the command the same way, so a live transmission is unkeyed first.
// Without SA_RESTART, so that a blocking call returns EINTR to the code that
// checks for a stop.
void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGXFSZ}) {
    sigaction(signal, &action, nullptr);
  }
}

void check(bool ok, const std::string& error) {
  if (!ok) throw UsageError{error};
}

// A failed read is a stop when one was asked for, else an error.
void checkRead(bool ok, const std::string& error) {
  if (!ok) stopIfRequested();
  check(ok, error);
}

OutputFile& addOutput(OutputSet& outputs, const std::string& path) {
  std::string error;
  OutputFile* file = outputs.add(path, error);
  check(file != nullptr, error);
  return *file;
}

void openInput(AudioReader& reader, const std::string& path, bool rewindable = false) {
  AudioReader::Options options;
  options.cancelled = stopRequested;
  options.rewindable = rewindable;
  std::string error;
  checkRead(reader.open(path, error, options), error);
}

// The next 40 ms of input as a block, the last one padded with silence;
// the number of input samples in it, 0 at the end.
std::size_t nextBlock(AudioReader& reader, std::array<double, kBlockLength>& samples, std::array<int16_t, kBlockLength>& block) {
  const std::size_t got = reader.readFully(samples.data(), samples.size());
  checkRead(reader.error().empty(), reader.error());
  toBlock(samples.data(), got, block.data());
  return got;
}

// Engine blocks into a WAV output; a failed write ends the command.
class WavBlockWriter : public BlockWriter {
 public:
  explicit WavBlockWriter(WavWriter& wav) : wav_(wav) {}
  bool writeOutputBlock(const int16_t* block) override {
    write(block, kBlockLength);
    return false;
  }
  void write(const int16_t* samples, std::size_t count) {
    std::string error;
    check(wav_.write(samples, count, error), error);
  }

 private:
  WavWriter& wav_;
};

// A WAV output of the command: its file and its stream.
struct WavOutput {
  WavOutput(OutputSet& outputs, const std::string& path) : file(addOutput(outputs, path)), blocks(wav) {
    std::string error;
    check(wav.open(file, error), error);
  }
  void finish() {
    std::string error;
    check(wav.finish(error), error);
  }
  OutputFile& file;
  WavWriter wav;
  WavBlockWriter blocks;
};

void append(OutputFile& file, const std::string& text) {
  std::string error;
  check(file.append(text, error), error);
}

void commit(OutputSet& outputs) {
  stopIfRequested();
  std::string error;
  check(outputs.commitAll(error), error);
}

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
    // Read in full: a number past the int range is no device, however it
    // would wrap.
    int index = 0;
    const auto [stop, problem] = std::from_chars(dev.data(), dev.data() + dev.size(), index);
    if (problem == std::errc() && stop == dev.data() + dev.size() && index < count) return index;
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

TransmitSettings transmitSettings(const TxOptions& o) {
  TransmitSettings settings;
  settings.callsign = o.callsign;
  settings.frequencyHz = o.frequency;
  settings.split = o.split;
  settings.alc = o.alc;
  settings.idBurst = o.idBurst;
  return settings;
}

// Feeds the transmitter from the bits file or the speech input until either
// ends, then flushes it. A file run stops only for a signal (Interrupted);
// a live one (endEarly given) also when endEarly says so, which is then its
// normal end, even while its input is awaited.
void transmitAll(const TxOptions& o, TransmitSession& session, const std::function<bool()>& endEarly = {}) {
  const bool live = static_cast<bool>(endEarly);
  const auto cancelled = [&endEarly, live] { return stopRequested() || (live && endEarly()); };
  const auto stop = [&] {
    if (!live) stopIfRequested();
    return live && cancelled();
  };
  std::string error;
  if (!o.bitsFile.empty()) {
    BitsReader bits;
    const bool opened = bits.open(o.bitsFile, error, cancelled);
    if (stop()) return;
    checkRead(opened, error);
    CodecFrame frame;
    while (!stop() && bits.next(frame, error)) session.transmitFrame(frame);
    if (stop()) return;
    checkRead(error.empty(), error);
  } else {
    AudioReader speech;
    AudioReader::Options options;
    options.cancelled = cancelled;
    const bool opened = speech.open(o.in, error, options);
    if (stop()) return;
    checkRead(opened, error);
    std::array<double, kBlockLength> samples{};
    std::array<int16_t, kBlockLength> block{};
    while (!stop()) {
      const std::size_t got = speech.readFully(samples.data(), samples.size());
      if (stop()) return;
      checkRead(speech.error().empty(), speech.error());
      if (got == 0) break;
      toBlock(samples.data(), got, block.data());
      session.transmitSpeech(block.data());
    }
    if (stop()) return;
  }
  session.finish();
}

// A bits file that can be read twice is checked whole first: a bad line
// must not show half-way through a keyed transmission.
void checkBitsFileFirst(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  BitsReader bits;
  std::string error;
  CodecFrame frame;
  checkRead(bits.open(path, error, stopRequested), error);
  while (bits.next(frame, error)) {
  }
  checkRead(error.empty(), error);
}

// The keying of a live transmission: the serial lines or the CAT rig, and
// the guard that unkeys them if this process is killed. Declared before the
// output, so that the rig is closed (and unkeyed) after the last unkey.
struct LiveKeying {
  explicit LiveKeying(const TxOptions& o) : guard(std::make_shared<KeyingGuard>()), port(enumerateSerialDevices("/dev"), lines) {
    port.setKeyedListener([guard = guard](bool keyed) { guard->setSerialKeyed(keyed); });
    cat.setKeyedListener([guard = guard](bool keyed) { guard->setCatKeyed(keyed); });
    port.openKeyingPort(o.ptt);
    const RigChoice rig{o.rigModel, o.rigPort, o.rigSpeed};
    if (o.rigModel != 0) cat.openRig(rig);
    if (port.isOpen() || o.rigModel != 0) {
      guard->guardSerial(port.openPath());
      guard->guardRig(rig);
      guard->start(KeyingGuard::defaultProgram());
    }
  }
  // Whether the rig has confirmed the unkey, waited for up to limit.
  bool confirmUnkeyed(std::chrono::milliseconds limit) { return !cat.rigChosen() || cat.waitUnkeyed(limit); }

  std::shared_ptr<KeyingGuard> guard;
  PosixSerialLineControl lines;
  KeyingPort port;
  CatKeying cat;
};

// How long a lost CAT link is tried at the end for a confirmed unkey.
constexpr auto kUnkeyConfirmWait = std::chrono::seconds(10);

// Plays the modulated signal on a live output as it is made, keyed around
// it: through the loop library when its device is the output, else on
// serial keying choice ptt ('1'..'8', the order of the Set Comport list) or
// over CAT to the rig model given.
// Ctrl-C or SIGTERM ends the transmission early, as the normal way to stop
// (exit status 0); another signal that ends it gives 128 + the signal. A
// time-out or a lost CAT link ends it with status 1, as does an unkey the
// rig has not confirmed.
int runTxLive(const TxOptions& o) {
  LiveDevices d;
  const int device = resolveDevice(o.outputDevice, d.layer.outputDeviceCount(),
                                   [&](int i) { return d.layer.outputDeviceName(i); }, "output");
  checkBitsFileFirst(o.bitsFile);
  LiveKeying keying(o);
  // Whatever ends this process from here on unkeys first.
  const LastResortArming lastResort([&d, &keying] {
    d.layer.setLoopPtt(0);
    keying.port.lowerLines();
    keying.cat.unkey();
    keying.cat.waitUnkeyed(std::chrono::milliseconds(1000));
  });
  d.layer.startInput(kBlockLength);
  d.layer.startOutput(kBlockLength);
  d.layer.selectOutputDevice(device, true);

  KeyedOutput::Limits limits;
  limits.timeout =
      std::chrono::milliseconds(std::llround(1000.0 * o.txTimeoutSeconds.value_or(kDefaultTxTimeoutSeconds)));
  KeyedOutput::End ended = KeyedOutput::End::None;
  {
    KeyedOutput output(d.layer, keying.port, keying.cat, limits);
    std::array<int16_t, kBlockLength> silence{};
    output.writeOutputBlock(silence.data());  // opens the device, unkeyed
    TransmitSession session(transmitSettings(o), o.bitsFile.empty() ? TransmitSession::Source::Speech
                                                                   : TransmitSession::Source::Frames,
                            output);
    // Keyed when the first block of the input is there.
    output.arm();
    const auto endEarly = [&output] { return output.ended() != KeyedOutput::End::None; };
    try {
      transmitAll(o, session, endEarly);
    } catch (const Interrupted&) {
      // Stopped while its input was awaited: the normal end of a live run.
    }
    // Let the queued blocks play out before unkeying.
    for (int i = 0; i < SoundDeviceLayer::kOutputBuffers && !stopRequested() && !endEarly(); ++i) {
      output.writeOutputBlock(silence.data());
    }
    output.unkey();
    ended = output.ended();
  }
  d.layer.releaseSoundDevices();
  const bool confirmed = keying.confirmUnkeyed(kUnkeyConfirmWait);
  if (!confirmed) {
    std::fprintf(stderr, "torva-modem: %s\n",
                 keying.cat.linkLossesWhileKeyed() > 0 ? kCatLinkLostText
                                                       : "CAT PTT: the rig has not confirmed the unkey: it may still be keyed");
    return 1;
  }
  if (ended != KeyedOutput::End::None) return 1;
  const int signal = caughtSignal.load();
  return signal == 0 || signal == SIGINT || signal == SIGTERM ? 0 : 128 + signal;
}

int runTx(const TxOptions& o) {
  if (!o.outputDevice.empty()) return runTxLive(o);
  OutputSet outputs;
  outputs.addInput(o.bitsFile.empty() ? o.in : o.bitsFile);
  WavOutput out(outputs, o.out);
  TransmitSession session(transmitSettings(o), o.bitsFile.empty() ? TransmitSession::Source::Speech
                                                                 : TransmitSession::Source::Frames,
                          out.blocks);
  transmitAll(o, session);
  out.finish();
  commit(outputs);
  return 0;
}

// The name is checked by the option parser; none given: the default.
ReceiverKind receiverKind(const std::optional<std::string>& name) {
  if (!name) return kDefaultReceiver;
  return *name == "enhanced" ? ReceiverKind::Enhanced : ReceiverKind::Standard;
}

ReceiveSettings receiveSettings(const RxOptions& o) {
  ReceiveSettings settings;
  settings.receiver = receiverKind(o.receiver);
  settings.frequencyHz = o.frequency;
  settings.squelchThreshold = o.squelch;
  settings.analog = o.analog;
  settings.detectId = o.detectId;
  settings.enhancedDetector = o.enhancedDetector;
  return settings;
}

// The heard log of rx --log: the receiver's callsign lines through the
// terminal's over rule, one record per over. Block by block: observe()
// after each block with the line it completed, if any. The log is checked
// against the command's inputs and outputs before anything is read, and
// written on the writer's own thread, so the block loop never waits on it.
class HeardLogger {
 public:
  // live: each record is queued at once with the time of day, the status
  // lines go to standard error as they come, and records still waiting at
  // the end (a log locked by another program) get a bounded wait; else (a
  // recording) the records go out at the end, timed from the file's
  // modification time, and one that cannot be written in that wait, or a
  // stop asked for meanwhile, ends the command.
  HeardLogger(OutputSet& outputs, const std::string& path, bool live)
      : live_(live),
        writer_(
            path,
            [this](const char* line) {
              failure_ = line;
              if (live_) std::fprintf(stderr, "torva-modem: %s\n", line);
            },
            live ? HeardLog::Cancelled{} : HeardLog::Cancelled{stopRequested}) {
    std::string error;
    check(outputs.addAppended(path, error), error);
    std::string reason;
    const bool writable = HeardLog(path).writable(reason);
    check(writable, "cannot write " + path + ": " + reason);
  }

  void observe(const ReceiveSession& session, const std::optional<std::string>& line) {
    const OverTracker::Clock::time_point at{std::chrono::milliseconds(40 * blocks_++)};
    const bool open = session.squelchOpen();
    const auto call = overs_.observe(at, open, open ? line : std::nullopt, session.snrDb(), session.lastLineWhole());
    if (!call) return;
    HeardEntry entry = heardEntry(*call, *line, std::chrono::system_clock::now(), overs_.overSnrDb(),
                                  session.centreFrequencyHz(), std::nullopt);
    if (live_) {
      writer_.add(std::move(entry));
    } else {
      pending_.push_back({entry, blocks_});
    }
  }

  // A live input: what still waits gets its bounded wait; a line says what
  // is left unwritten.
  void finishLive() { writer_.finish(HeardLogWriter::kFinishWait); }

  // A recording: its blocks began at the file's modification time less its
  // length (when it was recorded in one go, as the terminal and rx
  // --input-device make them).
  void finishRecording(const std::string& recording) {
    struct stat st {};
    auto end = std::chrono::system_clock::now();
    if (recording != "-" && ::stat(recording.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      end = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    }
    const auto start = end - std::chrono::milliseconds(40 * blocks_);
    for (auto& [entry, block] : pending_) {
      entry.heardAt = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          start + std::chrono::milliseconds(40 * block));
      writer_.add(entry);
    }
    const bool written = writer_.finish(HeardLogWriter::kFinishWait);
    stopIfRequested();
    // The writer's thread has ended: its last line says why.
    check(written, failure_);
  }

 private:
  bool live_;
  std::string failure_;  // the last status line; the writer thread's until finish
  HeardLogWriter writer_;  // after what its status lines use
  OverTracker overs_;
  long blocks_ = 0;
  std::vector<std::pair<HeardEntry, long>> pending_;
};

// What rx prints as it goes (a callsign line once confirmed, as the text
// line shows it); and frames into the bits output, if any. The callsign
// line of the current block, if it completed one, goes to *callsignLine.
ReceiveEvents receiveEvents(OutputFile* bitsOut, std::optional<std::string>* callsignLine = nullptr) {
  ReceiveEvents events;
  if (bitsOut) events.frame = [bitsOut](const CodecFrame& f) { append(*bitsOut, frameText(f) + "\n"); };
  events.callsign = [callsignLine](const std::string& line) {
    if (callsignLine != nullptr) *callsignLine = line;
  };
  events.confirmedCallsign = [](const std::string& line) {
    std::printf("callsign %s\n", line.c_str());
    std::fflush(stdout);
  };
  events.burst = [](double f) {
    std::printf("burst %.1f\n", f);
    std::fflush(stdout);
  };
  return events;
}

void printReceiveSummary(const ReceiveSession& session) {
  std::printf(
      "{\"frames\": %ld, \"squelch_open_frames\": %ld, \"centre_frequency_hz\": %.6f, "
      "\"phase_error_power\": %.6f}\n",
      session.frames(), session.squelchOpenFrames(), session.centreFrequencyHz(), session.phaseErrorPower());
}

// The receiver on a live input until --seconds have passed or Ctrl-C /
// SIGTERM, the normal way to end it.
int runRxLive(const RxOptions& o) {
  LiveDevices d;
  const int device = resolveDevice(o.inputDevice, d.layer.inputDeviceCount(),
                                   [&](int i) { return d.layer.inputDeviceName(i); }, "input");
  OutputSet outputs;
  std::optional<WavOutput> voice;
  if (!o.out.empty()) voice.emplace(outputs, o.out);
  OutputFile* bitsOut = o.bitsOut.empty() ? nullptr : &addOutput(outputs, o.bitsOut);
  std::optional<HeardLogger> heard;
  if (!o.log.empty()) heard.emplace(outputs, o.log, true);
  // A live recording is the product, and a run may end by being killed: its
  // outputs go under their final names from the start (the one exception to
  // replacing outputs only on success), and their contents are made whole
  // at least once a second, so at most the last second is lost.
  std::string error;
  check(outputs.publishAll(error), error);
  const auto makeWhole = [&] {
    if (voice) check(voice->wav.updateHeader(error), error);
    if (bitsOut) check(bitsOut->flush(error), error);
  };

  std::optional<std::string> line;
  ReceiveSession session(receiveSettings(o), voice ? &voice->blocks : nullptr, receiveEvents(bitsOut, &line));
  d.layer.startInput(kBlockLength);
  d.layer.startOutput(kBlockLength);
  d.layer.selectInputDevice(device, true);
  std::array<int16_t, kBlockLength> block{};
  const long blocks = o.seconds > 0 ? static_cast<long>(o.seconds * 25 + 0.5) : -1;
  auto lastWhole = std::chrono::steady_clock::now();
  for (long b = 0; (blocks < 0 || b < blocks) && !stopRequested(); ++b) {
    // A lost input yields no block: nothing to decode or write. The layer
    // reopens it by itself.
    if (delivered(d.layer.readInputBlock(block.data()))) {
      line.reset();
      session.receiveBlock(block.data());
      if (heard) heard->observe(session, line);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastWhole >= std::chrono::milliseconds(500)) {
      makeWhole();
      lastWhole = now;
    }
  }
  d.layer.releaseSoundDevices();
  if (voice) voice->finish();
  for (OutputFile* file : {voice ? &voice->file : nullptr, bitsOut}) {
    if (file) check(file->sync(error), error);
  }
  if (heard) heard->finishLive();
  if (o.json) printReceiveSummary(session);
  std::fflush(stdout);
  return 0;
}

int runRx(const RxOptions& o) {
  if (!o.inputDevice.empty()) return runRxLive(o);
  const ReceiveSettings settings = receiveSettings(o);
  const int mode = o.display ? *o.display : DisplayRecorder::kHistory;
  std::string error;
  if (!o.picture.empty()) check(DisplayRecorder::check(mode, settings, error), error);

  OutputSet outputs;
  outputs.addInput(o.in);
  std::optional<WavOutput> voice;
  if (!o.out.empty()) voice.emplace(outputs, o.out);
  OutputFile* bitsOut = o.bitsOut.empty() ? nullptr : &addOutput(outputs, o.bitsOut);
  OutputFile* pictureOut = o.picture.empty() ? nullptr : &addOutput(outputs, o.picture);

  std::optional<HeardLogger> heard;
  if (!o.log.empty()) heard.emplace(outputs, o.log, false);
  AudioReader in;
  openInput(in, o.in);
  std::optional<std::string> line;
  ReceiveSession session(settings, voice ? &voice->blocks : nullptr, receiveEvents(bitsOut, &line));
  // The graph as the terminal's timer would have drawn it, from a receiver
  // of its own as in the terminal's display path.
  std::optional<DisplayRecorder> recorder;
  if (pictureOut) recorder.emplace(mode, settings);
  std::array<double, kBlockLength> samples{};
  std::array<int16_t, kBlockLength> block{};
  for (std::size_t got; (got = nextBlock(in, samples, block)) > 0;) {
    line.reset();
    session.receiveBlock(block.data());
    if (heard) heard->observe(session, line);
    if (recorder) check(recorder->addBlock(block.data(), got, error), error);
    stopIfRequested();
  }
  session.finish();
  if (recorder) {
    check(recorder->finish(error), error);
    std::string png, reason;
    if (!encodePng(recorder->pixels(), recorder->width(), recorder->height(), recorder->bottomUp(), png, reason)) {
      pictureOut->fail(reason, error);
      throw UsageError{error};
    }
    append(*pictureOut, png);
  }
  if (voice) voice->finish();
  commit(outputs);
  // After the outputs: the log is appended to, never replaced, so it is
  // written only once the command has otherwise succeeded.
  if (heard) heard->finishRecording(o.in);
  if (o.json) printReceiveSummary(session);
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

// The noise level follows the power of the whole input, so sim reads its
// input twice: once for the power, once through the channel.
int runSim(const ChannelOptions& o, const std::string& in, const std::string& out) {
  OutputSet outputs;
  outputs.addInput(in);
  WavOutput wav(outputs, out);
  AudioReader reader;
  openInput(reader, in, true);
  std::vector<double> chunk(1 << 14);
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t n; (n = reader.read(chunk.data(), chunk.size())) > 0;) {
    sum = addSquares(sum, chunk.data(), n);
    count += n;
    stopIfRequested();
  }
  checkRead(reader.error().empty(), reader.error());
  std::string error;
  checkRead(reader.rewind(error), error);

  std::vector<int16_t> pcm;
  AlignedChannel channel(channelSettings(o, 0), sum / double(count), [&](const double* y, std::size_t n) {
    pcm.resize(n);
    for (std::size_t i = 0; i < n; ++i) pcm[i] = toBlockSample(y[i]);
    wav.blocks.write(pcm.data(), n);
  });
  for (std::size_t n; (n = reader.read(chunk.data(), chunk.size())) > 0;) {
    channel.process(chunk.data(), n);
    stopIfRequested();
  }
  checkRead(reader.error().empty(), reader.error());
  channel.finish();
  wav.finish();
  commit(outputs);
  return 0;
}

// Engine blocks into a sum of squares, for the power of a signal.
class PowerMeter : public BlockWriter {
 public:
  bool writeOutputBlock(const int16_t* block) override {
    for (int i = 0; i < kBlockLength; ++i) samples_[i] = block[i];
    sum_ = addSquares(sum_, samples_.data(), samples_.size());
    count_ += kBlockLength;
    return false;
  }
  double meanPower() const { return count_ ? sum_ / double(count_) : 0.0; }

 private:
  std::array<double, kBlockLength> samples_{};
  double sum_ = 0.0;
  std::size_t count_ = 0;
};

// Pseudo-random frames from a seed, the same sequence on every run.
class RandomFrames {
 public:
  explicit RandomFrames(uint64_t seed) : rng_(seed) {}
  CodecFrame next() {
    CodecFrame f;
    for (auto& bit : f) bit = static_cast<uint8_t>(rng_() >> 63);
    return f;
  }

 private:
  std::mt19937_64 rng_;
};

// Transmitter blocks through the channel into the receiver, re-blocked
// after the channel's delay.
class ChannelLink : public BlockWriter {
 public:
  ChannelLink(const ChannelSettings& settings, double power, ReceiveSession& receiver)
      : receiver_(receiver), channel_(settings, power, [this](const double* y, std::size_t n) { take(y, n); }) {}
  bool writeOutputBlock(const int16_t* block) override {
    for (int i = 0; i < kBlockLength; ++i) sent_[i] = block[i];
    channel_.process(sent_.data(), sent_.size());
    return false;
  }
  void finish() {
    channel_.finish();
    if (filled_ > 0) {  // the signal is whole blocks, but a rest would be padded
      std::fill(block_.begin() + std::ptrdiff_t(filled_), block_.end(), int16_t{0});
      receiver_.receiveBlock(block_.data());
    }
    receiver_.finish();
  }

 private:
  void take(const double* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      block_[filled_++] = toBlockSample(y[i]);
      if (filled_ == block_.size()) {
        receiver_.receiveBlock(block_.data());
        filled_ = 0;
      }
    }
  }
  ReceiveSession& receiver_;
  AlignedChannel channel_;
  std::array<double, kBlockLength> sent_{};
  std::array<int16_t, kBlockLength> block_{};
  std::size_t filled_ = 0;
};

// The frames are made twice from the seed: once for the signal power that
// sets the noise, once through the channel.
int runBer(const ChannelOptions& o, double seconds, bool json, ReceiverKind receiver) {
  const long frameCount = static_cast<long>(seconds * 25.0);
  PowerMeter power;
  {
    RandomFrames frames(o.seed);
    TransmitSession tx(TransmitSettings{}, TransmitSession::Source::Frames, power);
    for (long k = 0; k < frameCount; ++k) {
      tx.transmitFrame(frames.next());
      stopIfRequested();
    }
    tx.finish();
  }
  // The first frames go by while timing and the differential reference settle.
  constexpr int kSettlingFrames = 10;
  FrameErrorCounter counter(kSettlingFrames);
  ReceiveEvents events;
  events.frame = [&counter](const CodecFrame& f) { counter.addReceived(f); };
  ReceiveSettings settings;
  settings.receiver = receiver;
  ReceiveSession rx(settings, nullptr, events);
  ChannelLink link(channelSettings(o, 0x5eed), power.meanPower(), rx);
  RandomFrames frames(o.seed);
  TransmitSession tx(TransmitSettings{}, TransmitSession::Source::Frames, link);
  for (long k = 0; k < frameCount; ++k) {
    const CodecFrame f = frames.next();
    counter.addSent(f);
    tx.transmitFrame(f);
    stopIfRequested();
  }
  tx.finish();
  link.finish();
  const ErrorCount c = counter.finish();
  const double ber = c.bits ? static_cast<double>(c.bitErrors) / c.bits : 0.0;
  const double fer = c.frames ? static_cast<double>(c.frameErrors) / c.frames : 0.0;
  // Frames are 40 ms apart.
  const double slipsPerMinute = c.frames ? c.slips / (c.frames * 0.04 / 60.0) : 0.0;
  if (json) {
    std::printf(
        "{\"channel\": \"%s\", \"snr_db\": %s, \"offset_hz\": %.3f, \"bits\": %ld, "
        "\"bit_errors\": %ld, \"ber\": %.6g, \"frames\": %ld, \"frame_errors\": %ld, \"fer\": %.6g, "
        "\"slips\": %ld, \"slips_per_minute\": %.6g}\n",
        o.channel.c_str(), o.snr ? std::to_string(*o.snr).c_str() : "null", o.offset, c.bits,
        c.bitErrors, ber, c.frames, c.frameErrors, fer, c.slips, slipsPerMinute);
  } else {
    std::printf("bit error rate %.6g (%ld of %ld bits), frame error rate %.6g (%ld of %ld frames), "
                "%ld frame slips (%.3g per minute)\n",
                ber, c.bitErrors, c.bits, fer, c.frameErrors, c.frames, c.slips, slipsPerMinute);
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
  catchStopSignals();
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
      return runBer(c.channel, c.berSeconds, c.berJson, receiverKind(c.berReceiver));
  }
}

}  // namespace
}  // namespace torva

int main(int argc, char** argv) {
  try {
    return torva::run(argc, argv);
  } catch (const torva::Interrupted& stop) {
    return 128 + stop.signal;
  } catch (const torva::UsageError& e) {
    std::fprintf(stderr, "torva-modem: %s\n", e.message.c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "torva-modem: %s\n", e.what());
    return 2;
  }
}
