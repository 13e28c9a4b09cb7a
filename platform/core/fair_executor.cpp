#include "platform/core/fair_executor.h"

#include <algorithm>

namespace platform {

FairExecutor::FairExecutor(unsigned workers) {
  for (unsigned i = 0; i < std::max(workers, 1u); ++i) workers_.emplace_back([this] { work(); });
}

FairExecutor::~FairExecutor() {
  std::map<std::string, std::deque<Job>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queued_);
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
  // Destroyed here, unlocked: a job's captures may do work of their own when let go.
}

void FairExecutor::submit(const std::string& lane, std::uint64_t strand, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    auto& queue = queued_[lane];
    if (queue.empty()) turns_.push_back(lane);
    queue.push_back(Job{strand, std::move(job)});
  }
  wake_.notify_one();
}

bool FairExecutor::take(std::string& lane, Job& job) {
  for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
    auto& queue = queued_[*turn];
    std::set<std::uint64_t> seen;  // strands with an earlier job waiting in this lane
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->strand != kNoStrand) {
        if (!seen.insert(it->strand).second || running_.contains({*turn, it->strand})) continue;
      }
      lane = *turn;
      job = std::move(*it);
      queue.erase(it);
      turns_.erase(turn);
      if (queue.empty()) {
        queued_.erase(lane);
      } else {
        turns_.push_back(lane);  // served: to the back of the line
      }
      if (job.strand != kNoStrand) running_.insert({lane, job.strand});
      return true;
    }
  }
  return false;
}

void FairExecutor::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::string lane;
    Job job;
    wake_.wait(lock, [&] { return stopping_ || take(lane, job); });
    if (!job.run) return;  // stopping, nothing taken
    lock.unlock();
    job.run();
    job.run = nullptr;
    lock.lock();
    if (job.strand != kNoStrand) {
      running_.erase({lane, job.strand});
      // A waiting job of that strand may now be taken.
      wake_.notify_all();
    }
  }
}

}  // namespace platform
