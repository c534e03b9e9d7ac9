// Bringing an unpacked tree to the disk, and the exchange that makes it visible.
#include "durable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "varlo/handles.h"

namespace varlo::updater::detail {
namespace {

using handles::Fd;

varlo::Result<void, IoError> errno_failure(int err) { return tl::unexpected(IoError::from_errno(err)); }

int open_dir_at(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Visits every entry below the open directory, deepest first, calling visit(dir, name, is_dir)
// for each; directories are visited after their contents.
template <class Visit>
int walk(int dir, Visit& visit) {
  int listing = ::dup(dir);
  if (listing < 0) return errno;
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    int err = errno;
    ::close(listing);
    return err;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = ::readdir(stream)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    entries.emplace_back(name, type);
  }
  ::closedir(stream);
  for (const auto& [name, type] : entries) {
    if (type == DT_DIR) {
      Fd sub(open_dir_at(dir, name.c_str()));
      if (!sub.valid()) return errno;
      if (int err = walk(sub.get(), visit); err != 0) return err;
    }
    if (int err = visit(dir, name.c_str(), type); err != 0) return err;
  }
  return 0;
}

}  // namespace

varlo::Result<void, IoError> sync_tree(const std::filesystem::path& root, SyncMode mode) {
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid()) return errno_failure(errno);
  if (mode == SyncMode::FileSystem) {
    if (int err = flush_file_system(top.get()); err != 0) return errno_failure(err);
    return {};
  }
  // First start the write-back of every file at once, so that the fsync pass below mostly
  // finds its data on the way and one journal commit covers many files.
  auto begin_writeback = [](int dir, const char* name, unsigned char type) -> int {
    if (type != DT_REG) return 0;
    Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno;
    start_writeback(fd.get());
    return 0;
  };
  // An entry its owner may not read (a folder or file of mode 0000 from the archive) cannot be
  // flushed one by one: flushing the whole file system covers it as well.
  auto flush_all = [&]() -> varlo::Result<void, IoError> {
    if (int err = flush_file_system(top.get()); err != 0) return errno_failure(err);
    return sync_directory(root.parent_path());
  };
  if (int err = walk(top.get(), begin_writeback); err != 0) {
    return err == EACCES ? flush_all() : errno_failure(err);
  }
  auto sync_entry = [](int dir, const char* name, unsigned char type) -> int {
    if (type == DT_LNK) return 0;  // a link lives in its folder's entries, synced with the folder
    Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (type == DT_DIR ? O_DIRECTORY : 0)));
    if (!fd.valid()) return errno;
    return flush_to_disk(fd.get());
  };
  if (int err = walk(top.get(), sync_entry); err != 0) return err == EACCES ? flush_all() : errno_failure(err);
  if (int err = flush_to_disk(top.get()); err != 0) return errno_failure(err);
  return sync_directory(root.parent_path());
}

varlo::Result<void, IoError> sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno_failure(errno);
  if (int err = flush_to_disk(fd.get()); err != 0) return errno_failure(err);
  return {};
}

varlo::Result<void, IoError> chown_tree(const std::filesystem::path& root, uid_t uid, gid_t gid) {
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid()) return errno_failure(errno);
  auto give = [uid, gid](int dir, const char* name, unsigned char) -> int {
    return ::fchownat(dir, name, uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  };
  if (int err = walk(top.get(), give); err != 0) return errno_failure(err);
  if (::fchown(top.get(), uid, gid) != 0) return errno_failure(errno);
  return {};
}

}  // namespace varlo::updater::detail
