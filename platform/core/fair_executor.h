// Worker threads shared by several callers that take turns: a job waits behind at most one job of
// every other lane with work, never behind another lane's whole queue. Jobs of one strand of a
// lane run one at a time, in the order they were submitted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {

class FairExecutor {
 public:
  // Strand 0 is no strand: such jobs run as soon as a worker is free.
  static constexpr std::uint64_t kNoStrand = 0;
  // Told, on the worker, what a job threw.
  using Failure = std::function<void(std::exception_ptr)>;

  explicit FairExecutor(unsigned workers);
  // Jobs not yet started are dropped (destroyed unrun); running ones finish first.
  ~FairExecutor();
  FairExecutor(const FairExecutor&) = delete;
  FairExecutor& operator=(const FairExecutor&) = delete;

  // Any thread; its cost does not grow with the jobs waiting. A job that throws ends there: what
  // it threw goes to `failed` (and is let go without one), and its worker and strand go on.
  void submit(const std::string& lane, std::uint64_t strand, std::function<void()> job, Failure failed = {});

 private:
  struct Job {
    std::function<void()> run;
    Failure failed;
  };
  struct Strand {
    std::deque<Job> waiting;
    bool running = false;
  };
  using Strands = std::unordered_map<std::uint64_t, Strand>;
  // A lane's next turn: a job of no strand, or a strand whose next job may start.
  struct Turn {
    Strands::value_type* strand;  // none for a job of no strand
    Job job;                      // that job
  };
  struct Lane {
    std::deque<Turn> ready;  // in the order they became ready
    Strands strands;         // those with a job waiting or under way
    bool in_ring = false;
  };
  // Node-based: a lane or strand keeps its address until it is erased.
  using Lanes = std::unordered_map<std::string, Lane>;
  struct Taken {
    Job job;
    Lanes::value_type* lane = nullptr;  // where its strand is, for a job of a strand
    Strands::value_type* strand = nullptr;
  };

  void work();
  // Under the lock.
  bool take(Taken& taken);
  void finished(const Taken& taken);
  void make_ready(Lanes::value_type& lane, Turn turn);
  void erase_if_idle(Lanes::value_type& lane);

  std::mutex mutex_;
  std::condition_variable wake_;
  Lanes lanes_;                          // lanes with jobs waiting or a strand's job under way
  std::deque<Lanes::value_type*> ring_;  // lanes with a ready turn, the next to be served first
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace platform
