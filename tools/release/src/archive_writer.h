#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "varlo/result.h"

namespace varlo::release {

enum class EntryKind { Directory, File, Symlink };

// One entry of a bundle archive, as it will be written.
struct BundleEntry {
  std::string path;                // archive path, beginning with the bundle's name
  std::filesystem::path source;    // where it is read from
  EntryKind kind = EntryKind::File;
  unsigned perm = 0;               // rwx bits for owner, group and others only
  std::int64_t mtime = 0;
  std::uint64_t size = 0;          // files only
  std::string link_target;         // symbolic links only, as stored on disk
};

// Lists the bundle directory depth first, each directory before its contents and names in
// byte order, so the same tree always gives the same list. `top_name` is the first path
// component of every entry. With `mtime_clamp` (SOURCE_DATE_EPOCH), no time is later than it.
// Only directories, regular files and symbolic links can be packed.
[[nodiscard]] Result<std::vector<BundleEntry>> list_bundle(const std::filesystem::path& bundle,
                                                           const std::string& top_name,
                                                           std::optional<std::int64_t> mtime_clamp);

// Writes the entries as a gzip-compressed tar archive to `fd`: owner and group 0 without names,
// no extended attributes, no access or change times, a gzip header without name or time.
[[nodiscard]] Result<void> write_bundle_archive(const std::vector<BundleEntry>& entries, int fd);

}  // namespace varlo::release
