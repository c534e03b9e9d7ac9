#pragma once

#include <filesystem>
#include <string_view>

#include "remove_tree.h"
#include "varlo/result.h"

namespace varlo::updater::detail {

// The user's temporary directory: TMPDIR when set, else /tmp.
std::filesystem::path user_temp_dir();

// A fresh directory <base>/<prefix>XXXXXX (6 random letters and digits), removed with its
// contents when the owner goes out of scope unless kept.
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

}  // namespace varlo::updater::detail
