/*
 * Keeps one global sink and maximum level; set_sink turns the level Off for an empty sink, so
 * write never calls an empty function.
 */
#include "varlo/log.h"

#include <utility>

namespace varlo::log {
namespace {
Sink g_sink;
Level g_max_level = Level::Off;
}  // namespace

void set_sink(Sink sink, Level max_level) {
  g_sink = std::move(sink);
  g_max_level = g_sink ? max_level : Level::Off;
}

bool enabled(Level level) { return level != Level::Off && level <= g_max_level; }

void write(Level level, std::string_view target, std::string_view text) {
  if (enabled(level)) g_sink(level, target, text);
}

}  // namespace varlo::log
