#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace varlo::release {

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
