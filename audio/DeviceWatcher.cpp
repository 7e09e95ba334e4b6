/*
 * Calls the given function repeatedly on its own thread, first after one full period, until
 * destruction.
 */
#include "audio/DeviceWatcher.h"

#include <utility>

namespace torva {

DeviceWatcher::DeviceWatcher(std::function<void()> look, std::chrono::milliseconds period)
    : look_(std::move(look)), period_(period), thread_([this] { run(); }) {}

DeviceWatcher::~DeviceWatcher() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void DeviceWatcher::run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!wake_.wait_for(guard, period_, [this] { return stopping_; })) {
    // Released during the look, so the destructor can set stopping_ meanwhile.
    guard.unlock();
    look_();
    guard.lock();
  }
}

}  // namespace torva
