// The streaming unpacker: gzip decompressed on a second thread, the tar stream read from it in
// one pass, every write relative to directory descriptors opened without following symbolic
// links, so no entry can reach outside the destination whatever the archive holds.
//
// The cost stays linear in the archive: the directories of the current path are kept open (a
// bounded number of descriptors; the others are reached again through ".."), directories get
// their modes and times at the end in one walk of a compact tree of their names, and no path
// is ever looked up again from the top per entry.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "display_name.h"
#include "gzip_stream.h"
#include "varlo/handles.h"
#include "varlo/handles/archive.h"
#include "varlo/handles/plist.h"
#include "varlo/updater/install.h"

namespace varlo::updater {
namespace {

using detail::display_name;
using handles::Fd;
using detail::GzipStream;

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t open_levels = 16;  // descriptors kept open along the current path
constexpr int max_link_hops = 40;        // as the kernel allows when resolving a path
constexpr off_t max_info_plist = off_t{16} << 20;
constexpr std::uint32_t no_node = 0xffffffffu;

UpdaterError invalid(std::string message) {
  return UpdaterError::io_failure(IoError{std::make_error_code(std::errc::invalid_argument), std::move(message)});
}

UpdaterError refused(std::string_view entry, std::string_view reason) {
  return invalid("refusing to unpack `" + display_name(entry) + "`: " + std::string(reason));
}

UpdaterError os_failure(std::string_view entry, int err) {
  auto code = std::error_code(err, std::generic_category());
  return UpdaterError::io_failure(IoError{code, "failed to unpack `" + display_name(entry) + "`: " + code.message()});
}

UpdaterError not_a_bundle(std::string_view reason) {
  return invalid("the update archive holds no runnable app: " + std::string(reason));
}

UpdaterError archive_failure(archive* a) {
  const char* text = archive_error_string(a);
  int err = archive_errno(a);
  std::error_code code(err > 0 ? err : EIO, std::generic_category());
  return UpdaterError::io_failure(
      IoError{code, text != nullptr ? display_name(text, 400) : "the update archive cannot be read"});
}

std::string backticked(std::string_view name) { return "`" + display_name(name) + "`"; }

// Whether "//" occurs in s, eight bytes at a time.
bool has_empty_component(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, low7 = 0x7f7f7f7f7f7f7f7full;
  std::size_t i = 0;
  bool last_was_slash = false;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t x = w ^ (ones * '/');
    const std::uint64_t slashes = ~(((x & low7) + low7) | x | low7);  // 0x80 in each '/' byte
    if ((slashes & (slashes >> 8)) != 0 || (last_was_slash && s[i] == '/')) return true;
    last_was_slash = s[i + 7] == '/';
  }
  for (; i < s.size(); ++i) {
    if (s[i] == '/' && last_was_slash) return true;
    last_was_slash = s[i] == '/';
  }
  return false;
}

// Whether a component of s is "." or "..".
bool has_dot_component(std::string_view s) {
  const char* begin = s.data();
  const char* end = begin + s.size();
  for (const char* p = begin; p < end;) {
    const void* hit = std::memchr(p, '.', static_cast<std::size_t>(end - p));
    if (hit == nullptr) return false;
    const char* dot = static_cast<const char*>(hit);
    const char* after = dot + 1;
    if (after < end && *after == '.') ++after;
    if ((dot == begin || dot[-1] == '/') && (after == end || *after == '/')) return true;
    p = after;
  }
  return false;
}

// The path below the extraction directory, components joined by '/': the first component (a
// leading root counts as one) is dropped, "." and empty components are skipped.
Result<void> map_path(std::string_view entry, std::string_view path, std::string& out) {
  out.clear();
  std::string_view rest;
  if (path.starts_with('/')) {
    rest = path.substr(1);
  } else if (auto slash = path.find('/'); slash != std::string_view::npos) {
    rest = path.substr(slash + 1);
  }
  if (rest.starts_with('/')) return fail(refused(entry, "its path is absolute"));
  // Most paths need no change, and paths may be very long: tell with word-wide scans.
  const bool plain = !has_empty_component(rest) && !has_dot_component(rest);
  if (plain) {
    out.assign(rest.substr(0, rest.ends_with('/') ? rest.size() - 1 : rest.size()));
    return {};
  }
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(refused(entry, "its path has a parent-directory component"));
    if (!out.empty()) out += '/';
    out += part;
  }
  return {};
}

