/*
 * Tests web::BodyBudget, which hands out leases on a byte total, and web::BodyCost, which sizes a
 * request body for it. The constructor takes the total, a burst threshold and a trim callback;
 * TryAcquire answers at once with a lease or nothing, Acquire waits up to a deadline, and bytes
 * come back when a lease is released, reset or destroyed. BodyCost is checked against the heap
 * actually held after decoding a dense ID list.
 */
#include "app/web/body_budget.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/web/json.hpp"

namespace {

using namespace std::chrono_literals;

TEST(BodyBudget, RefusesWhatDoesNotFitAndTakesItOnceFreed) {
  int trims = 0;
  web::BodyBudget budget(100, 1000, [&] { ++trims; });
  auto a = budget.TryAcquire(60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.TryAcquire(41)) << "60 + 41 is over 100";
  auto b = budget.TryAcquire(40);
  ASSERT_TRUE(b);
  EXPECT_EQ(budget.InUse(), 100u);
  EXPECT_FALSE(budget.TryAcquire(1));
  a->Release();
  // The second Release must not give the 60 bytes back again; InUse stays at 40.
  a->Release();  // once only
  EXPECT_EQ(budget.InUse(), 40u);
  // The lease here is a temporary destroyed at the end of the full expression, so its 60 bytes are
  // already back when the next line reads 40.
  EXPECT_TRUE(budget.TryAcquire(60));  // given back at once: a temporary
  EXPECT_EQ(budget.InUse(), 40u);
  b.reset();
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_EQ(trims, 0) << "no burst above 1000 happened";
}

TEST(BodyBudget, OneRequestLargerThanTheWholeBudgetRunsAlone) {
  web::BodyBudget budget(100, 1000, [] {});
  auto small = budget.TryAcquire(10);
  // 500 exceeds the whole budget of 100, so it is refused while 10 bytes are held, granted once
  // nothing is, and then blocks even a single byte.
  EXPECT_FALSE(budget.TryAcquire(500));
  small.reset();
  auto big = budget.TryAcquire(500);
  ASSERT_TRUE(big);
  EXPECT_FALSE(budget.TryAcquire(1));
}

TEST(BodyBudget, MovedLeasesReleaseOnce) {
  web::BodyBudget budget(100, 1000, [] {});
  {
    auto lease = budget.TryAcquire(30);
    // Two moves, by construction then by assignment, leave one owner: 30 stays in use while all
    // three leases live and returns to 0 once when they leave scope.
    web::BodyBudget::Lease moved = std::move(*lease);
    web::BodyBudget::Lease other;
    other = std::move(moved);
    EXPECT_EQ(other.Bytes(), 30u);
    EXPECT_EQ(budget.InUse(), 30u);
  }
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(BodyBudget, AcquireWaitsForRoomOrGivesUp) {
  web::BodyBudget budget(100, 1000, [] {});
  auto held = budget.TryAcquire(80);
  // 80 held plus 50 asked is over 100, so the 10ms wait ends empty.
  EXPECT_FALSE(budget.Acquire(50, 10ms)) << "nothing is freed within the wait";

  std::atomic<bool> got{false};
  std::thread waiter([&] { got = budget.Acquire(50, 20s).has_value(); });
  // The waiter may start Acquire before or after this reset; either way the freed 80 bytes make
  // room for 50, so the 20-second deadline only bounds a hang.
  held.reset();  // frees room for the waiter
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(BodyBudget, TrimsWhenABurstEnds) {
  std::atomic<int> trims{0};
  // The total is 1000 but the burst threshold 100, so two leases of 80, 160 together, pass it; the
  // callback runs when the last of them ends, not the first.
  web::BodyBudget budget(1000, 100, [&] { ++trims; });
  auto a = budget.TryAcquire(80);
  auto b = budget.TryAcquire(80);  // 160 at once: a burst
  a.reset();
  EXPECT_EQ(trims, 0) << "still in use";
  b.reset();
  EXPECT_EQ(trims, 1);
  // Small requests afterwards do not trim again.
  budget.TryAcquire(10).reset();
  EXPECT_EQ(trims, 1);
}

TEST(BodyCost, CoversTheDensestListBody) {
  // ["","",...]: 3 bytes per 32-byte text in the decoded list.
  const std::uint64_t n = 16u << 20;
  // n is 16 MiB; a list body of n bytes holds n/3 empty texts charged 32 bytes each, so the cost
  // must reach at least n + n/3*32 = 16,777,216 + 178,956,960 bytes.
  EXPECT_GE(web::BodyCost(n, n), n + n / 3 * 32);
  EXPECT_EQ(web::BodyCost(std::nullopt, n), web::BodyCost(n, n)) << "chunked bodies are charged at the limit";
  // A known zero length is charged under 1 MiB, so the limit is charged for a missing length, not
  // for a known small one.
  EXPECT_LT(web::BodyCost(0, n), 1u << 20);
}

// What a body is charged covers what the densest list body really takes
// once decoded, body and list together.
TEST(BodyCost, CoversWhatTheDensestBodyTakes) {
  const std::size_t texts = 1 << 20;
  // mallinfo2 reports glibc heap bytes in use; the difference covers the body string and the
  // decoded list together, provided nothing else allocates meanwhile.
  const auto before = ::mallinfo2().uordblks;
  std::string body = "{\"ids\":[";
  body.reserve(texts * 3 + 16);
  // Builds [""，""...] with 1<<20 empty texts, 3 bytes each after the first, the densest list the
  // test name describes.
  for (std::size_t i = 0; i < texts; ++i) body += i ? ",\"\"" : "\"\"";
  body += "]}";
  const auto list = web::DecodeIDList(body);
  ASSERT_TRUE(list.Ok()) << list.Err().Message();
  ASSERT_EQ(list.Value().IDs.size(), texts);
  const auto held = ::mallinfo2().uordblks - before;
  EXPECT_LE(held, web::BodyCost(body.size(), body.size())) << "held " << held << " bytes for a body of " << body.size();
}

}  // namespace
