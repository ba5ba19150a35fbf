/*
 * A vector-backed FIFO under one mutex, where Append rejects an image already present. A condition
 * variable lets WaitNotEmpty sleep until Append adds something.
 */
#include "app/task/queue.hpp"

#include <algorithm>

namespace task {

int ImageQueue::indexOf(const ImagePtr& image) const {
  const auto it = std::find(list_.begin(), list_.end(), image);
  return it == list_.end() ? -1 : static_cast<int>(it - list_.begin());
}

void ImageQueue::Append(const ImagePtr& image) {
  {
    std::lock_guard lock(mu_);
    // Duplicates are matched by pointer identity, so a queued image keeps its place.
    if (indexOf(image) >= 0) return;
    list_.push_back(image);
  }
  // The notify is sent after the lock is released, so the woken waiter does not block on it at
  // once.
  appended_.notify_one();
}

void ImageQueue::Remove(const ImagePtr& image) {
  std::lock_guard lock(mu_);
  const int at = indexOf(image);
  if (at >= 0) list_.erase(list_.begin() + at);
}

ImagePtr ImageQueue::Pop() {
  std::lock_guard lock(mu_);
  if (list_.empty()) return nullptr;
  ImagePtr head = list_.front();
  list_.erase(list_.begin());
  return head;
}

int ImageQueue::Length() {
  std::lock_guard lock(mu_);
  return static_cast<int>(list_.size());
}

int ImageQueue::IndexOf(const ImagePtr& image) {
  std::lock_guard lock(mu_);
  return indexOf(image);
}

void ImageQueue::WaitNotEmpty(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate absorbs spurious wakeups. On timeout the call returns even if the queue is still
  // empty, so callers re-check by popping.
  appended_.wait_for(lock, timeout, [&] { return !list_.empty(); });
}

}  // namespace task
