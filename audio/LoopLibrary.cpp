/*
 * Binds five C entry points of an optional shared library at run time and passes audio blocks and
 * the PTT state through them. A successful load sets the handle and all five pointers together,
 * and the forwarding calls test that handle first, so without a library they do nothing or return
 * at once. Blocks pass through two member buffers that convert between 16-bit samples and doubles.
 * The free functions at the end derive an absolute library directory from the running executable's
 * path.
 */
#include "audio/LoopLibrary.h"

#include <dlfcn.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/Saturate.h"

namespace torva {

LoopLibrary::LoopLibrary(StatusLines status)
    : status_(status ? std::move(status) : printStatusLine), rxBuffer_(kBufferLength, 0.0), txBuffer_(kBufferLength, 0.0) {}


LoopLibrary::~LoopLibrary() { unload(); }

void LoopLibrary::unload() {
  // Clearing the handle makes present() false, so no later call goes through a pointer into
  // unmapped code; a second unload() then does nothing.
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
  setPtt_ = nullptr;
  initRxRecording_ = nullptr;
  readRx_ = nullptr;
  initTxPlayback_ = nullptr;
  writeTx_ = nullptr;
}

bool LoopLibrary::loadLoopLibrary(const std::string& libraryDirectory) {
  // Whatever was loaded before is gone even if this load fails.
  unload();
  // A relative directory would be resolved against the working directory,
  // which is exactly where a planted library would sit.
  if (libraryDirectory.empty() || libraryDirectory.front() != '/') {
    report("SDR loop library not loaded: library directory '" + libraryDirectory + "' is not an absolute path");
    return false;
  }
  const std::string path = libraryDirectory + "/libloop.so";
  // With the error_code overload a failed lookup does not throw; it yields false and ends
  // silently, like an absent file.
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return false;  // optional: absence is normal

  // The path contains a slash, so dlopen takes it as it is and searches nothing.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    report("SDR loop library not loaded: " + std::string(reason != nullptr ? reason : path.c_str()));
    return false;
  }
  auto bind = [&](const char* name) -> void* {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
      report("SDR loop library not loaded: " + path + " lacks the entry point " + name);
    }
    return symbol;
  };
  // Each lookup runs only if the one before succeeded, so a non-null writeTx proves all five. If
  // ReadRX is missing, initTx and writeTx become null without a lookup and just one line is
  // reported.
  void* setPtt = bind("SetPTT");
  void* initRx = setPtt != nullptr ? bind("InitRXRecording") : nullptr;
  void* readRx = initRx != nullptr ? bind("ReadRX") : nullptr;
  void* initTx = readRx != nullptr ? bind("InitTXPlayback") : nullptr;
  void* writeTx = initTx != nullptr ? bind("WriteTX") : nullptr;
  if (writeTx == nullptr) {
    dlclose(handle);
    return false;
  }
  handle_ = handle;
  setPtt_ = reinterpret_cast<SetPttFunction>(setPtt);
  initRxRecording_ = reinterpret_cast<InitFunction>(initRx);
  readRx_ = reinterpret_cast<BlockFunction>(readRx);
  initTxPlayback_ = reinterpret_cast<InitFunction>(initTx);
  writeTx_ = reinterpret_cast<BlockFunction>(writeTx);
  return true;
}

void LoopLibrary::setPtt(int on) {
  if (present()) setPtt_(on);
}

bool LoopLibrary::releasePttWithin(std::chrono::milliseconds limit) {
  if (!present()) return true;
  struct Answer {
    std::mutex lock;
    std::condition_variable returned;
    bool done = false;
  };
  // Shared ownership lets this function return on timeout while the thread still uses the answer;
  // the function pointer is copied, so the thread never touches this object.
  auto answer = std::make_shared<Answer>();
  // Detached: a call that never returns keeps only this thread and answer.
  std::thread([answer, call = setPtt_] {
    call(0);
    std::lock_guard<std::mutex> g(answer->lock);
    answer->done = true;
    answer->returned.notify_all();
  }).detach();
  std::unique_lock<std::mutex> g(answer->lock);
  // The predicate covers an answer that came before the wait began, as well as spurious wake-ups.
  return answer->returned.wait_for(g, limit, [&answer] { return answer->done; });
}

bool LoopLibrary::acceptedBlockLength(const char* entryPoint, int blockLength) const {
  if (blockLength >= 1 && blockLength <= kBufferLength) return true;
  report("SDR loop library: " + std::string(entryPoint) + " not called, block length " +
         std::to_string(blockLength) + " is outside 1.." + std::to_string(kBufferLength));
  return false;
}

void LoopLibrary::initRxRecording(int rate, int blockLength) {
  if (present() && acceptedBlockLength("InitRXRecording", blockLength)) {
    initRxRecording_(rate, blockLength);
  }
}

void LoopLibrary::initTxPlayback(int rate, int blockLength) {
  if (present() && acceptedBlockLength("InitTXPlayback", blockLength)) {
    initTxPlayback_(rate, blockLength);
  }
}

bool LoopLibrary::readRx(int16_t* block, int length) {
  if (!present() || length < 0 || length > kBufferLength) return false;
  if (readRx_(rxBuffer_.data()) == 0) return false;
  // The library's doubles are outside our control: a plain cast of one
  // outside the 16-bit range, or of a NaN, is undefined behaviour.
  std::transform(rxBuffer_.begin(), rxBuffer_.begin() + length, block,
                 [](double x) { return truncateSaturate<int16_t>(x); });
  return true;
}

bool LoopLibrary::writeTx(const int16_t* block, int length) {
  if (!present() || length < 0 || length > kBufferLength) return false;
  // WriteTX gets a pointer but no length. After a block of 2048 samples, one of 512 leaves entries
  // 512 to 2047 from the earlier block in the buffer.
  std::copy(block, block + length, txBuffer_.begin());
  return writeTx_(txBuffer_.data()) != 0;
}

std::string programDirectory() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) return {};
  return executable.parent_path().string();
}

std::string programLibraryDirectory() {
  const std::string directory = programDirectory();
  // Without this check the result would be the relative "../lib".
  if (directory.empty()) return {};
  // Normalising works on the text alone: "/opt/x/bin" gives "/opt/x/lib", whether or not that
  // directory exists.
  return (std::filesystem::path(directory) / ".." / "lib").lexically_normal().string();
}

}  // namespace torva
