/*
 * Keeps the level in an atomic and the sink behind a mutex that dispatch holds while it calls the
 * sink.
 */
#include "platform/core/log.h"

#include <atomic>
#include <mutex>

namespace platform::log {

namespace {
std::atomic<Level> g_max_level{Level::Off};
std::mutex g_sink_mutex;
Sink g_sink;
}  // namespace

void set_max_level(Level level) { g_max_level.store(level); }
Level max_level() { return g_max_level.load(); }

void set_sink(Sink sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
}

bool enabled(Level level) {
  Level max = g_max_level.load(std::memory_order_relaxed);
  // Off records never pass; with max Warn, Error(1) and Warn(2) pass and Info(3) does not.
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(max);
}

void dispatch(Record record) {
  std::lock_guard lock(g_sink_mutex);
  if (g_sink) g_sink(record);
}

}  // namespace platform::log
