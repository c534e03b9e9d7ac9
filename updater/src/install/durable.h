#pragma once

#include <filesystem>

#include "varlo/result.h"

namespace varlo::updater::detail {

// How an unpacked tree is brought to the disk before it becomes visible.
enum class SyncMode {
  FileSystem,  // one syncfs(2) of the file system that holds the tree
  PerEntry,    // fsync(2) of every file and folder, deepest first
};

// The mode installations use. Measured as fast as syncfs once write-back starts for all files
// first (bench/update_apply), it flushes only this tree, not whatever else the file system holds,
// and needs nothing the target platform lacks.
inline constexpr SyncMode default_sync_mode = SyncMode::PerEntry;

// Every file and folder of the tree at root, and root's own entry in its parent, on the disk.
[[nodiscard]] varlo::Result<void, IoError> sync_tree(const std::filesystem::path& root,
                                                     SyncMode mode = default_sync_mode);

// The folder's entries (renames, removals inside it) on the disk.
[[nodiscard]] varlo::Result<void, IoError> sync_directory(const std::filesystem::path& dir);

// Swaps two paths of one file system in one atomic step: 0, or an errno (EINVAL, ENOSYS or
// ENOTSUP when the system or file system cannot do it).
[[nodiscard]] int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Gives every entry of the tree, root included, this owner and group without following links.
[[nodiscard]] varlo::Result<void, IoError> chown_tree(const std::filesystem::path& root, uid_t uid, gid_t gid);

}  // namespace varlo::updater::detail
