#pragma once
// The buffers queued to one stream, oldest first: the layer's thread pushes,
// the backend's audio thread takes them in order. Lock-free and fixed in
// size, so neither side ever waits for the other or allocates.

#include <array>
#include <atomic>
#include <cstddef>

#include "audio/WavePort.h"

namespace torva {

class WaveBufferQueue {
 public:
  // The layer keeps at most 32 buffers queued per stream; the rest is slack.
  static constexpr std::size_t capacity = 64;

  // Producer side. False (and nothing queued) when all slots are taken.
  bool push(WaveBuffer* buffer) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == capacity) return false;
    slots_[tail % capacity] = buffer;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  // Consumer side: the oldest queued buffer, or null when none is queued.
  WaveBuffer* front() const {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return nullptr;
    return slots_[head % capacity];
  }

  // Consumer side: drops the buffer front() returned.
  void pop() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // What a stream's queue() does: the buffer goes in not done, or, when all
  // slots are taken (more than the layer ever queues), straight back done;
  // false then, and the caller owes the layer a wake-up.
  bool queue(WaveBuffer* buffer) {
    buffer->done.store(false, std::memory_order_relaxed);
    if (push(buffer)) return true;
    buffer->done.store(true, std::memory_order_release);
    return false;
  }

  // Consumer side: the oldest buffer is complete.
  void completeFront() {
    WaveBuffer* buffer = front();
    pop();
    buffer->done.store(true, std::memory_order_release);
  }

  // Consumer side: every queued buffer comes back done, unfilled.
  void returnAll() {
    while (front() != nullptr) completeFront();
  }

 private:
  std::array<WaveBuffer*, capacity> slots_{};
  // Apart, so that the two threads do not share a cache line.
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace torva
