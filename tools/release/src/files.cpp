/*
 * File helpers for the release tool, built on POSIX calls. PendingFile writes a result under a
 * hidden temporary name in its target folder, registered with register_temp_file while
 * uncommitted; finish syncs and closes it, and commit renames it into place and syncs the folder.
 * commit_all commits several files in order and removes names it newly created when one fails.
 * MappedFile maps a whole file read-only, and read_file, check_absent and describe_errno cover
 * reading, existence checks and error text.
 */
#include "files.h"

#include "interrupt.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace varlo::release {
namespace fs = std::filesystem;

std::string describe_errno(const fs::path& path, int err) {
  return path.string() + ": " + std::strerror(err);
}

Result<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(describe_errno(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return fail(describe_errno(path, err));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(describe_errno(path, err));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<void> check_absent(const fs::path& path, bool replace) {
  struct stat st {};
  // lstat, so a link at the path counts as existing even when its target does not; only ENOENT
  // counts as absent.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(path.string() + " is a directory");
    if (replace) return {};
    return fail(path.string() + " already exists (use --replace to replace it)");
  }
  if (errno != ENOENT) return fail(describe_errno(path, errno));
  return {};
}

Result<PendingFile> PendingFile::create(fs::path final_path, mode_t mode, bool secret) {
  PendingFile file;
  fs::path dir = final_path.parent_path();
  if (dir.empty()) dir = ".";
  // Example: final path out/Varlo.tar.gz gives out/.Varlo.tar.gz.tmp-XXXXXX, which mkostemp fills
  // in; staying in the same folder keeps the later rename on one file system.
  std::string templ = (dir / ("." + final_path.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp creates the file with mode 0600, which is what a secret needs from the first byte.
  const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot create a file in " + describe_errno(dir, errno));
  file.fd_ = fd;
  file.temp_path_ = templ;
  file.interrupt_slot_ = register_temp_file(templ.c_str());
  file.final_path_ = std::move(final_path);
  mode_t wanted = mode;
  if (!secret) {
    // umask cannot be read without setting it, so it is set to 0 and restored at once. Example:
    // mode 0666 under umask 022 becomes 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    wanted = mode & ~mask;
  }
  // On failure file is dropped with the error, and its destructor closes and removes the temporary
  // file.
  if (::fchmod(fd, wanted) != 0) return fail(describe_errno(file.temp_path_, errno));
  return file;
}

// The moved-from object is left with no descriptor, no slot and committed set, so its destructor
// neither closes nor unlinks anything.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : final_path_(std::move(other.final_path_)),
      temp_path_(std::move(other.temp_path_)),
      fd_(std::exchange(other.fd_, -1)),
      interrupt_slot_(std::exchange(other.interrupt_slot_, -1)),
      committed_(std::exchange(other.committed_, true)) {}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
  unregister_temp_file(interrupt_slot_);
}

Result<void> PendingFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write " + describe_errno(final_path_, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> PendingFile::finish() {
  // A second call does nothing, which lets commit follow an explicit finish.
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  // errno is captured right after fsync so close cannot overwrite it; a close error is reported
  // only when fsync succeeded, otherwise the fsync error wins.
  const bool synced = ::fsync(fd) == 0;
  const int sync_err = errno;
  if (::close(fd) != 0 && synced) return fail("cannot write " + describe_errno(final_path_, errno));
  if (!synced) return fail("cannot write " + describe_errno(final_path_, sync_err));
  return {};
}

Result<void> PendingFile::commit(bool replace) {
  if (auto done = finish(); !done) return done;
  if (replace) {
    if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0)
      return fail("cannot create " + describe_errno(final_path_, errno));
  } else {
    // The no-replace rename keeps a file that appeared since the early check.
    if (const int err = rename_no_replace(temp_path_, final_path_); err != 0) {
      if (err == EEXIST) return fail(final_path_.string() + " already exists (use --replace to replace it)");
      if (err != EINVAL && err != ENOSYS) return fail("cannot create " + describe_errno(final_path_, err));
      // File systems without the flag: a hard link fails on an existing name just the same.
      if (::link(temp_path_.c_str(), final_path_.c_str()) != 0) {
        if (errno == EEXIST) return fail(final_path_.string() + " already exists (use --replace to replace it)");
        return fail("cannot create " + describe_errno(final_path_, errno));
      }
      ::unlink(temp_path_.c_str());
    }
  }
  committed_ = true;
  // Once committed, the destructor no longer unlinks, and the temporary name is dropped from the
  // registered list.
  unregister_temp_file(std::exchange(interrupt_slot_, -1));
  // Make the new name durable too.
  fs::path dir = final_path_.parent_path();
  if (dir.empty()) dir = ".";
  // A failure to open or sync the folder is ignored, since the file is already in place.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<void> commit_all(const std::vector<Commit>& files) {
  std::vector<fs::path> fresh;
  for (const auto& [file, replace] : files) {
    struct stat st {};
    // Existence is sampled before each commit, so only names this call newly created are removed
    // after a later failure; replaced files cannot be restored and stay.
    const bool existed = ::lstat(file->final_path().c_str(), &st) == 0;
    if (auto done = file->commit(replace); !done) {
      for (const fs::path& path : fresh) ::unlink(path.c_str());
      return done;
    }
    if (!existed) fresh.push_back(file->final_path());
  }
  return {};
}

Result<MappedFile> MappedFile::open(const fs::path& path) {
  MappedFile out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot read " + describe_errno(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("cannot read " + describe_errno(path, err));
  }
  // An empty file is not mapped, since mmap rejects a length of 0; it keeps a null pointer and
  // size 0.
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return fail("cannot read " + describe_errno(path, err));
    }
    out.data_ = static_cast<const std::uint8_t*>(p);
    out.size_ = static_cast<std::size_t>(st.st_size);
  }
  ::close(fd);
  // The descriptor can be closed once mapped; the mapping stays valid until munmap in the
  // destructor.
  return out;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace varlo::release