// Splits "a/b/c" into its parent "a/b" and its last component "c".
std::pair<std::string_view, std::string> split_last(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, std::string(path)};
  return {path.substr(0, slash), std::string(path.substr(slash + 1))};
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

// Length of the common start of a and b; memcmp first, as current paths can be very long.
std::size_t common_prefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  constexpr std::size_t step = 256;
  std::size_t i = 0;
  while (i + step <= n && std::memcmp(a.data() + i, b.data() + i, step) == 0) i += step;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

timespec mtime_of(archive_entry* entry) {
  timespec t{};
  t.tv_sec = archive_entry_mtime(entry);
  t.tv_nsec = archive_entry_mtime_is_set(entry) ? archive_entry_mtime_nsec(entry) : 0;
  return t;
}

// A directory of the unpacked tree, for the modes and times applied at the end.
struct DirNode {
  std::uint32_t parent = no_node;
  std::uint32_t first_child = no_node;
  std::uint32_t next_sibling = no_node;
  std::uint32_t cursor = no_node;  // the next child to visit in the final walk
  std::string name;                // its name in the parent
  ino_t ino = 0;
  mode_t mode = 0755;  // directories without an entry of their own
  timespec mtime{};
  bool has_time = false;
};

// A directory of the current path, open or (beyond the newest `open_levels`) closed.
struct Level {
  std::uint32_t node;
  std::size_t end;  // length of current_ up to and including this component
  Fd fd;
};

// What the tar reader reads: the decompressed stream, checked for a compressed payload.
struct Source {
  GzipStream* gzip;
  bool first = true;
  bool nested = false;
};

la_ssize_t read_source(archive* /*a*/, void* data, const void** buffer) {
  auto* source = static_cast<Source*>(data);
  auto chunk = source->gzip->next();
  if (source->first && !chunk.empty()) {
    source->first = false;
    if (chunk.size() >= 2 && chunk[0] == 0x1f && chunk[1] == 0x8b) {
      source->nested = true;
      return -1;
    }
  }
  *buffer = chunk.data();
  return static_cast<la_ssize_t>(chunk.size());
}

class Unpacker {
 public:
  Unpacker(archive* a, GzipStream& gzip, Fd root) : a_(a), gzip_(gzip), root_(std::move(root)) {
    struct stat st {};
    ::fstat(root_.get(), &st);
    root_dev_ = st.st_dev;
    root_ino_ = st.st_ino;
    nodes_.push_back(DirNode{});
    nodes_[0].ino = st.st_ino;
  }

