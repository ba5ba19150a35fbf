/*
 * Carries decoded rows to the Resampler through a ring of fixed row buffers. The decoder fills the
 * slot at submitted_ % bands_.size(), which Acquire returns, and Submit advances submitted_. With
 * a worker, work() advances scaled_ behind it, and Acquire blocks while every slot holds an
 * unscaled band. Both counters only grow; mu_ guards them and changed_ signals each change.
 * Without a worker, Submit scales the band at once, and the destructor's stop sets abandon_ so the
 * worker exits without scaling the rest.
 */
#include "app/util/img/row_pipeline.hpp"

#include <system_error>

namespace img {

namespace {
// Four bands in flight let the decoder run ahead of the worker by a few
// dozen rows without holding more than a sliver of the image.
constexpr std::size_t kThreadedBands = 4;
}  // namespace

RowPipeline::RowPipeline(Resampler& sink, bool threaded) : sink_(sink) {
  const std::size_t rowBytes = sink.RowBytes();
  // Rows are laid out in 16-bit units so each row start is aligned for 16-bit samples; an odd byte
  // count rounds up, e.g. 7 bytes → 4 units, a stride of 8 bytes.
  const std::size_t rowUnits = (rowBytes + 1) / 2;
  // With one band and no worker, Submit scales before returning, so Acquire always gets slot 0
  // back free.
  bands_.resize(threaded ? kThreadedBands : 1);
  for (Band& band : bands_) {
    band.storage = std::make_unique_for_overwrite<std::uint16_t[]>(rowUnits * kBandRows);
    band.rows.resize(kBandRows);
    for (std::size_t r = 0; r < kBandRows; ++r) {
      band.rows[r] = reinterpret_cast<std::uint8_t*>(band.storage.get() + r * rowUnits);
    }
  }
  if (threaded) {
    try {
      worker_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
      bands_.resize(1);  // no thread to be had: scale on the decoder's thread
    }
  }
}

RowPipeline::~RowPipeline() { stop(); }

void RowPipeline::stop() noexcept {
  // No worker was started, or Finish already joined it: nothing to stop.
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    abandon_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

std::span<std::uint8_t* const> RowPipeline::Acquire() {
  if (Threaded()) {
    std::unique_lock lock(mu_);
    // Blocks while all slots hold unscaled bands: with 4 slots, submitted_ = 7 and scaled_ = 3, it
    // waits until the worker finishes band 3.
    changed_.wait(lock, [this] { return submitted_ - scaled_ < bands_.size(); });
  }
  // submitted_ is written only by Submit on this same decoder thread, so reading it after the lock
  // is released still sees the current value.
  const Band& band = bands_[submitted_ % bands_.size()];
  return {band.rows.data(), band.rows.size()};
}

void RowPipeline::Submit(std::size_t rows) {
  Band& band = bands_[submitted_ % bands_.size()];
  // Counts above kBandRows are clamped, so scale never reads past the band's rows.
  band.filled = rows < kBandRows ? rows : kBandRows;
  if (!Threaded()) {
    scale(band);
    ++submitted_;
    ++scaled_;
    return;
  }
  {
    std::lock_guard lock(mu_);
    // filled was written before this locked increment, and the worker reads the slot only after
    // seeing the new count under mu_, so it sees the row count.
    ++submitted_;
  }
  changed_.notify_all();
}

void RowPipeline::Finish() {
  if (!Threaded()) return;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void RowPipeline::scale(const Band& band) noexcept {
  for (std::size_t r = 0; r < band.filled; ++r) sink_.PushRow(band.rows[r]);
}

void RowPipeline::work() noexcept {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return abandon_ || scaled_ < submitted_ || closing_; });
    // abandon_ wins over pending bands; closing_ alone exits only once scaled_ has caught up, so
    // Finish's join returns after every band reached the sink.
    if (abandon_ || (scaled_ == submitted_ && closing_)) return;
    const Band& band = bands_[scaled_ % bands_.size()];
    // The lock is dropped while scaling so the decoder can acquire and submit other slots; this
    // slot is not handed out again until scaled_ moves past it.
    lock.unlock();
    scale(band);
    lock.lock();
    ++scaled_;
    changed_.notify_all();
  }
}

}  // namespace img
