#pragma once

// A thin levelled logging facade. The program installs no sink and leaves the level
// off, so no record is ever formatted or written; tests may install a sink to read them.

#include <functional>
#include <string>
#include <string_view>

namespace varlo::log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

using Sink = std::function<void(Level, std::string_view target, std::string_view text)>;

// Not thread-safe to change while records are written: set once, before threads start.
void set_sink(Sink sink, Level max_level);
[[nodiscard]] bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view text);

}  // namespace varlo::log

// The text expression is evaluated only when the level is enabled.
#define VARLO_LOG(level, target, text)                                     \
  do {                                                                     \
    if (::varlo::log::enabled(level)) ::varlo::log::write(level, target, text); \
  } while (0)
#define VARLO_DEBUG(target, text) VARLO_LOG(::varlo::log::Level::Debug, target, text)
#define VARLO_ERROR(target, text) VARLO_LOG(::varlo::log::Level::Error, target, text)
