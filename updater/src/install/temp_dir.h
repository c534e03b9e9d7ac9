#pragma once

#include <filesystem>
#include <string_view>

#include "remove_tree.h"
#include "varlo/result.h"

namespace varlo::updater::detail {

// The user's temporary directory: TMPDIR when set, else /tmp.
std::filesystem::path user_temp_dir();

// The recognisable names of the updater's temporary folders: <prefix><owner pid>-XXXXXX.
inline constexpr std::string_view backup_prefix = "varlo-current-app-";
inline constexpr std::string_view extract_prefix = "varlo-updated-app-";
inline constexpr std::string_view staging_prefix = "varlo-elevated-";      // archive and signature for the installer
inline constexpr std::string_view installing_prefix = "varlo-installing-";  // the installer's folder beside the bundle

// A fresh directory <base>/<prefix><pid>-XXXXXX (the owning process's id, then 6 random letters
// and digits), removed with its contents when the owner goes out of scope unless kept.
class TempDir {
 public:
  [[nodiscard]] static varlo::Result<TempDir, IoError> create(const std::filesystem::path& base,
                                                              std::string_view prefix);
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Removes the directory now (errors ignored); the destructor then does nothing.
  void remove_now();
  // Leaves the directory on disk: it holds the only copy of something.
  void keep() { path_.clear(); }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Removes the updater's temporary folders in base whose owning process is gone (a killed
// installation's leftovers): only names of the form above, only folders this user owns, never
// those of a running process. Errors are ignored. Without a bundle in place, the folders that
// may hold a previous bundle (backup and installing) are kept: they may hold its only copy.
void sweep_stale(const std::filesystem::path& base, bool bundle_in_place = true);

}  // namespace varlo::updater::detail
