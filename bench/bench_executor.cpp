// The page workers' own cost: queues of 20,000 jobs handed out by the executor, timed from the
// first submit to the last job's end, beside the pure work time (the jobs' busy time over the
// workers that can run them at once) as the floor. Also the longest single submit(), as the
// window's thread would wait in it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/core/fair_executor.h"
#include "platform/shell/page_limits.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kJobs = 20000;

// Busy for `length`, as a call's work is: the worker stays on it.
void work_for(std::chrono::microseconds length) {
  const auto until = Clock::now() + length;
  while (Clock::now() < until) {
  }
}

// state.range(0): µs per job; state.range(1): lanes, each one strand of its own (1: one page).
void BM_QueuedJobs(benchmark::State& state) {
  const std::chrono::microseconds each(state.range(0));
  const int lanes = static_cast<int>(state.range(1));
  const unsigned workers = platform::shell::kPageWorkers;
  std::vector<std::string> names;
  for (int i = 0; i < lanes; ++i) names.push_back("https://page-" + std::to_string(i) + ".example");
  double longest_submit = 0;
  for (auto _ : state) {
    std::atomic<int> left{kJobs};
    std::promise<void> all_done;
    platform::FairExecutor executor(workers);
    const auto start = Clock::now();
    for (int i = 0; i < kJobs; ++i) {
      const auto before = Clock::now();
      executor.submit(names[static_cast<std::size_t>(i % lanes)], 1, [&, each] {
        work_for(each);
        if (--left == 0) all_done.set_value();
      });
      longest_submit = std::max(longest_submit, std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    all_done.get_future().wait();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  // One strand per lane: at most one job of a lane at a time, and no more than the workers.
  const auto parallel = static_cast<double>(std::min<int>(lanes, static_cast<int>(workers)));
  state.counters["floor_ms"] = kJobs * std::chrono::duration<double, std::milli>(each).count() / parallel;
  state.counters["submit_longest_us"] = longest_submit;
  state.counters["jobs"] = kJobs;
}

BENCHMARK(BM_QueuedJobs)
    ->ArgNames({"us", "lanes"})
    ->Args({10, 1})
    ->Args({200, 1})
    ->Args({10, 100})
    ->Args({200, 100})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
