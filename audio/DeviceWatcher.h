#pragma once
// Looks at the sound server's device lists on a thread of its own, about
// every period, so that neither the GUI nor the processing thread ever
// waits for a server to list its devices. The look is a callable: the
// sound device layer's relisting.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace torva {

class DeviceWatcher {
 public:
  DeviceWatcher(std::function<void()> look, std::chrono::milliseconds period);
  // Waits for a look under way (a server that does not answer holds it for
  // its connection time-out at most).
  ~DeviceWatcher();
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;

 private:
  void run();

  std::function<void()> look_;
  const std::chrono::milliseconds period_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by lock_
  std::thread thread_;
};

}  // namespace torva
