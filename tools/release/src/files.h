#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varlo/result.h"

namespace varlo::release {

// Renames from to to unless to exists, in one step: 0, or an errno (EEXIST when it exists;
// EINVAL or ENOSYS when the system or file system cannot do it). One implementation per
// platform (files_linux.cpp; files_mac.mm).
[[nodiscard]] int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads a whole file; the error names the path and the system's reason.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// A file that is written under a temporary name in its final folder and only appears under
// its real name when committed, so a failed run never leaves a half-written file behind.
// The temporary file is removed when the object dies uncommitted.
class PendingFile {
 public:
  // `mode` is applied as given for secrets (0600) and masked by the umask otherwise.
  [[nodiscard]] static Result<PendingFile> create(std::filesystem::path final_path, mode_t mode,
                                                  bool secret = false);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::filesystem::path& final_path() const { return final_path_; }
  [[nodiscard]] const std::filesystem::path& temp_path() const { return temp_path_; }

  [[nodiscard]] Result<void> write(std::string_view bytes);
  // Flushes to disk and closes; the data stays under the temporary name.
  [[nodiscard]] Result<void> finish();
  // Moves the finished file to its final name. Without `replace`, an existing file there is
  // left alone and the commit fails.
  [[nodiscard]] Result<void> commit(bool replace);
  [[nodiscard]] bool committed() const { return committed_; }

 private:
  PendingFile() = default;

  std::filesystem::path final_path_;
  std::filesystem::path temp_path_;
  int fd_ = -1;
  int interrupt_slot_ = -1;
  bool committed_ = false;
};

struct Commit {
  PendingFile* file;
  bool replace;
};

// Commits files in order. If one fails, the files this call already put in place are removed
// again when nothing stood at their name before; files that replaced older ones stay.
[[nodiscard]] Result<void> commit_all(const std::vector<Commit>& files);

// A read-only memory map of a whole file (empty files map to an empty span).
class MappedFile {
 public:
  [[nodiscard]] static Result<MappedFile> open(const std::filesystem::path& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile() = default;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The failure of an existence check, or a clear "already exists" error unless `replace`.
[[nodiscard]] Result<void> check_absent(const std::filesystem::path& path, bool replace);

// "path: reason" for errno-style failures.
[[nodiscard]] std::string describe_errno(const std::filesystem::path& path, int err);

}  // namespace varlo::release
