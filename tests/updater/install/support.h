#pragma once
// Helpers shared by the installation tests: real tar archives, files, programs.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_files.h"
#include "test_minisign.h"
#include "test_process.h"
#include "test_temp_dir.h"

namespace varlo::test {

namespace fs = std::filesystem;

// Runs a program (an argument vector, no shell); true when it exits with status 0.
inline bool run_ok(const std::vector<std::string>& argv, const RunOptions& options = {}) {
  return run_program(argv, options).status == 0;
}

// `text` in base64 on one line, by the base64 tool.
inline std::string base64_of(const std::string& text) {
  return run_program({"base64", "-w0"}, RunOptions().with_input(text)).out;
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// `tar czf` of parent/top (with further `flags`), read back into memory.
inline std::vector<std::uint8_t> tar_czf(const fs::path& parent, const std::string& top,
                                         const std::vector<std::string>& flags = {}) {
  const fs::path out = parent / (top + ".tar.gz");
  std::vector<std::string> argv = {"tar", "czf", out.string()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {"-C", parent.string(), top});
  if (!run_ok(argv)) return {};
  auto bytes = read_bytes(out);
  fs::remove(out);
  return bytes;
}

// Crafted archives from craft.py (one run for all of them); `outside` replaces the word
// OUTSIDE in their names.
inline std::map<std::string, std::vector<std::uint8_t>> crafted(const fs::path& scratch,
                                                                const std::vector<std::string>& cases,
                                                                const fs::path& outside = "/nonexistent") {
  const fs::path dir = scratch / "crafted";
  fs::create_directories(dir);
  const std::string script = std::string(VARLO_SOURCE_DIR) + "/tests/updater/install/craft.py";
  // The system interpreter starts in a fraction of the time of a version-manager shim.
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::vector<std::string> argv = {python, script, dir.string(), outside.string()};
  argv.insert(argv.end(), cases.begin(), cases.end());
  std::map<std::string, std::vector<std::uint8_t>> out;
  if (!run_ok(argv)) return out;
  for (const auto& c : cases) out[c] = read_bytes(dir / (c + ".tgz"));
  fs::remove_all(dir);
  return out;
}

// Every path below root, relative, with a type mark: "d:x", "f:x", "l:x->target".
inline std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out.insert("l:" + rel + "->" + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      out.insert("d:" + rel);
    } else {
      out.insert("f:" + rel);
    }
  }
  return out;
}

// An Info.plist naming `executable` as the bundle's executable.
inline std::string info_plist(const std::string& executable = "varlo") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleExecutable</key><string>" + executable + "</string></dict></plist>\n";
}

// What makes a tree an app the installer accepts: Contents/Info.plist naming the executable
// Contents/MacOS/varlo (written when missing).
inline void make_runnable(const fs::path& app) {
  write_file(app / "Contents/Info.plist", info_plist());
  if (!fs::exists(app / "Contents/MacOS/varlo")) write_file(app / "Contents/MacOS/varlo", "#!/bin/sh\n");
  fs::permissions(app / "Contents/MacOS/varlo", fs::perms::owner_exec, fs::perm_options::add);
}

inline bool is_empty_dir(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }

}  // namespace varlo::test
