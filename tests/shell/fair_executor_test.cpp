// The workers that page calls share: origins take turns, and one page's jobs keep their order.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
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

// A lane takes its turn whatever strands its jobs are in: a flood of one strand, or of many, holds a
// later lane's job up by one of its own at most, and a strand that waited goes to the back.
TEST(FairExecutor, LanesTakeTurnsWhateverTheirStrands) {
  struct Case {
    const char* name;
    std::uint64_t (*flood_strand)(int);
    std::uint64_t page_strand;
  };
  const Case cases[] = {
      {"one strand, page of none", [](int) -> std::uint64_t { return 1; }, FairExecutor::kNoStrand},
      {"one strand, page of a strand", [](int) -> std::uint64_t { return 1; }, 1},
      {"a strand each, page of a strand", [](int i) -> std::uint64_t { return 1 + static_cast<std::uint64_t>(i); }, 7},
      {"none, page of a strand", [](int) { return FairExecutor::kNoStrand; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    std::promise<void> release;
    auto released = release.get_future().share();
    {
      FairExecutor executor(1);
      executor.submit("flood", c.flood_strand(0), [&, released] {
        released.wait();
        log.add("flood");
      });
      for (int i = 1; i < 20; ++i) executor.submit("flood", c.flood_strand(i), [&] { log.add("flood"); });
      executor.submit("page", c.page_strand, [&] { log.add("page"); });
      release.set_value();
      ASSERT_TRUE(wait_for([&] { return log.taken().size() == 21; }));
    }
    const auto order = log.taken();
    const auto page = std::find(order.begin(), order.end(), "page") - order.begin();
    EXPECT_LE(page, 2) << "the page's job waited behind " << page << " of the flood's";
  }
}

// Lanes whose jobs are each in one strand are served in a ring, one job per turn.
TEST(FairExecutor, LanesOfStrandsAreServedInTurn) {
  Log log;
  std::promise<void> release;
  auto released = release.get_future().share();
  {
    FairExecutor executor(1);
    executor.submit("a", 1, [&, released] {
      released.wait();
      log.add("a0");
    });
    for (const std::string lane : {"a", "b", "c"}) {
      for (int i = lane == "a" ? 1 : 0; i < 3; ++i) {
        executor.submit(lane, 1, [&log, name = lane + std::to_string(i)] { log.add(name); });
      }
    }
    release.set_value();
    ASSERT_TRUE(wait_for([&] { return log.taken().size() == 9; }));
  }
  EXPECT_EQ(log.taken(), (std::vector<std::string>{"a0", "b0", "c0", "a1", "b1", "c1", "a2", "b2", "c2"}));
}

// The voluntary context switches of this process's threads, by thread id.
std::map<std::string, long> context_switches() {
  std::map<std::string, long> switches;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return switches;
  while (const dirent* entry = readdir(tasks)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) switches[tid] = std::stol(line.substr(line.find(':') + 1));
    }
  }
  closedir(tasks);
  return switches;
}

// A job's end wakes no idle worker that has nothing to take: one strand's queue runs on one busy
// worker while the others sleep on.
TEST(FairExecutor, IdleWorkersSleepThroughAStrandsQueue) {
  constexpr int kJobs = 2000;
  const auto before = context_switches();
  FairExecutor executor(8);
  std::set<std::string> workers;
  ASSERT_TRUE(wait_for([&] {
    workers.clear();
    for (const auto& [tid, count] : context_switches()) {
      if (!before.contains(tid)) workers.insert(tid);
    }
    return workers.size() == 8;
  }));
  std::this_thread::sleep_for(50ms);  // all of them waiting for work
  const auto asleep = [&] {
    long total = 0;
    const auto now = context_switches();
    for (const auto& tid : workers) total += now.contains(tid) ? now.at(tid) : 0;
    return total;
  };
  std::promise<void> started, release;
  std::atomic<int> done{0};
  executor.submit("page", 1, [&, released = release.get_future().share()] {
    started.set_value();
    released.wait();
  });
  for (int i = 0; i < kJobs; ++i) {
    executor.submit("page", 1, [&] {
      // Long enough for a woken worker to go back to sleep before the next job ends.
      const auto until = std::chrono::steady_clock::now() + 20us;
      while (std::chrono::steady_clock::now() < until) {
      }
      ++done;
    });
  }
  started.get_future().wait();
  const long at_start = asleep();
  release.set_value();
  ASSERT_TRUE(wait_for([&] { return done.load() == kJobs; }));
  const long woken = asleep() - at_start;
  EXPECT_LT(woken, kJobs / 4) << "the workers went to sleep " << woken << " times over " << kJobs << " jobs";
}

// A job that throws is told to the one who submitted it, on the worker, and the pool and the
// strand go on; without anyone to tell, or when telling throws too, they go on all the same.
TEST(FairExecutor, AThrowingJobEndsInItsFailureAndThePoolGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> job;
    std::string expected;  // what the failure path reads from what was thrown
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, "bad_alloc"},
      {"a library's exception", [] { throw std::runtime_error("no parse"); }, "no parse"},
      {"no exception class", [] { throw 42; }, "42"},
  };
  const auto read = [](std::exception_ptr thrown) -> std::string {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
      return "bad_alloc";
    } catch (const std::exception& e) {
      return e.what();
    } catch (int n) {
      return std::to_string(n);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    {
      FairExecutor executor(1);
      executor.submit("page", 1, c.job, [&](std::exception_ptr thrown) { log.add("failed: " + read(thrown)); });
      executor.submit("page", 1, [&] { log.add("next"); });
      // Nobody to tell.
      executor.submit("page", 1, c.job);
      // Telling throws as well.
      executor.submit("page", 1, c.job, [](std::exception_ptr thrown) { std::rethrow_exception(thrown); });
      executor.submit("page", 1, [&] { log.add("last"); });
      ASSERT_TRUE(wait_for([&] { return log.taken().size() == 3; }));
    }
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"failed: " + c.expected, "next", "last"}));
  }
}

// Jobs not started when the executor goes are let go unrun; running ones finish first.
TEST(FairExecutor, EndingDropsWhatHasNotStarted) {
  std::atomic<int> ran{0};
  auto kept = std::make_shared<int>(0);
  std::promise<void> started, release;
  // Joined only once the executor is gone: its end waits for the running job, which this lets go.
  std::thread releaser;
  {
    FairExecutor executor(1);
    executor.submit("a", FairExecutor::kNoStrand, [&, f = release.get_future().share()] {
      started.set_value();
      f.wait();
      ++ran;
    });
    for (int i = 0; i < 5; ++i) executor.submit("a", FairExecutor::kNoStrand, [&, kept] { ++ran; });
    started.get_future().wait();
    releaser = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      release.set_value();
    });
  }
  releaser.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(kept.use_count(), 1) << "a dropped job was not let go";
}

}  // namespace
