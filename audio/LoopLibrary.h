#pragma once
// The optional SDR loop library: it exchanges audio blocks and the PTT state
// with a software-defined radio through five plain C functions. When it is
// present the sound device layer lists one more input and one more output
// device that route blocks here instead of to a sound card.
//
// The library is loaded only by absolute path from the program's own library
// directory: a library picked up from the working directory or through a
// search path would run foreign code inside the terminal.
//
// Samples cross as doubles holding 16-bit sample values [sample units], not
// scaled to +-1. All entry points are called from the processing thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/StatusLines.h"

namespace torva {

class LoopLibrary {
 public:
  // Doubles held per direction; one block must fit [samples].
  static constexpr int kBufferLength = 20000;

  // Problems with a library that exists but cannot be used go to status
  // (standard error when empty), one line each; a missing library is
  // normal and silent.
  explicit LoopLibrary(StatusLines status = {});
  ~LoopLibrary();
  LoopLibrary(const LoopLibrary&) = delete;
  LoopLibrary& operator=(const LoopLibrary&) = delete;

  // Loads libraryDirectory + "/libloop.so" and binds SetPTT, InitRXRecording,
  // ReadRX, InitTXPlayback and WriteTX. The directory must be absolute; an
  // empty or relative one is refused. Present only when all five are found;
  // otherwise the library is closed again. Returns present().
  bool loadLoopLibrary(const std::string& libraryDirectory);
  bool present() const { return handle_ != nullptr; }

  // The thin calls below do nothing (and report failure) when the library is
  // absent.

  // 1 keys the radio, 0 unkeys it.
  void setPtt(int on);
  // SetPTT(0) from a thread of its own, for when the processing thread is
  // stuck inside another call of the library: waits for it at most limit,
  // and whether it returned in time (a library that holds its own lock
  // through the stuck call never answers; its PTT is then out of reach).
  // The caller must end the program soon after.
  bool releasePttWithin(std::chrono::milliseconds limit);
  // rate [samples/s], blockLength [samples], 1..kBufferLength; a longer
  // block would overrun the conversion buffer the library writes into, so
  // such a call is refused.
  void initRxRecording(int rate, int blockLength);
  // Fetches one block. False when the library had no block (ReadRX returned
  // 0): block is left as it was. Otherwise each double becomes a sample by
  // truncation toward zero, saturated to -32768..32767, NaN as 0.
  bool readRx(int16_t* block, int length);
  void initTxPlayback(int rate, int blockLength);
  // Hands one block over, each sample as the exactly equal double. Returns
  // whether WriteTX accepted it.
  bool writeTx(const int16_t* block, int length);

 private:
  using SetPttFunction = void (*)(int);
  using InitFunction = void (*)(int, int);
  using BlockFunction = unsigned char (*)(double*);

  void unload();
  bool acceptedBlockLength(const char* entryPoint, int blockLength) const;
  void report(const std::string& line) const { status_(line.c_str()); }

  StatusLines status_;
  void* handle_ = nullptr;
  SetPttFunction setPtt_ = nullptr;
  InitFunction initRxRecording_ = nullptr;
  BlockFunction readRx_ = nullptr;
  InitFunction initTxPlayback_ = nullptr;
  BlockFunction writeTx_ = nullptr;
  // Allocated once here so that reads and writes never allocate.
  std::vector<double> rxBuffer_;
  std::vector<double> txBuffer_;
};

// The program's own private library directory: the directory of the running
// executable + "/../lib", normalised (build/lib in the build tree, the
// installation's lib directory when installed). Empty if the executable's
// path cannot be read.
std::string programLibraryDirectory();
// The directory of the running executable; empty if its path cannot be read.
std::string programDirectory();

}  // namespace torva
