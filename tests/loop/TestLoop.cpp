// A stand-in for the SDR loop library, loaded by the tests through the same
// dlopen path as the real one. It records every PTT call and every sample
// handed to WriteTX, and serves ReadRX from values the test sets, so tests
// can see exactly what crossed the C interface.
//
// A C library has nowhere else to keep its state: it lives in this one
// object, which exists once per process. Built with TESTLOOP_WITHOUT_WRITETX
// it lacks WriteTX, for the case of an incomplete library.
//
// A library that hangs: while the file named by TESTLOOP_HANG_FILE exists,
// ReadRX and WriteTX do not return (the program under test must end
// anyway), while SetPTT still answers.

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <vector>

#define TESTLOOP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct TestLoopState {
  std::vector<int> pttCalls;
  int rxInitCalls = 0;
  int rxRate = 0;
  int rxBlockLength = 0;
  int txInitCalls = 0;
  int txRate = 0;
  int txBlockLength = 0;
  std::vector<double> readValues{0.0};
  unsigned char readResult = 1;
  double refusedFill = 0.0;
  int readCalls = 0;
  std::vector<double> written;
  unsigned char writeResult = 1;
  int writeCalls = 0;
};

// Set and watched by a test while the processing thread writes.
std::atomic<int> writeRefusals{0};  // the next WriteTX calls that return 0 whatever writeResult says
std::atomic<int> writesAfterRefusals{0};  // WriteTX calls since the last refused one

std::atomic<int> callsHanging{0};

void hangWhenAsked() {
  const char* file = std::getenv("TESTLOOP_HANG_FILE");
  if (file == nullptr || ::access(file, F_OK) != 0) return;
  ++callsHanging;
  while (::access(file, F_OK) == 0) ::usleep(10000);
  --callsHanging;
}

TestLoopState& state() {
  static TestLoopState instance;
  return instance;
}

}  // namespace

TESTLOOP_EXPORT void SetPTT(int on) { state().pttCalls.push_back(on); }

TESTLOOP_EXPORT void InitRXRecording(int rate, int blockLength) {
  ++state().rxInitCalls;
  state().rxRate = rate;
  state().rxBlockLength = blockLength;
}

// Fills one block of the length given to InitRXRecording, cycling through
// the programmed values. A refused block is still scribbled over, so a test
// can tell whether the caller converted it anyway.
TESTLOOP_EXPORT unsigned char ReadRX(double* block) {
  hangWhenAsked();
  auto& s = state();
  ++s.readCalls;
  for (int i = 0; i < s.rxBlockLength; ++i) {
    block[i] = s.readResult != 0
                   ? s.readValues[static_cast<std::size_t>(i) % s.readValues.size()]
                   : s.refusedFill;
  }
  return s.readResult;
}

TESTLOOP_EXPORT void InitTXPlayback(int rate, int blockLength) {
  ++state().txInitCalls;
  state().txRate = rate;
  state().txBlockLength = blockLength;
}

#ifndef TESTLOOP_WITHOUT_WRITETX
TESTLOOP_EXPORT unsigned char WriteTX(double* block) {
  hangWhenAsked();
  auto& s = state();
  ++s.writeCalls;
  s.written.insert(s.written.end(), block, block + s.txBlockLength);
  if (writeRefusals.load() > 0) {
    writesAfterRefusals = 0;
    --writeRefusals;
    return 0;
  }
  ++writesAfterRefusals;
  return s.writeResult;
}
#endif

// Inspection and programming, for the tests only.

TESTLOOP_EXPORT void TestLoop_reset() {
  state() = TestLoopState{};
  writeRefusals = 0;
  writesAfterRefusals = 0;
}

TESTLOOP_EXPORT int TestLoop_pttCallCount() { return static_cast<int>(state().pttCalls.size()); }
// -1 outside the recorded calls (no exception may cross a C interface).
TESTLOOP_EXPORT int TestLoop_pttCall(int index) {
  const auto& calls = state().pttCalls;
  return index >= 0 && static_cast<std::size_t>(index) < calls.size()
             ? calls[static_cast<std::size_t>(index)]
             : -1;
}

TESTLOOP_EXPORT int TestLoop_rxInitCalls() { return state().rxInitCalls; }
TESTLOOP_EXPORT int TestLoop_rxRate() { return state().rxRate; }
TESTLOOP_EXPORT int TestLoop_rxBlockLength() { return state().rxBlockLength; }
TESTLOOP_EXPORT int TestLoop_txInitCalls() { return state().txInitCalls; }
TESTLOOP_EXPORT int TestLoop_txRate() { return state().txRate; }
TESTLOOP_EXPORT int TestLoop_txBlockLength() { return state().txBlockLength; }

TESTLOOP_EXPORT void TestLoop_setReadValues(const double* values, int count) {
  state().readValues.assign(values, values + count);
  if (state().readValues.empty()) state().readValues.push_back(0.0);
}
// result 0: ReadRX has no block and fills the buffer with refusedFill.
TESTLOOP_EXPORT void TestLoop_setReadResult(unsigned char result, double refusedFill) {
  state().readResult = result;
  state().refusedFill = refusedFill;
}
TESTLOOP_EXPORT int TestLoop_readCalls() { return state().readCalls; }

TESTLOOP_EXPORT void TestLoop_setWriteResult(unsigned char result) { state().writeResult = result; }
TESTLOOP_EXPORT int TestLoop_writeCalls() { return state().writeCalls; }
// The next count WriteTX calls refuse their block.
TESTLOOP_EXPORT void TestLoop_refuseWrites(int count) {
  writesAfterRefusals = 0;
  writeRefusals = count;
}
// ReadRX and WriteTX calls held by the hang file right now.
TESTLOOP_EXPORT int TestLoop_callsHanging() { return callsHanging.load(); }
TESTLOOP_EXPORT int TestLoop_refusalsLeft() { return writeRefusals.load(); }
TESTLOOP_EXPORT int TestLoop_writesAfterRefusals() { return writesAfterRefusals.load(); }
TESTLOOP_EXPORT int TestLoop_writtenCount() { return static_cast<int>(state().written.size()); }
// NaN outside the recorded samples.
TESTLOOP_EXPORT double TestLoop_written(int index) {
  const auto& written = state().written;
  return index >= 0 && static_cast<std::size_t>(index) < written.size()
             ? written[static_cast<std::size_t>(index)]
             : std::numeric_limits<double>::quiet_NaN();
}
