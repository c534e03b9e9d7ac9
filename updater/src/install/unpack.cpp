// The streaming unpacker: gzip + tar from memory, one pass, every write relative to directory
// descriptors opened without following symbolic links, so no entry can reach outside the
// destination whatever the archive holds.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"
#include "varlo/updater/install.h"

namespace varlo::updater {
namespace {

using detail::Fd;

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveReadDeleter>;

UpdaterError refused(std::string_view entry, std::string_view reason) {
  return UpdaterError::io_failure(IoError{std::make_error_code(std::errc::invalid_argument),
                                          "refusing to unpack `" + std::string(entry) + "`: " + std::string(reason)});
}

UpdaterError os_failure(std::string_view entry, int err) {
  auto code = std::error_code(err, std::generic_category());
  return UpdaterError::io_failure(IoError{code, "failed to unpack `" + std::string(entry) + "`: " + code.message()});
}

UpdaterError archive_failure(archive* a) {
  const char* text = archive_error_string(a);
  int err = archive_errno(a);
  std::error_code code(err > 0 ? err : EIO, std::generic_category());
  return UpdaterError::io_failure(IoError{code, text != nullptr ? text : "the update archive cannot be read"});
}

// The components below the extraction directory: the first component (a leading root counts
// as one) is dropped, "." and empty components are skipped.
struct Remainder {
  std::vector<std::string> parts;
};

Result<Remainder> map_path(std::string_view entry, std::string_view path) {
  std::string_view rest;
  if (path.starts_with('/')) {
    rest = path.substr(1);
  } else if (auto slash = path.find('/'); slash != std::string_view::npos) {
    rest = path.substr(slash + 1);
  }
  if (rest.starts_with('/')) return fail(refused(entry, "its path is absolute"));
  Remainder out;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(refused(entry, "its path has a parent-directory component"));
    out.parts.emplace_back(part);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += '/';
    out += parts[i];
  }
  return out;
}

// A link target stays inside when, read from the link's own directory, it never climbs above
// the extraction directory. Links through other links are checked once the tree is complete.
bool link_target_stays_inside(std::string_view target, std::size_t link_depth) {
  if (target.empty() || target.starts_with('/')) return false;
  long depth = static_cast<long>(link_depth);
  while (!target.empty()) {
    auto slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

struct DeferredDir {
  std::vector<std::string> parts;  // empty: the extraction directory itself
  mode_t mode;
  timespec mtime;
};

struct WrittenLink {
  std::string entry;
  std::string relative;
};

class Unpacker {
 public:
  Unpacker(archive* a, Fd root) : a_(a), root_(std::move(root)) {}

  Result<void> run() {
    archive_entry* entry = nullptr;
    std::size_t entries = 0;
    for (;;) {
      int rc = archive_read_next_header(a_, &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return fail(archive_failure(a_));
      ++entries;
      if (auto r = unpack_entry(entry); !r) return r;
    }
    if (entries == 0) {
      return fail(UpdaterError::io_failure(
          IoError{std::make_error_code(std::errc::invalid_argument), "the update archive holds no entries"}));
    }
    if (auto r = apply_directory_attributes(); !r) return r;
    return check_links_stay_inside();
  }

 private:
  Result<void> unpack_entry(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return fail(refused("?", "its path cannot be read"));
    const std::string name = raw;
    auto mapped = map_path(name, name);
    if (!mapped) return fail(mapped.error());
    auto& parts = mapped->parts;

    const char* hardlink = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    if (hardlink == nullptr && type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK) {
      return fail(refused(name, "device nodes, FIFOs and sockets are not unpacked"));
    }
    if (parts.empty()) {
      if (hardlink != nullptr || type != AE_IFDIR) {
        return fail(refused(name, "only a directory may stand for the bundle itself"));
      }
      deferred_.push_back(DeferredDir{{}, archive_entry_perm(entry) & 07777, mtime_of(entry)});
      return {};
    }

    auto parent = open_parent(name, parts, true);
    if (!parent) return fail(parent.error());
    const int dir = *parent;
    const std::string& leaf = parts.back();

    if (hardlink != nullptr) return write_hardlink(name, hardlink, dir, leaf);
    switch (type) {
      case AE_IFDIR:
        return write_directory(name, entry, dir, leaf, parts);
      case AE_IFLNK:
        return write_symlink(name, entry, dir, leaf, parts);
      default:
        return write_file(name, entry, dir, leaf);
    }
  }

  static timespec mtime_of(archive_entry* entry) {
    timespec t{};
    t.tv_sec = archive_entry_mtime(entry);
    t.tv_nsec = archive_entry_mtime_is_set(entry) ? archive_entry_mtime_nsec(entry) : 0;
    return t;
  }

  // Opens the directory holding the last component, creating missing ones (default
  // permissions). A component that is a symbolic link is refused, never followed. The last
  // directory opened is kept: archives list a directory's files together.
  Result<int> open_parent(std::string_view entry, const std::vector<std::string>& parts, bool create) {
    const std::size_t depth = parts.size() - 1;
    if (depth == 0) return root_.get();
    std::string key = join(parts, depth);
    if (cached_.valid() && key == cached_key_) return cached_.get();

    Fd current;
    int at = root_.get();
    for (std::size_t i = 0; i < depth; ++i) {
      const char* part = parts[i].c_str();
      int fd = ::openat(at, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(at, part, 0777) != 0 && errno != EEXIST) return fail(os_failure(entry, errno));
        fd = ::openat(at, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        int err = errno;
        struct stat st {};
        if (::fstatat(at, part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return fail(refused(entry, "its path passes through a symbolic link"));
        }
        return fail(os_failure(entry, err));
      }
      current.reset(fd);
      at = fd;
    }
    cached_ = std::move(current);
    cached_key_ = std::move(key);
    return cached_.get();
  }

  // Clears the way for a new non-directory at dir/leaf; a directory there is not replaced.
  Result<void> remove_existing(std::string_view entry, int dir, const std::string& leaf) {
    struct stat st {};
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? Result<void>{} : fail(os_failure(entry, errno));
    }
    if (S_ISDIR(st.st_mode)) return fail(refused(entry, "a directory is in its place"));
    if (::unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT) return fail(os_failure(entry, errno));
    return {};
  }

  Result<void> write_file(std::string_view entry, archive_entry* header, int dir, const std::string& leaf) {
    int raw = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && errno == EEXIST) {
      if (auto r = remove_existing(entry, dir, leaf); !r) return r;
      raw = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (raw < 0) return fail(os_failure(entry, errno));
    Fd fd(raw);

    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    off_t end = 0;
    for (;;) {
      int rc = archive_read_data_block(a_, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return fail(archive_failure(a_));
      const char* p = static_cast<const char*>(block);
      off_t at = static_cast<off_t>(offset);
      while (size > 0) {
        ssize_t n = ::pwrite(fd.get(), p, size, at);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(os_failure(entry, errno));
        }
        p += n;
        at += n;
        size -= static_cast<std::size_t>(n);
      }
      end = std::max(end, at);
    }
    // A sparse file may end in a hole.
    if (archive_entry_size_is_set(header) && end < archive_entry_size(header)) {
      if (::ftruncate(fd.get(), archive_entry_size(header)) != 0) return fail(os_failure(entry, errno));
    }
    if (::fchmod(fd.get(), archive_entry_perm(header) & 0777) != 0) return fail(os_failure(entry, errno));
    const timespec times[2] = {{0, UTIME_NOW}, mtime_of(header)};
    if (::futimens(fd.get(), times) != 0) return fail(os_failure(entry, errno));
    return {};
  }

  Result<void> write_directory(std::string_view entry, archive_entry* header, int dir, const std::string& leaf,
                               const std::vector<std::string>& parts) {
    if (::mkdirat(dir, leaf.c_str(), 0700) != 0) {
      if (errno != EEXIST) return fail(os_failure(entry, errno));
      struct stat st {};
      if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_failure(entry, errno));
      if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir, leaf.c_str(), 0) != 0 || ::mkdirat(dir, leaf.c_str(), 0700) != 0) {
          return fail(os_failure(entry, errno));
        }
      }
    }
    // Permissions and times are set once everything below is written: a read-only directory
    // could not be filled, and every file written into it would move its time.
    deferred_.push_back(DeferredDir{parts, archive_entry_perm(header) & 07777, mtime_of(header)});
    return {};
  }

