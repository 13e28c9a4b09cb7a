// Logging facade: records with level, target, module path, file and line, handed to one sink.
// The maximum level starts at Off and no sink is installed, so a record is dropped before its
// message is built; tests install a sink and raise the level.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/core/fatal.h"

namespace platform::log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

struct Record {
  Level level = Level::Off;
  std::string target;
  std::string module_path;
  std::string file;
  unsigned line = 0;
  std::string message;
};

using Sink = std::function<void(const Record&)>;

void set_max_level(Level level);
Level max_level();
// Replaces the sink; an empty function removes it.
void set_sink(Sink sink);

bool enabled(Level level);
void dispatch(Record record);

// The message is built only when a record of this level would reach a sink.
template <class BuildMessage>
void error(std::string_view target, BuildMessage&& build_message, SourceLocation where = SourceLocation::current()) {
  if (!enabled(Level::Error)) return;
  dispatch(Record{Level::Error, std::string(target), std::string(target), where.file, where.line,
                  std::string(build_message())});
}

}  // namespace platform::log
