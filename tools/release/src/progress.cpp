#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace varlo::release {
namespace {
std::optional<bool> forced;

std::string human(std::uint64_t bytes) {
  char buf[32];
  if (bytes >= 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  }
  return buf;
}
}  // namespace

void Progress::force_enabled(std::optional<bool> enabled) { forced = enabled; }

Progress::Progress(std::string label, std::optional<std::uint64_t> total)
    : label_(std::move(label)), total_(total), enabled_(forced ? *forced : ::isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { done(); }

void Progress::advance(std::uint64_t bytes) {
  done_bytes_ += bytes;
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // A terminal redrawn for every 64 KiB block would cost more than the work itself.
  if (drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  draw();
}

void Progress::draw() {
  std::string line = "\r" + label_ + ": " + human(done_bytes_);
  if (total_ && *total_ > 0) {
    const auto percent = static_cast<unsigned>(done_bytes_ * 100 / *total_);
    line += " of " + human(*total_) + " (" + std::to_string(percent > 100 ? 100 : percent) + "%)";
  }
  line += "\x1b[K";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::done() {
  if (!enabled_) return;
  draw();
  std::fputs("\n", stderr);
  enabled_ = false;
}

}  // namespace varlo::release
