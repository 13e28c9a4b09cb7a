// Worker threads shared by several callers that take turns: a job waits behind at most one job of
// every other lane with work, never behind another lane's whole queue. Jobs of one strand of a
// lane run one at a time, in the order they were submitted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

class FairExecutor {
 public:
  // Strand 0 is no strand: such jobs run as soon as a worker is free.
  static constexpr std::uint64_t kNoStrand = 0;

  explicit FairExecutor(unsigned workers);
  // Jobs not yet started are dropped (destroyed unrun); running ones finish first.
  ~FairExecutor();
  FairExecutor(const FairExecutor&) = delete;
  FairExecutor& operator=(const FairExecutor&) = delete;

  // Any thread.
  void submit(const std::string& lane, std::uint64_t strand, std::function<void()> job);

 private:
  struct Job {
    std::uint64_t strand;
    std::function<void()> run;
  };
  void work();
  // The next job a worker may take, or false; under the lock.
  bool take(std::string& lane, Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, std::deque<Job>> queued_;  // lanes with jobs waiting
  std::deque<std::string> turns_;                  // those lanes, the next to be served first
  std::set<std::pair<std::string, std::uint64_t>> running_;  // strands with a job under way
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace platform
