#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varlo::updater {

// The privileged installer program's work, run as an administrator with the arguments
//   -- ARCHIVE SIGNATURE BUNDLE   (absolute paths)
// It reads the archive once into memory, verifies it against public_key (base64 of the minisign
// public-key file) and the signature file (the release signature as the manifest carries it),
// unpacks it from that memory into a new folder beside BUNDLE, gives the tree the old bundle's
// owner and group, brings it to the disk, swaps it with BUNDLE, syncs the folder and removes
// the old bundle last. On any failure the old bundle stays as it was. Answers the exit status
// (0 success, 1 failure, 2 bad arguments) after writing one line on standard error on failure.
[[nodiscard]] int run_installer(const std::vector<std::string>& args, std::string_view public_key);

}  // namespace varlo::updater
