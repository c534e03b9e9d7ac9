#pragma once

// Owning handles for POSIX resources: a file descriptor and a directory stream.

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace varlo::handles {

// An owned file descriptor, closed on destruction; -1 holds none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct DirClose {
  void operator()(DIR* dir) const {
    if (dir != nullptr) ::closedir(dir);
  }
};
// An open directory stream, closed (with its descriptor) on destruction.
using DirPtr = std::unique_ptr<DIR, DirClose>;

}  // namespace varlo::handles
