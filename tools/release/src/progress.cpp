#include "progress.h"

#include <sys/ioctl.h>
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

// The terminal's width in columns, 0 when unknown.
std::size_t terminal_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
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

std::string progress_line(const std::string& label, std::uint64_t done, std::optional<std::uint64_t> total,
                          std::size_t columns) {
  std::string status = ": " + human(done);
  if (total && *total > 0) {
    const auto percent = static_cast<unsigned>(done * 100 / *total);
    status += " of " + human(*total) + " (" + std::to_string(percent > 100 ? 100 : percent) + "%)";
  }
  std::string shown = label;
  // One column stays free: writing into the last one makes some terminals wrap at once.
  if (columns > 0) {
    const std::size_t room = columns - 1;
    if (status.size() >= room) return status.substr(status.size() > room ? 2 : 0, room);
    const std::size_t label_room = room - status.size();
    if (shown.size() > label_room) {
      // Keep the start and the end of the label (the command and the file name).
      const std::string dots = "...";
      if (label_room <= dots.size()) {
        shown = shown.substr(0, label_room);
      } else {
        const std::size_t keep = label_room - dots.size();
        shown = shown.substr(0, keep / 2) + dots + shown.substr(shown.size() - (keep - keep / 2));
      }
    }
  }
  return shown + status;
}

void Progress::draw() {
  std::string line = "\r" + progress_line(label_, done_bytes_, total_, terminal_columns()) + "\x1b[K";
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
