#pragma once

#include <string>
#include <vector>

namespace varlo::release {

// Each command takes the arguments after its name, prints its results on standard output and
// its errors on standard error, and returns the process exit status.
int run_keygen(const std::vector<std::string>& args);
int run_pack(const std::vector<std::string>& args);
int run_verify(const std::vector<std::string>& args);

// The release tool's own version (its command line and output formats), not the product's.
inline constexpr const char* tool_version = "2.0.0";
// "varlo-release <tool_version>" on standard output; returns 0.
int print_tool_version();

// "varlo-release: <message>" on standard error; returns the failure status.
int report_failure(const std::string& message);

}  // namespace varlo::release
