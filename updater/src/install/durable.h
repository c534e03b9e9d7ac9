#pragma once

#include <filesystem>

#include "varlo/result.h"

namespace varlo::updater::detail {

// How an unpacked tree is brought to the disk before it becomes visible.
enum class SyncMode {
  FileSystem,  // one flush of the whole file system that holds the tree
  PerEntry,    // a flush of every file and folder, deepest first
};

// The mode installations use. Measured as fast as the whole-file-system flush once write-back
// starts for all files first (bench/update_apply), it flushes only this tree, not whatever else
// the file system holds, and needs nothing the target platform lacks.
inline constexpr SyncMode default_sync_mode = SyncMode::PerEntry;

// Every file and folder of the tree at root, and root's own entry in its parent, on the disk.
[[nodiscard]] varlo::Result<void, IoError> sync_tree(const std::filesystem::path& root,
                                                     SyncMode mode = default_sync_mode);

// The folder's entries (renames, removals inside it) on the disk.
[[nodiscard]] varlo::Result<void, IoError> sync_directory(const std::filesystem::path& dir);

// The platform's calls (durable_linux.cpp; durable_mac.mm). Each returns 0 or an errno.

// The file's or folder's data and entry on the disk itself, past any cache of the drive that
// the system can reach.
[[nodiscard]] int flush_to_disk(int fd);

// Every pending write of the file system that holds fd on the disk.
[[nodiscard]] int flush_file_system(int fd);

// Starts writing the file's data back without waiting; a hint, nothing where the system has none.
void start_writeback(int fd);

// Swaps two paths of one file system in one atomic step: 0, or an errno (EINVAL, ENOSYS or
// ENOTSUP when the system or file system cannot do it).
[[nodiscard]] int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Gives every entry of the tree, root included, this owner and group without following links.
[[nodiscard]] varlo::Result<void, IoError> chown_tree(const std::filesystem::path& root, uid_t uid, gid_t gid);

}  // namespace varlo::updater::detail
