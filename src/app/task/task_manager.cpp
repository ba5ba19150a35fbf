#include "app/task/task_manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include "app/task/log.hpp"
#include "app/util/files.hpp"

namespace task {

TaskManager* Manager = nullptr;

void TokenQueue::Put() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return count_ < capacity_; });
  ++count_;
  changed_.notify_all();
}

void TokenQueue::Take() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return count_ > 0; });
  --count_;
  changed_.notify_all();
}

std::size_t TokenQueue::Size() {
  std::lock_guard lock(mu_);
  return count_;
}

TaskManager::TaskManager(std::size_t parallel) : parallelChan_(std::max<std::size_t>(parallel, 1)) {}

bool TaskManager::has(const std::string& path) const { return path2image_.count(path) > 0; }

void TaskManager::registerImage(const ImagePtr& image) {
  if (has(image->Path)) return;
  id2image_[image->ID] = image;
  bumpListGeneration();
  path2image_[image->Path] = image;
  waitingQueue_.Append(image);
}

void TaskManager::unregisterImage(const ImagePtr& image) {
  if (!has(image->Path)) return;
  id2image_.erase(image->ID);
  path2image_.erase(image->Path);
  bumpListGeneration();
  waitingQueue_.Remove(image);
}

ImagePtr TaskManager::resolve(const std::string& id) const {
  if (auto it = id2image_.find(id); it != id2image_.end()) return it->second;
  if (auto it = path2image_.find(id); it != path2image_.end()) return it->second;
  return nullptr;
}

std::vector<ImagePtr> TaskManager::Include(const std::vector<std::string>& paths) {
  // The walk may take long (large folders, slow disks); nobody waits for it.
  const util::ImageFileSet found = util::GrepImages(paths, Log());
  std::lock_guard lock(mu_);
  // The set is ordered by path, byte by byte: identifiers grow in path order.
  std::vector<ImagePtr> added;
  for (const auto& [path, info] : found) {
    if (has(path)) continue;
    ImagePtr image = TaskImage::NewTaskImage(path, info.Size);
    registerImage(image);
    added.push_back(std::move(image));
  }
  return added;
}

std::vector<ImagePtr> TaskManager::Images() {
  std::lock_guard lock(mu_);
  std::vector<ImagePtr> out;
  out.reserve(path2image_.size());
  for (const auto& [path, image] : path2image_) out.push_back(image);
  return out;
}

void TaskManager::Remove(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  for (const auto& id : ids) {
    if (ImagePtr image = resolve(id)) unregisterImage(image);
  }
}

void TaskManager::Restore(const std::vector<std::string>& ids) {
  std::vector<ImagePtr> images;
  {
    std::lock_guard lock(mu_);
    for (const auto& id : ids) {
      ImagePtr image = resolve(id);
      if (!image) continue;
      waitingQueue_.Remove(image);
      images.push_back(std::move(image));
    }
  }
  // Each image's Restore waits for its compression, if one runs; other
  // operations go on meanwhile.
  for (const auto& image : images) (void)image->Restore();  // its outcome is left as the image leaves it
}

void TaskManager::Compress(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  for (const auto& id : ids) {
    if (ImagePtr image = resolve(id)) waitingQueue_.Append(image);
  }
}

ImagePtr TaskManager::GetImage(const std::string& id) {
  std::lock_guard lock(mu_);
  return resolve(id);
}

void TaskManager::Stop() {
  stopped_ = true;  // the dispatcher looks at it before every pop
}

bool TaskManager::WaitWorkers(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(runningMu_);
  return noneRunning_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

bool TaskManager::dispatchOne() {
  ImagePtr image = waitingQueue_.Pop();
  if (!image) return false;
  {
    std::lock_guard lock(runningMu_);
    ++running_;
  }
  std::thread([this, image] { doCompress(image); }).detach();
  parallelChan_.Put();  // waits while C workers hold tokens
  return true;
}

void TaskManager::ForeverDoCompress() {
  for (;;) {
    if (stopped_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else if (!dispatchOne()) {
      waitingQueue_.WaitNotEmpty(std::chrono::milliseconds(100));
    }
  }
}

void TaskManager::doCompress(const ImagePtr& image) {
  // However this worker ends, it takes one token out (waiting for the
  // dispatcher to have put it in).
  struct TokenBack {
    TaskManager& m;
    ~TokenBack() {
      m.parallelChan_.Take();
      std::lock_guard lock(m.runningMu_);
      if (m.running_ > 0 && --m.running_ == 0) m.noneRunning_.notify_all();
    }
  } tokenBack{*this};

  try {
    IMGP_INFO(Log(), "compress ... {}", image->Path);
    image->SetLastFailure("");
    OnCompressStart(image);
    if (util::Error err = image->Compress()) {
      IMGP_INFO(Log(), "compress !!! {} {}", image->Path, err);
      image->SetLastFailure(err.Is("COMPRESS_LARGER") ? "COMPRESS_LARGER" : "COMPRESS_FAILED");
      OnCompressFailed(image, util::Error::New(image->LastFailure()));
      return;
    }
    const std::string compressed = image->CompressedImagePath();
    struct stat st {};
    if (::stat(compressed.c_str(), &st) != 0) {
      IMGP_INFO(Log(), "compress !!! {} {}", image->Path, util::Error::Errno("stat", compressed, errno));
      image->SetLastFailure("COMPRESS_FILE_FAILED");
      OnCompressFailed(image, util::Error::New("COMPRESS_FILE_FAILED"));
      return;
    }
    IMGP_INFO(Log(), "compress >>> {} {}", image->Path, static_cast<std::int64_t>(st.st_size));
    OnCompressSuccess(image);
  } catch (const std::exception& e) {
    // Nothing may escape a worker thread; a callback that throws is a bug
    // that must not take the server down.
    IMGP_ERROR(Log(), "compress !!! {} {}", image->Path, e.what());
  }
}

void StartManager() {
  Manager = new TaskManager(std::max(1u, std::thread::hardware_concurrency()));
  std::thread([] { Manager->ForeverDoCompress(); }).detach();
}

}  // namespace task
