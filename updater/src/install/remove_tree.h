#pragma once

#include <filesystem>

namespace varlo::updater::detail {

// Recursive removal that also clears read-only directories and never follows a symbolic link;
// errors are ignored. Works at any depth with a fixed number of open descriptors: it climbs
// back through "..", checking each step against the directory it came from, and stops (leaving
// the rest) if the tree was moved under it.
void remove_tree(const std::filesystem::path& path);

}  // namespace varlo::updater::detail
