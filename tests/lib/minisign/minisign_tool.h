#pragma once

// The real minisign tool for the interoperability tests.

#include <string>
#include <vector>

#include "test_files.h"
#include "test_process.h"
#include "test_temp_dir.h"

namespace varlo::test {

// Runs `minisign ARGS...` with `input` on its standard input; its standard error joins its output.
inline RunResult minisign(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), "minisign");
  return run_program(args, RunOptions().with_input(input).with_errors(ErrorStream::Merge));
}

}  // namespace varlo::test
