/*
 * Accounts for request-body memory across the process. Callers reserve an estimate from BodyCost
 * as a Lease through TryAcquire or Acquire. The Lease gives its bytes back through release, which
 * wakes waiters and, when use falls to zero after peaking above trimAbove_, runs the trim hook
 * outside the lock. mu_ guards inUse_ and peak_.
 */
#include "app/web/body_budget.hpp"

#include <malloc.h>

#include <algorithm>

namespace web {

std::uint64_t BodyCost(std::optional<std::uint64_t> length, std::uint64_t limit) noexcept {
  // Without a declared length the limit is charged. For n = 3000: 3000 + 1001 × 32 + 65536 =
  // 100568.
  const std::uint64_t n = length ? *length : limit;
  // The text, the decoded list (32 bytes per 3 body bytes at worst) and the
  // reading buffers around them.
  return n + (n / 3 + 1) * 32 + (64u << 10);
}

BodyBudget::Lease& BodyBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Gives back any bytes this lease already held; the moved-from lease loses its owner, so its
    // own Release does nothing.
    Release();
    owner_ = other.owner_;
    bytes_ = other.bytes_;
    other.owner_ = nullptr;
  }
  return *this;
}

void BodyBudget::Lease::Release() noexcept {
  if (owner_ == nullptr) return;
  BodyBudget* owner = owner_;
  owner_ = nullptr;
  owner->release(bytes_);
}

BodyBudget::BodyBudget(std::uint64_t capacity, std::uint64_t trimAbove, std::function<void()> trim)
    : capacity_(capacity), trimAbove_(trimAbove), trim_(std::move(trim)) {
  // An empty hook defaults to malloc_trim(0), which asks glibc to return free heap memory to the
  // system.
  if (!trim_) trim_ = [] { ::malloc_trim(0); };
}

BodyBudget& BodyBudget::Process() {
  static BodyBudget budget(kProcessCapacity, kProcessTrimAbove);
  return budget;
}

// An idle budget admits any size, so one request larger than capacity can still run alone;
// otherwise the request must fit in what is left, and min keeps the subtraction from wrapping when
// inUse_ exceeds capacity.
bool BodyBudget::fits(std::uint64_t bytes) const noexcept { return inUse_ == 0 || bytes <= capacity_ - std::min(inUse_, capacity_); }

BodyBudget::Lease BodyBudget::take(std::uint64_t bytes) noexcept {
  inUse_ += bytes;
  // peak_ holds the high point since the last trim, which release compares with trimAbove_.
  peak_ = std::max(peak_, inUse_);
  return Lease(this, bytes);
}

std::optional<BodyBudget::Lease> BodyBudget::TryAcquire(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (!fits(bytes)) return std::nullopt;
  return take(bytes);
}

std::optional<BodyBudget::Lease> BodyBudget::Acquire(std::uint64_t bytes, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // wait_for with a predicate returns false only when fits is still false at the timeout;
  // release's notify_all wakes it to recheck.
  if (!freed_.wait_for(lock, wait, [&] { return fits(bytes); })) return std::nullopt;
  return take(bytes);
}

std::uint64_t BodyBudget::InUse() const {
  std::lock_guard lock(mu_);
  return inUse_;
}

void BodyBudget::release(std::uint64_t bytes) noexcept {
  bool trimNow = false;
  {
    std::lock_guard lock(mu_);
    // min keeps inUse_ from wrapping below zero.
    inUse_ -= std::min(bytes, inUse_);
    if (inUse_ == 0 && peak_ > trimAbove_) {
      trimNow = true;
      // Reset so that another trim needs a new peak above trimAbove_.
      peak_ = 0;
    }
  }
  freed_.notify_all();
  // Outside the lock: trimming walks the heap and may take milliseconds.
  if (trimNow) trim_();
}

}  // namespace web