  // Answers the permission bits recorded for the top folder.
  Result<unsigned> run() {
    archive_entry* entry = nullptr;
    std::size_t entries = 0;
    for (;;) {
      int rc = archive_read_next_header(a_, &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return fail(archive_failure(a_));
      ++entries;
      if (auto r = unpack_entry(entry); !r) return fail(r.error());
    }
    levels_.clear();
    if (std::string error = gzip_.finish(); !error.empty()) return fail(invalid(error));
    if (entries == 0) return fail(invalid("the update archive holds no entries"));
    if (auto r = check_links_stay_inside(); !r) return fail(r.error());
    if (auto r = apply_directory_attributes(); !r) return fail(r.error());
    if (auto r = check_bundle(); !r) return fail(r.error());
    return static_cast<unsigned>(nodes_[0].mode);
  }

 private:
  Result<void> unpack_entry(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return fail(refused("?", "its path cannot be read"));
    const std::string_view name = raw;
    if (auto r = map_path(name, name, path_); !r) return r;

    const char* hardlink = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    if (hardlink == nullptr && type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK) {
      return fail(refused(name, "device nodes, FIFOs and sockets are not unpacked"));
    }
    if (path_.empty()) {
      if (hardlink != nullptr || type != AE_IFDIR) {
        return fail(refused(name, "only a directory may stand for the bundle itself"));
      }
      nodes_[0].mode = archive_entry_perm(entry) & 0777;
      return {};
    }

    auto [parent_path, leaf] = split_last(path_);
    auto parent = enter(name, parent_path);
    if (!parent) return fail(parent.error());
    const int dir = *parent;
    const std::size_t depth = levels_.size();

    if (hardlink != nullptr) return write_hardlink(name, hardlink, dir, leaf);
    switch (type) {
      case AE_IFDIR:
        return write_directory(name, entry, dir, leaf);
      case AE_IFLNK:
        return write_symlink(name, entry, dir, leaf, depth);
      default:
        return write_file(name, entry, dir, leaf);
    }
  }

  // --- the current path -------------------------------------------------------------------

  int current_fd() const { return levels_.empty() ? root_.get() : levels_.back().fd.get(); }
  std::uint32_t current_node() const { return levels_.empty() ? 0 : levels_.back().node; }

  // The node of the directory `name` (identified by st) below the current directory.
  std::uint32_t node_for(const std::string& name, const struct stat& st) {
    if (auto it = by_ino_.find(st.st_ino); it != by_ino_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(nodes_.size());
    const std::uint32_t parent = current_node();
    DirNode node;
    node.parent = parent;
    node.name = name;
    node.ino = st.st_ino;
    node.next_sibling = nodes_[parent].first_child;
    nodes_.push_back(std::move(node));
    nodes_[parent].first_child = id;
    by_ino_.emplace(st.st_ino, id);
    return id;
  }

  // Makes `path` (relative, normalised) the current directory and answers its descriptor:
  // the common part with the previous one is kept, the rest opened (and created) below it.
  Result<int> enter(std::string_view entry, std::string_view path) {
    const std::size_t common = common_prefix(current_, path);
    while (!levels_.empty()) {
      const std::size_t end = levels_.back().end;
      if (end <= common && (end == path.size() || path[end] == '/')) break;
      if (auto r = leave_level(entry); !r) return fail(r.error());
    }
    current_.resize(levels_.empty() ? 0 : levels_.back().end);
    std::size_t pos = current_.empty() ? 0 : current_.size() + 1;
    while (pos < path.size()) {
      std::size_t slash = path.find('/', pos);
      if (slash == std::string_view::npos) slash = path.size();
      if (auto r = enter_level(entry, std::string(path.substr(pos, slash - pos))); !r) return fail(r.error());
      pos = slash + 1;
    }
    return current_fd();
  }

  Result<void> enter_level(std::string_view entry, const std::string& name) {
    const int at = current_fd();
    Fd fd(::openat(at, name.c_str(), dir_flags));
    if (!fd.valid() && errno == ENOENT) {
      if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_failure(entry, errno));
      fd.reset(::openat(at, name.c_str(), dir_flags));
    }
    if (!fd.valid()) {
      const int err = errno;
      struct stat st {};
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return fail(refused(entry, "its path passes through a symbolic link"));
      }
      return fail(os_failure(entry, err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_failure(entry, errno));
    const std::uint32_t node = node_for(name, st);
    if (!current_.empty()) current_ += '/';
    current_ += name;
    levels_.push_back(Level{node, current_.size(), std::move(fd)});
    if (levels_.size() - first_open_ > open_levels) levels_[first_open_++].fd.reset();
    return {};
  }

  // Steps up one level; a parent whose descriptor was let go is reached through "..".
  Result<void> leave_level(std::string_view entry) {
    Level left = std::move(levels_.back());
    levels_.pop_back();
    if (levels_.empty()) {
      first_open_ = 0;
      return {};
    }
    if (first_open_ < levels_.size()) return {};
    Fd up(::openat(left.fd.get(), "..", dir_flags));
    if (!up.valid()) return fail(os_failure(entry, errno));
    if (!is_node(up.get(), levels_.back().node)) {
      return fail(os_failure(entry, ESTALE));  // the tree was moved while being written
    }
    levels_.back().fd = std::move(up);
    first_open_ = levels_.size() - 1;
    return {};
  }

  bool is_node(int fd, std::uint32_t node) const {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == root_dev_ && st.st_ino == nodes_[node].ino;
  }

  // Opens the directory `path` (relative, normalised) from the top without creating or
  // following anything; for hard-link sources and the final link check.
  Result<Fd> open_existing(std::string_view entry, std::string_view path, std::string_view what) {
    Fd fd(::openat(root_.get(), ".", dir_flags));
    std::size_t pos = 0;
    while (fd.valid() && pos < path.size()) {
      std::size_t slash = path.find('/', pos);
      if (slash == std::string_view::npos) slash = path.size();
      const std::string part(path.substr(pos, slash - pos));
      Fd next(::openat(fd.get(), part.c_str(), dir_flags));
      if (!next.valid()) {
        const int err = errno;
        struct stat st {};
        if (::fstatat(fd.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return fail(refused(entry, std::string(what) + " passes through a symbolic link"));
        }
        if (err == ENOENT || err == ENOTDIR) return fail(refused(entry, std::string(what) + " does not exist"));
        return fail(os_failure(entry, err));
      }
      fd = std::move(next);
      pos = slash + 1;
    }
    if (!fd.valid()) return fail(os_failure(entry, errno));
    return fd;
  }

  // --- the entries --------------------------------------------------------------------------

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
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int raw = ::openat(dir, leaf.c_str(), flags, 0600);
    if (raw < 0 && errno == EEXIST) {
      if (auto r = remove_existing(entry, dir, leaf); !r) return r;
      raw = ::openat(dir, leaf.c_str(), flags, 0600);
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

  // Permissions and times of directories are set once everything is written: a read-only
  // directory could not be filled, and every file written into it would move its time.
  Result<void> write_directory(std::string_view entry, archive_entry* header, int dir, const std::string& leaf) {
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
    struct stat st {};
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_failure(entry, errno));
    DirNode& node = nodes_[node_for(leaf, st)];
    node.mode = archive_entry_perm(header) & 0777;
    node.mtime = mtime_of(header);
    node.has_time = true;
    return {};
  }

  Result<void> write_symlink(std::string_view entry, archive_entry* header, int dir, const std::string& leaf,
                             std::size_t depth) {
    const char* target = archive_entry_symlink(header);
    if (target == nullptr || !link_target_stays_inside(target, depth)) {
      return fail(refused(entry, "its link target leads out of the extraction directory"));
    }
    if (::symlinkat(target, dir, leaf.c_str()) != 0) {
      if (errno != EEXIST) return fail(os_failure(entry, errno));
      if (auto r = remove_existing(entry, dir, leaf); !r) return r;
      if (::symlinkat(target, dir, leaf.c_str()) != 0) return fail(os_failure(entry, errno));
    }
    const timespec times[2] = {{0, UTIME_NOW}, mtime_of(header)};
    (void)::utimensat(dir, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);  // not every file system keeps link times
    links_.push_back(Link{std::string(entry), path_});
    return {};
  }

  // Hard links are made only to regular files already unpacked: a link to a symbolic link
  // would copy it to another depth, where the same target may lead elsewhere.
  Result<void> write_hardlink(std::string_view entry, const char* link_name, int dir, const std::string& leaf) {
    std::string source;
    if (auto r = map_path(entry, link_name, source); !r) return r;
    if (source.empty()) return fail(refused(entry, "its hard-link target is the extraction directory"));
    const std::string target_text = "its hard-link target " + backticked(link_name);
    auto [source_dir, source_leaf] = split_last(source);
    auto from = open_existing(entry, source_dir, target_text);
    if (!from) return fail(from.error());

    struct stat st {};
    if (::fstatat(from->get(), source_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return fail(refused(entry, target_text + " does not exist"));
      return fail(os_failure(entry, errno));
    }
    if (S_ISLNK(st.st_mode)) return fail(refused(entry, target_text + " is a symbolic link"));
    if (!S_ISREG(st.st_mode)) return fail(refused(entry, target_text + " is not a regular file"));
    struct stat existing {};
    if (::fstatat(dir, leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && existing.st_ino == st.st_ino &&
        existing.st_dev == st.st_dev) {
      return {};  // a link to itself
    }
    if (::linkat(from->get(), source_leaf.c_str(), dir, leaf.c_str(), 0) != 0) {
      if (errno != EEXIST) return fail(os_failure(entry, errno));
      if (auto r = remove_existing(entry, dir, leaf); !r) return r;
      if (::linkat(from->get(), source_leaf.c_str(), dir, leaf.c_str(), 0) != 0) return fail(os_failure(entry, errno));
    }
    return {};
  }

  // --- after the last entry -----------------------------------------------------------------

  // A link may stay inside on its own yet lead out through another link (a -> ., b -> a/../x).
  // Once every link exists each one is resolved the way the system will, component by
  // component with the file system's own name look-ups, and refused if it climbs above the
  // extraction directory. Any error on the way refuses the archive as well; only a link
  // that leads to nothing (a missing name) is left alone.
  Result<void> check_links_stay_inside() {
    for (const auto& link : links_) {
      auto [parent_path, leaf] = split_last(link.path);
      auto parent = open_existing(link.entry, parent_path, "its folder");
      if (!parent) return fail(parent.error());
      struct stat st {};
      if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(os_failure(link.entry, errno));
      }
      if (!S_ISLNK(st.st_mode)) continue;  // replaced by a later entry
      if (auto r = resolve_inside(link.entry, std::move(*parent), leaf); !r) return r;
    }
    return {};
  }

  Result<void> resolve_inside(std::string_view entry, Fd dir, const std::string& link) {
    const auto escapes = [&] { return fail(refused(entry, "its link target leads out of the extraction directory")); };
    const auto broken = [&](int err) {
      return fail(refused(entry, "its link target cannot be checked: " + std::generic_category().message(err)));
    };
    std::vector<std::string> pending;  // components still to resolve, the next one last
    const auto push_target = [&](int at, const std::string& name) -> bool {
      std::vector<char> buffer(4096);
      for (;;) {
        ssize_t n = ::readlinkat(at, name.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) < buffer.size()) {
          buffer.resize(static_cast<std::size_t>(n));
          break;
        }
        buffer.resize(buffer.size() * 2);
      }
      const std::string_view target(buffer.data(), buffer.size());
      if (target.empty() || target.starts_with('/')) {
        pending.assign(1, "/");  // marks an absolute target
        return true;
      }
      std::vector<std::string> parts;
      std::size_t pos = 0;
      while (pos <= target.size()) {
        std::size_t slash = target.find('/', pos);
        if (slash == std::string_view::npos) slash = target.size();
        parts.emplace_back(target.substr(pos, slash - pos));
        pos = slash + 1;
      }
      pending.insert(pending.end(), parts.rbegin(), parts.rend());
      return true;
    };

    if (!push_target(dir.get(), link)) return broken(errno);
    int hops = 1;
    while (!pending.empty()) {
      std::string part = std::move(pending.back());
      pending.pop_back();
      if (part == "/") return escapes();
      if (part.empty() || part == ".") continue;
      struct stat st {};
      if (part == "..") {
        if (::fstat(dir.get(), &st) != 0) return broken(errno);
        if (st.st_dev == root_dev_ && st.st_ino == root_ino_) return escapes();
        Fd up(::openat(dir.get(), "..", dir_flags));
        if (!up.valid()) return broken(errno);
        dir = std::move(up);
        continue;
      }
      if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};  // leads to nothing
        return broken(errno);
      }
      if (S_ISLNK(st.st_mode)) {
        if (++hops > max_link_hops) return fail(refused(entry, "its link target loops"));
        if (!push_target(dir.get(), part)) return broken(errno);
        continue;
      }
      if (!S_ISDIR(st.st_mode)) return {};  // a file: nothing below it resolves
      Fd down(::openat(dir.get(), part.c_str(), dir_flags));
      if (!down.valid()) return broken(errno);
      dir = std::move(down);
    }
    return {};
  }

  // One walk over the directory tree, children before parents, with two descriptors at a
  // time: down by name, back up through "..", checked against the node it should reach. The
  // top folder keeps its owner's rights until it is in place (the caller applies its mode).
  Result<void> apply_directory_attributes() {
    for (auto& node : nodes_) node.cursor = node.first_child;
    Fd fd(::openat(root_.get(), ".", dir_flags));
    if (!fd.valid()) return fail(os_failure(".", errno));
    std::uint32_t n = 0;
    for (;;) {
      DirNode& node = nodes_[n];
      if (const std::uint32_t child = node.cursor; child != no_node) {
        node.cursor = nodes_[child].next_sibling;
        Fd down(::openat(fd.get(), nodes_[child].name.c_str(), dir_flags));
        if (!down.valid()) return fail(os_failure(nodes_[child].name, errno));
        if (!is_node(down.get(), child)) return fail(os_failure(nodes_[child].name, ESTALE));
        fd = std::move(down);
        n = child;
        continue;
      }
      if (n == 0) break;
      Fd up(::openat(fd.get(), "..", dir_flags));
      if (!up.valid()) return fail(os_failure(node.name, errno));
      if (!is_node(up.get(), node.parent)) return fail(os_failure(node.name, ESTALE));
      if (::fchmod(fd.get(), node.mode) != 0) return fail(os_failure(node.name, errno));
      if (node.has_time) {
        const timespec times[2] = {{0, UTIME_NOW}, node.mtime};
        if (::futimens(fd.get(), times) != 0) return fail(os_failure(node.name, errno));
      }
      fd = std::move(up);
      n = node.parent;
    }
    return {};
  }

  // The tree must be an app: Contents/Info.plist names (CFBundleExecutable) an executable file
  // in Contents/MacOS, as the relaunch will start it.
  Result<void> check_bundle() {
    Fd contents(::openat(root_.get(), "Contents", dir_flags));
    if (!contents.valid()) return fail(not_a_bundle("it has no Contents folder"));
    Fd plist_fd(::openat(contents.get(), "Info.plist", O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!plist_fd.valid() || ::fstat(plist_fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail(not_a_bundle("it has no readable Contents/Info.plist"));
    }
    if (st.st_size > max_info_plist) return fail(not_a_bundle("its Contents/Info.plist is too large"));
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::read(plist_fd.get(), data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(not_a_bundle("its Contents/Info.plist cannot be read"));
      got += static_cast<std::size_t>(n);
    }

    plist_t raw = nullptr;
    plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &raw);
    handles::PlistPtr root(raw);
    if (raw == nullptr || plist_get_node_type(raw) != PLIST_DICT) {
      return fail(not_a_bundle("its Contents/Info.plist is not a property-list dictionary"));
    }
    plist_t node = plist_dict_get_item(raw, "CFBundleExecutable");
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
      return fail(not_a_bundle("its Contents/Info.plist names no CFBundleExecutable"));
    }
    char* value = nullptr;
    plist_get_string_val(node, &value);
    const std::string executable = value != nullptr ? value : "";
    std::free(value);
    if (executable.empty() || executable == "." || executable == ".." ||
        executable.find('/') != std::string::npos) {
      return fail(not_a_bundle("CFBundleExecutable " + backticked(executable) + " is not a file name"));
    }
    const std::string shown = backticked("Contents/MacOS/" + executable);
    Fd macos(::openat(contents.get(), "MacOS", dir_flags));
    if (!macos.valid() || ::fstatat(macos.get(), executable.c_str(), &st, 0) != 0) {
      return fail(not_a_bundle(shown + " named by Contents/Info.plist is missing"));
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
      return fail(not_a_bundle(shown + " named by Contents/Info.plist is not an executable file"));
    }
    return {};
  }

  struct Link {
    std::string entry;  // the archive's name, for messages
    std::string path;   // below the extraction directory
  };

  archive* a_;
  GzipStream& gzip_;
  Fd root_;
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  std::string path_;  // the current entry's path below the extraction directory
  std::string current_;
  std::vector<Level> levels_;
  std::size_t first_open_ = 0;  // levels_ from here on hold an open descriptor
  std::vector<DirNode> nodes_;  // [0] is the extraction directory
  std::unordered_map<ino_t, std::uint32_t> by_ino_;
  std::vector<Link> links_;
};

}  // namespace

