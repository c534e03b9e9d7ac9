/*
 * Turns a bundle directory into a reproducible gzip-compressed tar stream. list_bundle walks the
 * tree with lstat through the recursive add_entry, recording each directory, regular file and
 * symbolic link as a BundleEntry in sorted depth-first order with clamped times.
 * write_bundle_archive then writes those entries with libarchive, copying file bytes through
 * copy_file_data and pushing the compressed output to a file descriptor through write_callback.
 * The Sink passed as libarchive's client data carries the descriptor and the last write errno,
 * which archive_failure reports ahead of libarchive's own message. File sizes recorded at listing
 * time must still hold when the data is copied, or packing fails.
 */
#include "archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "files.h"
#include "progress.h"
#include "varlo/handles.h"
#include "varlo/handles/archive.h"

namespace varlo::release {
namespace fs = std::filesystem;
namespace {


// Caps a time at the clamp when one is given: with clamp 1000, a time of 1500 becomes 1000 and 900
// stays 900; without a clamp every time passes through unchanged.
std::int64_t clamp_time(std::int64_t t, std::optional<std::int64_t> clamp) {
  return clamp && t > *clamp ? *clamp : t;
}

// The names in a folder, sorted, so that the archive lists its entries in a fixed order.
Result<std::vector<std::string>> sorted_names(const fs::path& folder, const std::string& what) {
  handles::DirPtr dir(::opendir(folder.c_str()));
  if (!dir) return fail("cannot read " + what + " " + describe_errno(folder, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is zeroed before the loop and
  // after each entry to tell the two apart afterwards.
  errno = 0;
  while (dirent* d = ::readdir(dir.get())) {
    const std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  if (errno != 0) return fail("cannot read " + what + " " + describe_errno(folder, errno));
  // std::sort compares std::string bytes, so the order is byte order, independent of locale.
  std::sort(names.begin(), names.end());
  return names;
}

// Records one node at source under the archive path `path`, then, for a directory, recurses into
// its sorted children so each directory precedes its contents. lstat is used so links are stored
// as links and never followed. The first failure stops the walk, and entries already appended stay
// in out.
Result<void> add_entry(const fs::path& source, const std::string& path, std::optional<std::int64_t> clamp,
                       std::vector<BundleEntry>& out) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return fail("cannot read " + describe_errno(source, errno));
  BundleEntry entry;
  entry.source = source;
  // Only the rwx bits are kept; setuid, setgid, sticky and type bits are dropped.
  entry.perm = st.st_mode & 0777;
  entry.mtime = clamp_time(st.st_mtim.tv_sec, clamp);
  if (S_ISDIR(st.st_mode)) {
    entry.kind = EntryKind::Directory;
    // Directory paths end in a slash, the tar convention for directory names.
    entry.path = path + "/";
  } else if (S_ISREG(st.st_mode)) {
    entry.kind = EntryKind::File;
    entry.path = path;
    entry.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISLNK(st.st_mode)) {
    entry.kind = EntryKind::Symlink;
    entry.path = path;
    // lstat reports a link's target length as its size; a buffer one byte larger lets readlink's
    // result reveal truncation, and a size of 0 falls back to 256 bytes. Example: a 10-byte target
    // gives an 11-byte buffer, and a read of 11 means the link grew since lstat.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(source.c_str(), target.data(), target.size());
    if (n < 0) return fail("cannot read the link " + describe_errno(source, errno));
    if (static_cast<std::size_t>(n) >= target.size()) return fail(source.string() + ": link changed while packing");
    target.resize(static_cast<std::size_t>(n));
    entry.link_target = std::move(target);
  } else {
    return fail(source.string() +
                ": only directories, regular files and symbolic links can be packed (this is a device, pipe or socket)");
  }
  // The kind is read before the move, since entry is not used afterwards.
  const bool is_dir = entry.kind == EntryKind::Directory;
  out.push_back(std::move(entry));
  if (!is_dir) return {};

  auto names = sorted_names(source, "the folder");
  if (!names) return tl::unexpected(names.error());
  for (const std::string& name : *names) {
    // Children are joined onto `path`, not onto the slash-ended directory path, so
    // Varlo.app/Contents plus Info.plist gives Varlo.app/Contents/Info.plist.
    if (auto added = add_entry(source / name, path + "/" + name, clamp, out); !added) return added;
  }
  return {};
}

// Client data for libarchive's write callback: the output descriptor and the errno of the last
// failed write, 0 when none.
struct Sink {
  int fd;
  int error = 0;
};

// Writes the whole block, looping over short writes and retrying on EINTR; the full length is
// returned only once every byte is written, and on failure errno is saved in the sink and -1 makes
// libarchive fail the current call.
la_ssize_t write_callback(archive*, void* client, const void* buffer, size_t length) {
  auto* sink = static_cast<Sink*>(client);
  const char* p = static_cast<const char*>(buffer);
  size_t left = length;
  while (left > 0) {
    const ssize_t n = ::write(sink->fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink->error = errno;
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return static_cast<la_ssize_t>(length);
}

Result<void> archive_failure(archive* a, const Sink& sink, const std::string& what) {
  // An errno saved by write_callback takes precedence over libarchive's error string.
  if (sink.error != 0) return fail(what + ": " + std::strerror(sink.error));
  const char* text = archive_error_string(a);
  return fail(what + ": " + (text ? text : "unknown archive error"));
}

// Streams a regular file into the current archive entry in 64 KiB reads, opening with O_NOFOLLOW
// so a path turned into a link after listing is refused rather than followed. The header already
// declared entry.size bytes, so the data must add up to exactly that.
Result<void> copy_file_data(archive* a, const BundleEntry& entry, const Sink& sink, Progress& progress) {
  const handles::Fd file(::open(entry.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return fail("cannot read " + describe_errno(entry.source, errno));
  const int fd = file.get();
  std::uint64_t total = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot read " + describe_errno(entry.source, errno));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // A file that grew since it was listed would make the tar header's size wrong.
    if (total > entry.size) break;
    // archive_write_data returns the count it took; anything other than n counts as failure.
    if (archive_write_data(a, buf.data(), static_cast<size_t>(n)) != n)
      return archive_failure(a, sink, "cannot write the archive");
    progress.advance(static_cast<std::uint64_t>(n));
  }
  // Catches files that shrank as well as ones that grew. Example: listed at 100 bytes, now 120:
  // one read returns 120, total exceeds 100, the loop stops without writing that data, and this
  // check fails.
  if (total != entry.size) return fail(entry.source.string() + ": the file changed while it was being packed");
  return {};
}

}  // namespace

// The root entry is built here from stat rather than through add_entry, and its archive name comes
// from top_name instead of the folder's own name; each child then goes through add_entry.
Result<std::vector<BundleEntry>> list_bundle(const fs::path& bundle, const std::string& top_name,
                                             std::optional<std::int64_t> mtime_clamp) {
  std::vector<BundleEntry> entries;
  struct stat st {};
  if (::stat(bundle.c_str(), &st) != 0) return fail("cannot read the bundle " + describe_errno(bundle, errno));
  if (!S_ISDIR(st.st_mode)) return fail("the bundle " + bundle.string() + " is not a directory");
  // The bundle itself may be reached through a link; its contents are stored as they are.
  BundleEntry top;
  top.source = bundle;
  top.kind = EntryKind::Directory;
  top.path = top_name + "/";
  top.perm = st.st_mode & 0777;
  top.mtime = clamp_time(st.st_mtim.tv_sec, mtime_clamp);
  // The root is pushed first, keeping the rule that a directory precedes its contents.
  entries.push_back(top);
  auto names = sorted_names(bundle, "the bundle");
  if (!names) return tl::unexpected(names.error());
  for (const std::string& name : *names) {
    if (auto added = add_entry(bundle / name, top_name + "/" + name, mtime_clamp, entries); !added)
      return tl::unexpected(added.error());
  }
  return entries;
}

// Sets up libarchive for restricted pax with a gzip filter, then writes one header per entry in
// the given order, followed by the bytes of each regular file. Owner and group are forced to 0 and
// only mtime is set, so identical lists give identical headers.
Result<void> write_bundle_archive(const std::vector<BundleEntry>& entries, int fd) {
  handles::ArchiveWriter a(archive_write_new());
  if (!a) return fail("cannot start the archive: out of memory");
  // sink lives in this frame and libarchive keeps its address as client data while the archive is
  // open. The setup below turns off the gzip timestamp option with a null value and sets one byte
  // in the last block, so the output is not padded to a full block.
  Sink sink{fd};
  // ustar where it suffices, pax headers only for what ustar cannot hold (long names, big files).
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &sink, nullptr, write_callback, nullptr) != ARCHIVE_OK)
    return archive_failure(a.get(), sink, "cannot start the archive");

  std::uint64_t total = 0;
  // The progress total counts only file bytes; directories and links carry size 0.
  for (const BundleEntry& entry : entries) total += entry.size;
  Progress progress("packing", total);

  // One entry object is reused and cleared at the top of each iteration, so no field of the
  // previous entry reaches the next header.
  handles::ArchiveEntryPtr e(archive_entry_new());
  for (const BundleEntry& entry : entries) {
    archive_entry_clear(e.get());
    archive_entry_copy_pathname(e.get(), entry.path.c_str());
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    archive_entry_set_mtime(e.get(), entry.mtime, 0);
    archive_entry_set_perm(e.get(), entry.perm);
    switch (entry.kind) {
      case EntryKind::Directory:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        archive_entry_set_size(e.get(), 0);
        break;
      case EntryKind::File:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(entry.size));
        break;
      case EntryKind::Symlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_size(e.get(), 0);
        archive_entry_copy_symlink(e.get(), entry.link_target.c_str());
        break;
    }
    // ARCHIVE_WARN and better results are accepted; only the lower ARCHIVE_FAILED or ARCHIVE_FATAL
    // stop the packing.
    if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN)
      return archive_failure(a.get(), sink, "cannot write the archive entry " + entry.path);
    if (entry.kind == EntryKind::File) {
      if (auto copied = copy_file_data(a.get(), entry, sink, progress); !copied) return copied;
    }
  }
  // Closing flushes the gzip stream and tar trailer through write_callback, so a write failure can
  // first appear here.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return archive_failure(a.get(), sink, "cannot finish the archive");
  return {};
}

}  // namespace varlo::release
