#pragma once
// ImageQueue: the images waiting for compression, oldest first, each at most
// once (by record identity). Its lock is the innermost of the task layer:
// never held together with an image's lock, and nothing is taken under it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/task/image_model.hpp"

namespace task {

class ImageQueue {
 public:
  // Append adds the image at the tail unless it is queued already.
  void Append(const ImagePtr& image);
  // Remove takes the image out wherever it stands; nothing if absent.
  void Remove(const ImagePtr& image);
  // Pop takes the head out; nullptr when the queue is empty.
  ImagePtr Pop();
  int Length();
  // IndexOf is the image's position from 0, or -1.
  int IndexOf(const ImagePtr& image);

  // WaitNotEmpty returns when the queue holds an image or `timeout` passed;
  // Append wakes it at once.
  void WaitNotEmpty(std::chrono::milliseconds timeout);

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  // indexOf: IndexOf for a caller that holds the lock.
  int indexOf(const ImagePtr& image) const;

  std::mutex mu_;
  std::condition_variable appended_;
  std::vector<ImagePtr> list_;
};

}  // namespace task
