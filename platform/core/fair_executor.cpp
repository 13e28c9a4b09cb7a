#include "platform/core/fair_executor.h"

#include <algorithm>

namespace platform {

namespace {

void run(std::function<void()>& job, const FairExecutor::Failure& failed) noexcept {
  try {
    job();
  } catch (...) {
    if (!failed) return;
    try {
      failed(std::current_exception());
    } catch (...) {
      // Nothing is left to tell it to.
    }
  }
}

}  // namespace

FairExecutor::FairExecutor(unsigned workers) {
  for (unsigned i = 0; i < std::max(workers, 1u); ++i) workers_.emplace_back([this] { work(); });
}

FairExecutor::~FairExecutor() {
  Lanes dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(lanes_);
    ring_.clear();
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
  // Destroyed here, unlocked: a job's captures may do work of their own when let go.
}

void FairExecutor::submit(const std::string& lane, std::uint64_t strand, std::function<void()> job, Failure failed) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    auto& entry = *lanes_.try_emplace(lane).first;
    Job queued{std::move(job), std::move(failed)};
    if (strand == kNoStrand) {
      make_ready(entry, Turn{nullptr, std::move(queued)});
    } else {
      auto& node = *entry.second.strands.try_emplace(strand).first;
      node.second.waiting.push_back(std::move(queued));
      // Behind a job of its own strand: it becomes ready when that one ends, and wakes nobody now.
      if (node.second.running || node.second.waiting.size() > 1) return;
      make_ready(entry, Turn{&node, {}});
    }
  }
  wake_.notify_one();
}

void FairExecutor::make_ready(Lanes::value_type& lane, Turn turn) {
  lane.second.ready.push_back(std::move(turn));
  if (lane.second.in_ring) return;
  lane.second.in_ring = true;
  ring_.push_back(&lane);
}

void FairExecutor::erase_if_idle(Lanes::value_type& lane) {
  if (lane.second.ready.empty() && lane.second.strands.empty()) lanes_.erase(lanes_.find(lane.first));
}

bool FairExecutor::take(Taken& taken) {
  if (ring_.empty()) return false;
  auto& lane = *ring_.front();
  ring_.pop_front();
  Turn turn = std::move(lane.second.ready.front());
  lane.second.ready.pop_front();
  if (lane.second.ready.empty()) {
    lane.second.in_ring = false;
  } else {
    ring_.push_back(&lane);  // served: to the back of the line
  }
  if (!turn.strand) {
    taken.job = std::move(turn.job);
    erase_if_idle(lane);
    return true;
  }
  Strand& strand = turn.strand->second;
  taken.job = std::move(strand.waiting.front());
  strand.waiting.pop_front();
  strand.running = true;
  taken.lane = &lane;
  taken.strand = turn.strand;
  return true;
}

void FairExecutor::finished(const Taken& taken) {
  if (!taken.strand) return;
  auto& lane = *taken.lane;
  Strand& strand = taken.strand->second;
  strand.running = false;
  if (strand.waiting.empty()) {
    lane.second.strands.erase(lane.second.strands.find(taken.strand->first));
    erase_if_idle(lane);
  } else {
    // Ready again, behind what became ready meanwhile. This worker is about to take a turn, so
    // nobody else need wake for it.
    make_ready(lane, Turn{taken.strand, {}});
  }
}

void FairExecutor::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    Taken taken;
    wake_.wait(lock, [&] { return stopping_ || take(taken); });
    if (!taken.job.run) return;  // stopping, nothing taken
    lock.unlock();
    run(taken.job.run, taken.job.failed);
    taken.job = {};
    lock.lock();
    // Once stopping, the lanes are the destructor's.
    if (stopping_) return;
    finished(taken);
  }
}

}  // namespace platform
