#include "remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "varlo/handles.h"

namespace varlo::updater::detail {
namespace {

using handles::Fd;

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the directory `name` below `at`, opening it up for its owner first when needed: a
// read-only folder from an archive would otherwise keep its entries.
int open_subdir(int at, const char* name) {
  int fd = ::openat(at, name, dir_flags);
  if (fd < 0 && errno == EACCES && ::fchmodat(at, name, 0700, 0) == 0) fd = ::openat(at, name, dir_flags);
  return fd;
}

// One directory on the way down: its identity, and the subdirectories still to remove.
struct Frame {
  dev_t dev;
  ino_t ino;
  std::string name;                  // its name in the parent (unused for the top)
  std::vector<std::string> pending;  // subdirectories not yet removed
};

// Removes every non-directory in `dir` at once and answers its subdirectories.
bool list(int dir, std::vector<std::string>& subdirs) {
  ::fchmod(dir, 0700);
  Fd listing(::openat(dir, ".", dir_flags));
  if (!listing) return false;
  handles::DirPtr stream(::fdopendir(listing.get()));
  if (!stream) return false;
  static_cast<void>(listing.release());  // the stream owns it now
  while (dirent* e = ::readdir(stream.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      subdirs.emplace_back(name);
    } else {
      ::unlinkat(dir, e->d_name, 0);
    }
  }
  return true;
}

bool same_dir(int fd, const Frame& frame) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == frame.dev && st.st_ino == frame.ino;
}

}  // namespace

void remove_tree(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  Fd fd(::open(path.c_str(), dir_flags));
  if (!fd.valid() && errno == EACCES && ::chmod(path.c_str(), 0700) == 0) fd.reset(::open(path.c_str(), dir_flags));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return;

  std::vector<Frame> frames;
  frames.push_back(Frame{st.st_dev, st.st_ino, {}, {}});
  if (!list(fd.get(), frames.back().pending)) return;
  for (;;) {
    Frame& top = frames.back();
    if (!top.pending.empty()) {
      std::string name = std::move(top.pending.back());
      top.pending.pop_back();
      Fd sub(open_subdir(fd.get(), name.c_str()));
      if (!sub.valid() || ::fstat(sub.get(), &st) != 0) continue;  // not removable; its parent stays too
      Frame frame{st.st_dev, st.st_ino, std::move(name), {}};
      if (!list(sub.get(), frame.pending)) continue;
      frames.push_back(std::move(frame));
      fd = std::move(sub);
      continue;
    }
    if (frames.size() == 1) break;
    // Climb back and remove the now empty directory from its parent.
    Fd parent(::openat(fd.get(), "..", dir_flags));
    if (!parent.valid() || !same_dir(parent.get(), frames[frames.size() - 2])) return;
    ::unlinkat(parent.get(), top.name.c_str(), AT_REMOVEDIR);
    frames.pop_back();
    fd = std::move(parent);
  }
  fd.reset();
  ::rmdir(path.c_str());
}

}  // namespace varlo::updater::detail
