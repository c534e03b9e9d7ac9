#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "test_temp_dir.h"

namespace varlo::release::test {

namespace fs = std::filesystem;

// A fresh directory below TMPDIR, removed with everything in it at the end of the test.
using ::varlo::test::TempDir;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program (found on PATH) with `input` as standard input, in `cwd`, with extra
// environment variables; collects its exit status and both output streams.
RunResult run(const std::vector<std::string>& argv, std::string_view input = {},
              const std::map<std::string, std::string>& env = {}, const fs::path& cwd = {});
// The release tool itself.
RunResult release(const std::vector<std::string>& args, std::string_view input = {},
                  const std::map<std::string, std::string>& env = {});

void write_file(const fs::path& path, std::string_view data, mode_t mode = 0644);
std::string read_file(const fs::path& path);

// A tree as comparable data: relative path -> kind, permission bits and contents or link target.
std::map<std::string, std::string> snapshot(const fs::path& root);
// The names directly inside a directory (to see that nothing was left behind).
std::vector<std::string> listing(const fs::path& dir);

// A small bundle with nested directories, an executable, an empty folder and relative links;
// its Info.plist names the executable Varlo and the version.
void make_bundle(const fs::path& bundle, const std::string& version = "1.3.0");
// Rewrites the bundle's Info.plist (XML) with this CFBundleShortVersionString.
void set_bundle_version(const fs::path& bundle, const std::string& version);

// A key pair made by the tool itself without password (cheap) in `dir`: dir/NAME.key, .pub, .pub.b64.
void make_plain_key(const fs::path& dir, const std::string& name);

}  // namespace varlo::release::test
