#pragma once
// BodyBudget: a bound on the memory that request bodies take at once.
//
// A list body of 16 MiB decodes into millions of texts; a handful of them at
// once would take gigabytes. So a request reserves what its body will cost
// before the body is read (BodyCost of its Content-Length), and gives it back
// when the request is done. A request that does not fit is answered 503 at
// once (TryAcquire, for I/O threads, which must never wait) or waits a
// bounded time for others to finish (Acquire, for pool threads).
//
// When a burst is over (nothing reserved any more, after more than
// `trimAbove` bytes had been reserved at once) the freed heap is handed back
// to the system with malloc_trim, so the process does not stay at its peak.
//
// Thread-safe. Leases are move-only and give their bytes back when they go.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace web {

// BodyCost is what a request body of `length` bytes is charged: the body
// text itself plus the most its decoded list can take. The densest list
// body, ["","",...], holds one empty text per 3 bytes, and each text costs
// 32 bytes in the decoded list. A body of unknown length (chunked) is
// charged as one of `limit` bytes, the largest one accepted.
std::uint64_t BodyCost(std::optional<std::uint64_t> length, std::uint64_t limit) noexcept;

class BodyBudget {
 public:
  // Bytes reserved by one request.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : owner_(other.owner_), bytes_(other.bytes_) { other.owner_ = nullptr; }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    std::uint64_t Bytes() const noexcept { return owner_ ? bytes_ : 0; }
    // Release gives the bytes back now; later calls do nothing.
    void Release() noexcept;

   private:
    friend class BodyBudget;
    Lease(BodyBudget* owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
    BodyBudget* owner_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // `capacity`: bytes that may be reserved at once. `trimAbove`: the peak
  // after which the end of a burst trims the heap. `trim` is what trimming
  // does (malloc_trim(0) unless replaced, for tests).
  BodyBudget(std::uint64_t capacity, std::uint64_t trimAbove, std::function<void()> trim = {});
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Process is the budget shared by every connection: kProcessCapacity
  // bytes, trimming after bursts above kProcessTrimAbove.
  static BodyBudget& Process();
  static constexpr std::uint64_t kProcessCapacity = 256ull << 20;
  static constexpr std::uint64_t kProcessTrimAbove = 32ull << 20;

  // TryAcquire reserves `bytes` if they fit now; never waits. A request
  // larger than the whole capacity still gets it while nothing else is
  // reserved, so no acceptable body is refused for ever.
  std::optional<Lease> TryAcquire(std::uint64_t bytes);

  // Acquire waits up to `wait` for `bytes` to fit; nothing when they did not.
  std::optional<Lease> Acquire(std::uint64_t bytes, std::chrono::milliseconds wait);

  std::uint64_t InUse() const;
  std::uint64_t Capacity() const noexcept { return capacity_; }

 private:
  bool fits(std::uint64_t bytes) const noexcept;
  Lease take(std::uint64_t bytes) noexcept;
  void release(std::uint64_t bytes) noexcept;

  const std::uint64_t capacity_;
  const std::uint64_t trimAbove_;
  std::function<void()> trim_;
  mutable std::mutex mu_;  // guards the three fields below
  std::condition_variable freed_;
  std::uint64_t inUse_ = 0;
  std::uint64_t peak_ = 0;  // most reserved at once since the last trim
};

}  // namespace web
