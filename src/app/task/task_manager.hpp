#pragma once
// TaskManager / Manager: the registry of every image under management (by
// identifier and by path), the waiting queue, and the dispatcher that starts
// one worker per queued image, at most C + 1 at a time for C logical
// processors.
//
// Locks, and their order: the manager's lock guards the two maps and covers
// map and queue work only; it is never held while waiting for anything else,
// so no operation waits behind another image's compression. An image's lock
// is taken by a compression, a restore and the image route, never while the
// manager's lock is held (Restore resolves and dequeues under the manager's
// lock, lets it go, and only then waits for each image). The queue's lock is
// innermost: taken inside the manager's lock, or alone, never together with
// an image's lock. The workers' lock (running_) is a leaf. The dispatcher and
// the workers never take the manager's lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/task/image_model.hpp"
#include "app/task/queue.hpp"
#include "app/util/error.hpp"

namespace task {

// TokenQueue: a bounded blocking queue of tokens (parallelChan). Put waits
// while it is full, Take while it is empty.
class TokenQueue {
 public:
  explicit TokenQueue(std::size_t capacity) : capacity_(capacity) {}
  void Put();
  void Take();
  std::size_t Size();
  std::size_t Capacity() const { return capacity_; }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t capacity_;
  std::size_t count_ = 0;
};

class TaskManager {
 public:
  using ImageCallback = std::function<void(const ImagePtr&)>;
  using FailureCallback = std::function<void(const ImagePtr&, const util::Error&)>;

  // `parallel` is the token queue's capacity C (the number of logical processors).
  explicit TaskManager(std::size_t parallel);

  // Include takes in the image files under `paths`, registers and queues the
  // ones not registered yet, and returns them in ascending path order. The
  // folders are walked before the manager's lock is taken.
  std::vector<ImagePtr> Include(const std::vector<std::string>& paths);
  // Images lists every registered image in ascending path order.
  std::vector<ImagePtr> Images();
  // Remove forgets the images; their files stay where they are.
  void Remove(const std::vector<std::string>& ids);
  // Restore takes the images off the queue, then puts each original back,
  // waiting for a compression of the image in progress (without the
  // manager's lock); returns once all are done.
  void Restore(const std::vector<std::string>& ids);
  // Compress queues the images (again); a queued image keeps its place.
  void Compress(const std::vector<std::string>& ids);
  // GetImage resolves one text: identifier first, then path; nullptr if none.
  ImagePtr GetImage(const std::string& id);

  // Stop makes the dispatcher start no more workers (the server is
  // stopping). Images stay queued. Thread-safe.
  void Stop();
  // WaitWorkers waits until no worker runs, or until `deadline`; true when
  // none runs. Thread-safe.
  bool WaitWorkers(std::chrono::steady_clock::time_point deadline);

  // ForeverDoCompress is the dispatcher's loop; it never returns.
  [[noreturn]] void ForeverDoCompress();
  // doCompress is the run of one worker.
  void doCompress(const ImagePtr& image);

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // Set once at start-up, before any image exists; read without a lock.
  ImageCallback OnCompressStart = [](const ImagePtr&) {};
  ImageCallback OnCompressSuccess = [](const ImagePtr&) {};
  FailureCallback OnCompressFailed = [](const ImagePtr&, const util::Error&) {};

  ImageQueue& WaitingQueue() { return waitingQueue_; }
  TokenQueue& ParallelChan() { return parallelChan_; }

 private:
  // The three helpers below run with the manager's lock held.
  bool has(const std::string& path) const;
  void registerImage(const ImagePtr& image);
  void unregisterImage(const ImagePtr& image);
  ImagePtr resolve(const std::string& id) const;
  // dispatchOne pops one image and starts its worker; false when the queue was empty.
  bool dispatchOne();

  std::mutex mu_;
  ImageQueue waitingQueue_;
  std::map<std::string, ImagePtr> id2image_;
  std::map<std::string, ImagePtr> path2image_;
  TokenQueue parallelChan_;
  std::atomic<bool> stopped_{false};
  std::mutex runningMu_;
  std::condition_variable noneRunning_;
  std::size_t running_ = 0;  // workers started and not yet ended
};

// Manager: the one instance, created at start-up by StartManager.
extern TaskManager* Manager;

// StartManager creates Manager with C = the number of logical processors and
// starts its dispatcher.
void StartManager();

}  // namespace task
