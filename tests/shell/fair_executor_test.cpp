// The workers that page calls share: origins take turns, and one page's jobs keep their order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "platform/core/fair_executor.h"

namespace {

using platform::FairExecutor;
using namespace std::chrono_literals;

// Records what ran, in order.
struct Log {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A lane that queued many jobs does not hold up one that comes later for more than its turn.
TEST(FairExecutor, ALaneWaitsForOneTurnOfAnotherNotItsQueue) {
  Log log;
  std::promise<void> release;
  auto released = release.get_future().share();
  {
    FairExecutor executor(1);
    executor.submit("flood", FairExecutor::kNoStrand, [&, released] {
      released.wait();
      log.add("flood");
    });
    for (int i = 0; i < 20; ++i) executor.submit("flood", FairExecutor::kNoStrand, [&] { log.add("flood"); });
    executor.submit("page", FairExecutor::kNoStrand, [&] { log.add("page"); });
    release.set_value();
    ASSERT_TRUE(wait_for([&] { return log.taken().size() == 22; }));
  }
  const auto order = log.taken();
  const auto page = std::find(order.begin(), order.end(), "page") - order.begin();
  EXPECT_LE(page, 2) << "the page's job waited behind " << page << " of the flood's";
}

// The jobs of one strand run one at a time and in order, on however many workers; other strands
// of the lane are not held up by them.
TEST(FairExecutor, AStrandKeepsItsOrderAndHoldsUpNoOther) {
  Log log;
  std::atomic<int> running{0}, most{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  {
    FairExecutor executor(4);
    executor.submit("page", 1, [&, released] {
      released.wait();
      log.add("1:0");
    });
    for (int i = 1; i < 50; ++i) {
      executor.submit("page", 1, [&, i] {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(100us);
        log.add("1:" + std::to_string(i));
        --running;
      });
    }
    executor.submit("page", 2, [&] { log.add("2"); });
    // Strand 2 runs while strand 1's first job is still held.
    ASSERT_TRUE(wait_for([&] { return log.taken() == std::vector<std::string>{"2"}; }));
    release.set_value();
    ASSERT_TRUE(wait_for([&] { return log.taken().size() == 51; }));
  }
  const auto order = log.taken();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i) + 1], "1:" + std::to_string(i));
  EXPECT_EQ(most.load(), 1);
}

// Jobs not started when the executor goes are let go unrun; running ones finish first.
TEST(FairExecutor, EndingDropsWhatHasNotStarted) {
  std::atomic<int> ran{0};
  auto kept = std::make_shared<int>(0);
  std::promise<void> started, release;
  {
    FairExecutor executor(1);
    executor.submit("a", FairExecutor::kNoStrand, [&, f = release.get_future().share()] {
      started.set_value();
      f.wait();
      ++ran;
    });
    for (int i = 0; i < 5; ++i) executor.submit("a", FairExecutor::kNoStrand, [&, kept] { ++ran; });
    started.get_future().wait();
    std::thread([&] {
      std::this_thread::sleep_for(50ms);
      release.set_value();
    }).detach();
  }
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(kept.use_count(), 1) << "a dropped job was not let go";
}

}  // namespace
