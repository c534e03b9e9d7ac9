#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "varlo/updater/elevated.h"
#include "varlo/updater/error.h"
#include "varlo/updater/main_thread.h"

namespace varlo::updater {

// The verified archive with the signature it was verified against (as the release manifest
// carries it); the administrator path hands both to the installer program, which checks again.
struct SignedArchive {
  std::span<const std::uint8_t> bytes;
  std::string_view signature;
};

// Unpacks the verified gzip-compressed tar archive and puts it in place of the bundle at
// extract_path. Blocks (unpacking, administrator prompt); never call it on the main thread,
// because the administrator path waits for a job it posts there. Errors are IoFailure. The
// previous bundle is left in a temporary folder marked with this process's id, which
// sweep_stale_temp_dirs removes once this process has ended (the relaunched program's start).
[[nodiscard]] Result<void> install_inner(std::span<const std::uint8_t> archive,
                                         const std::filesystem::path& extract_path, const MainThreadRunner& runner);

// The same with an explicit elevated runner (tests pass a fake; the default is the platform's).
[[nodiscard]] Result<void> install_inner(std::span<const std::uint8_t> archive,
                                         const std::filesystem::path& extract_path, const MainThreadRunner& runner,
                                         ElevatedRunner& elevated);

// With the signature, so that a bundle in a folder the user may not write to can be replaced
// through the installer program. Without it that path fails like a cancelled prompt.
[[nodiscard]] Result<void> install_inner(const SignedArchive& archive, const std::filesystem::path& extract_path,
                                         const MainThreadRunner& runner);
[[nodiscard]] Result<void> install_inner(const SignedArchive& archive, const std::filesystem::path& extract_path,
                                         const MainThreadRunner& runner, ElevatedRunner& elevated);

// Removes the temporary folders that ended installations left beside the bundle and in the
// user's temporary directory (those whose owning process is gone): killed installations'
// leftovers and the previous bundle of a completed one. Deleting a whole bundle takes a while:
// call it off the main thread.
void sweep_stale_temp_dirs(const std::filesystem::path& bundle);

// The unpacking step alone: every entry's path minus its first component, below the existing
// directory `destination`. Refuses anything that would land outside it, and a tree that is not
// an app (Contents/Info.plist naming an executable in Contents/MacOS). `destination` keeps its
// owner's rights, so that it can still be moved; the answer is the permission bits the archive
// records for it, to apply once it is in place. On failure the caller owns the half-written
// directory.
[[nodiscard]] Result<unsigned> unpack_archive(std::span<const std::uint8_t> bytes,
                                          const std::filesystem::path& destination);

}  // namespace varlo::updater
