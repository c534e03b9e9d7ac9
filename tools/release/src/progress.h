#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace varlo::release {

// The text of a progress line ("label: 1.0 MiB of 2.0 MiB (50%)") in at most `columns` - 1
// bytes, the label shortened in its middle when it does not fit (0 columns: no limit).
[[nodiscard]] std::string progress_line(const std::string& label, std::uint64_t done,
                                        std::optional<std::uint64_t> total, std::size_t columns);

// A one-line progress display on standard error, shown only when standard error is a
// terminal so that scripts and logs get no carriage-return noise.
class Progress {
 public:
  Progress(std::string label, std::optional<std::uint64_t> total);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  void advance(std::uint64_t bytes);
  void set_total(std::optional<std::uint64_t> total) { total_ = total; }
  // Ends the line (also done by the destructor).
  void done();

  // Tests force it on or off; by default it follows isatty(2).
  static void force_enabled(std::optional<bool> enabled);

 private:
  void draw();

  std::string label_;
  std::optional<std::uint64_t> total_;
  std::uint64_t done_bytes_ = 0;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace varlo::release