  Result<void> write_symlink(std::string_view entry, archive_entry* header, int dir, const std::string& leaf,
                             const std::vector<std::string>& parts) {
    const char* target = archive_entry_symlink(header);
    if (target == nullptr || !link_target_stays_inside(target, parts.size() - 1)) {
      return fail(refused(entry, "its link target leads out of the extraction directory"));
    }
    if (::symlinkat(target, dir, leaf.c_str()) != 0) {
      if (errno != EEXIST) return fail(os_failure(entry, errno));
      if (auto r = remove_existing(entry, dir, leaf); !r) return r;
      if (::symlinkat(target, dir, leaf.c_str()) != 0) return fail(os_failure(entry, errno));
    }
    const timespec times[2] = {{0, UTIME_NOW}, mtime_of(header)};
    (void)::utimensat(dir, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);  // not every file system keeps link times
    links_.push_back(WrittenLink{std::string(entry), join(parts, parts.size())});
    return {};
  }

  Result<void> write_hardlink(std::string_view entry, const char* link_name, int dir, const std::string& leaf) {
    auto source = map_path(entry, link_name);
    if (!source) return fail(source.error());
    if (source->parts.empty()) return fail(refused(entry, "its hard-link target is the extraction directory"));
    // The source directory is looked up afresh: it may differ from the cached one.
    std::string key = std::move(cached_key_);
    Fd keep = std::move(cached_);
    auto source_dir = open_parent(entry, source->parts, false);
    Fd source_fd = std::move(cached_);
    cached_key_ = std::move(key);
    cached_ = std::move(keep);
    if (!source_dir) return fail(source_dir.error());
    const int from = source->parts.size() == 1 ? root_.get() : source_fd.get();
    const std::string& from_leaf = source->parts.back();
    if (::linkat(from, from_leaf.c_str(), dir, leaf.c_str(), 0) != 0) {
      if (errno != EEXIST) return fail(os_failure(entry, errno));
      if (auto r = remove_existing(entry, dir, leaf); !r) return r;
      if (::linkat(from, from_leaf.c_str(), dir, leaf.c_str(), 0) != 0) return fail(os_failure(entry, errno));
    }
    return {};
  }

