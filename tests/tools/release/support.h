#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "test_files.h"
#include "test_process.h"
#include "test_temp_dir.h"

namespace varlo::test {

namespace fs = std::filesystem;

// The environment of a reproducible build: archive times clamped to 2023-11-14 22:13:20 UTC.
inline const std::map<std::string, std::string> epoch = {{"SOURCE_DATE_EPOCH", "1700000000"}};

// The release tool itself, with `input` on its standard input and extra environment variables.
RunResult release(const std::vector<std::string>& args, std::string_view input = {},
                  const std::map<std::string, std::string>& env = {});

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

}  // namespace varlo::test