Result<unsigned> unpack_archive(std::span<const std::uint8_t> bytes, const std::filesystem::path& destination) {
  // Only gzip is the update format; a bare tar is refused.
  if (bytes.size() < 2 || bytes[0] != 0x1f || bytes[1] != 0x8b) {
    return fail(invalid("the update archive is not gzip-compressed"));
  }
  Fd root(::open(destination.c_str(), dir_flags));
  if (!root.valid()) return fail(UpdaterError::io_failure(IoError::from_errno(errno)));

  GzipStream gzip(bytes);
  Source source{&gzip};
  handles::ArchiveReader a(archive_read_new());
  if (!a) return fail(UpdaterError::io_failure(IoError::from_errno(ENOMEM)));
  if (archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_open(a.get(), &source, nullptr, read_source, nullptr) != ARCHIVE_OK) {
    if (source.nested) return fail(invalid("the update archive holds a compressed file instead of a tar archive"));
    if (std::string error = gzip.error(); !error.empty()) return fail(invalid(error));
    return fail(archive_failure(a.get()));
  }
  Unpacker unpacker(a.get(), gzip, std::move(root));
  auto result = unpacker.run();
  if (!result) {
    // A tar reader that ran out of data is reporting the decompression's failure.
    if (source.nested) return fail(invalid("the update archive holds a compressed file instead of a tar archive"));
    if (std::string error = gzip.error(); !error.empty()) return fail(invalid(error));
  }
  return result;
}

}  // namespace varlo::updater
