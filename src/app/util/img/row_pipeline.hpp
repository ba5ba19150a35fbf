#pragma once
// RowPipeline: carries decoded rows from a decoder to a Resampler in bands.
// With a worker thread, the decoder fills one band while the worker scales
// the bands before it, so decoding and scaling run on two cores at once;
// without, each band is scaled on the decoder's thread when handed over.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "app/util/img/resample.hpp"

namespace img {

class RowPipeline {
 public:
  // Rows in one band.
  static constexpr std::size_t kBandRows = 16;

  // Takes all its memory at once (throws std::bad_alloc when there is none).
  // With `threaded`, starts a worker; when no thread can be started it works
  // without one. `sink` must outlive the pipeline and is touched only by the
  // worker while one runs.
  RowPipeline(Resampler& sink, bool threaded);
  RowPipeline(const RowPipeline&) = delete;
  RowPipeline& operator=(const RowPipeline&) = delete;
  // Stops the worker, dropping rows not yet scaled.
  ~RowPipeline();

  // Acquire waits for a free band and gives its row buffers, kBandRows of
  // sink.RowBytes() bytes each (aligned for 16-bit samples). Decoder thread
  // only; one band at a time.
  std::span<std::uint8_t* const> Acquire();

  // Submit hands over the first `rows` rows of the acquired band, in order.
  void Submit(std::size_t rows);

  // Finish waits until every submitted row has reached the sink; after it the
  // sink may be read from the calling thread.
  void Finish();

  bool Threaded() const noexcept { return worker_.joinable(); }

 private:
  struct Band {
    std::unique_ptr<std::uint16_t[]> storage;
    std::vector<std::uint8_t*> rows;
    std::size_t filled = 0;
  };

  void work() noexcept;
  void scale(const Band& band) noexcept;
  void stop() noexcept;

  Resampler& sink_;
  std::vector<Band> bands_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t submitted_ = 0;  // bands handed over; band k lives in slot k % bands_.size()
  std::size_t scaled_ = 0;     // bands the worker has finished
  bool closing_ = false;       // no more bands will come
  bool abandon_ = false;       // leave the remaining bands unscaled
  std::thread worker_;
};

}  // namespace img