  Result<void> apply_directory_attributes() {
    cached_.reset();
    cached_key_.clear();
    // Deepest first, so a directory made read-only no longer needs to be entered.
    std::stable_sort(deferred_.begin(), deferred_.end(),
                     [](const DeferredDir& a, const DeferredDir& b) { return a.parts.size() > b.parts.size(); });
    for (auto it = deferred_.begin(); it != deferred_.end(); ++it) {
      const std::string entry = it->parts.empty() ? std::string(".") : join(it->parts, it->parts.size());
      Fd owned;
      int fd = root_.get();
      if (!it->parts.empty()) {
        std::vector<std::string> with_leaf = it->parts;
        with_leaf.emplace_back(".");  // open_parent opens every component but the last
        auto dir = open_parent(entry, with_leaf, false);
        if (!dir) return fail(dir.error());
        owned = std::move(cached_);
        cached_key_.clear();
        fd = owned.get();
      }
      if (::fchmod(fd, it->mode & 0777) != 0) return fail(os_failure(entry, errno));
      const timespec times[2] = {{0, UTIME_NOW}, it->mtime};
      if (::futimens(fd, times) != 0) return fail(os_failure(entry, errno));
    }
    return {};
  }

  // A link may stay inside on its own yet lead out through another link (a -> ., b -> a/../x).
  // Once every link exists the kernel resolves each one beneath the extraction directory.
  Result<void> check_links_stay_inside() {
#if defined(__linux__) && defined(SYS_openat2)
    for (const auto& link : links_) {
      open_how how{};
      how.flags = O_PATH | O_CLOEXEC;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
      long fd = ::syscall(SYS_openat2, root_.get(), link.relative.c_str(), &how, sizeof how);
      if (fd >= 0) {
        ::close(static_cast<int>(fd));
        continue;
      }
      if (errno == ENOSYS) return {};
      if (errno == EXDEV) return fail(refused(link.entry, "its link target leads out of the extraction directory"));
    }
#endif
    return {};
  }

  archive* a_;
  Fd root_;
  Fd cached_;
  std::string cached_key_;
  std::vector<DeferredDir> deferred_;
  std::vector<WrittenLink> links_;
};

}  // namespace

Result<void> unpack_archive(std::span<const std::uint8_t> bytes, const std::filesystem::path& destination) {
  // Only gzip is the update format; without this check libarchive would also take a bare tar.
  if (bytes.size() < 2 || bytes[0] != 0x1f || bytes[1] != 0x8b) {
    return fail(UpdaterError::io_failure(
        IoError{std::make_error_code(std::errc::invalid_argument), "the update archive is not gzip-compressed"}));
  }
  int root = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return fail(UpdaterError::io_failure(IoError::from_errno(errno)));

  ArchivePtr a(archive_read_new());
  if (!a) return fail(UpdaterError::io_failure(IoError::from_errno(ENOMEM)));
  if (archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(archive_failure(a.get()));
  }
  Unpacker unpacker(a.get(), Fd(root));
  return unpacker.run();
}

}  // namespace varlo::updater
