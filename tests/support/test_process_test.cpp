// The runner every other test starts its programs with: statuses, streams, environment and
// working folder reach the program and come back exactly.
#include "test_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_temp_dir.h"

namespace varlo::test {
namespace {

// Each row runs one program and compares its exit status and both streams exactly. The statuses
// follow the shell's convention: death by a signal reads as 128 plus the signal number, a missing
// program as 127, and a working folder that cannot be entered as 126.
TEST(RunProgram, ReportsStatusesAndStreams) {
  // The size matches the 1048576 bytes that each head call in the "much output" row writes, so
  // that row passes only if both streams are read to the end.
  const std::string big(1 << 20, 'x');  // more than any pipe holds, on both streams
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    RunOptions options;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"exit status", {"sh", "-c", "exit 3"}, {}, 3, "", ""},
      {"killed by a signal", {"sh", "-c", "kill -TERM $$"}, {}, 128 + SIGTERM, "", ""},
      {"missing program", {"varlo-no-such-program"}, {}, 127, "", ""},
      {"missing folder", {"true"}, RunOptions().in_dir("/nonexistent/varlo"), 126, "", ""},
      {"input, arguments untouched by any shell",
       {"sh", "-c", "cat; printf '[%s]' \"$1\"", "sh", "a 'b' $HOME"},
       RunOptions().with_input("in\n"),
       0,
       "in\n[a 'b' $HOME]",
       ""},
      {"no input is an empty input", {"cat"}, {}, 0, "", ""},
      {"errors apart", {"sh", "-c", "echo out; echo err >&2"}, {}, 0, "out\n", "err\n"},
      {"errors merged",
       {"sh", "-c", "echo out; echo err >&2"},
       RunOptions().with_errors(ErrorStream::Merge),
       0,
       "out\nerr\n",
       ""},
      {"much output on both streams",
       {"sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' x; head -c 1048576 /dev/zero | tr '\\0' x >&2"},
       {},
       0,
       big,
       big},
      {"working folder", {"pwd"}, RunOptions().in_dir("/usr"), 0, "/usr\n", ""},
      {"added variable",
       {"sh", "-c", "printf %s \"$VARLO_X\""},
       RunOptions().with_env({{"VARLO_X", "1 2"}}),
       0,
       "1 2",
       ""},
      {"only the given variables",
       {"/usr/bin/env"},
       RunOptions().with_only_env({{"VARLO_X", "y"}}),
       0,
       "VARLO_X=y\n",
       ""},
  };
  for (const Row& row : rows) {
    // Tags every failure below with the row's name, since all rows share the same checks.
    SCOPED_TRACE(row.name);
    const RunResult r = run_program(row.argv, row.options);
    EXPECT_EQ(r.status, row.status);
    // EXPECT_TRUE is used in place of EXPECT_EQ so that a mismatch on the large rows prints at
    // most the first 200 characters, not a whole mebibyte.
    EXPECT_TRUE(r.out == row.out) << r.out.substr(0, 200);
    EXPECT_TRUE(r.err == row.err) << r.err.substr(0, 200);
  }
}

// A program is looked for along the PATH it is given, not only the test's own.
TEST(RunProgram, FindsTheProgramAlongTheGivenPath) {
  TempDir dir;
  const auto script = dir / "varlo-hello";
  // The script's path goes in as "$1" after the inline script, so the shell never reinterprets it
  // through quoting.
  ASSERT_EQ(run_command(
                {"sh", "-c", "printf '#!/bin/sh\\necho hello\\n' > \"$1\" && chmod +x \"$1\"", "sh", script.string()}),
            0);
  // This is a precondition: if the test's own PATH held such a program, the 127 below would not
  // show that the lookup follows the PATH given to the child.
  EXPECT_FALSE(on_path("varlo-hello"));
  EXPECT_EQ(run_program({"varlo-hello"}).status, 127);
  // Only the child's PATH is replaced. Success here, after the 127 above, shows that the program
  // is looked for along the environment handed to the child.
  const RunResult found = run_program({"varlo-hello"}, RunOptions().with_env({{"PATH", dir.path().string()}}));
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.out, "hello\n");
  // on_path still finds an ordinary program, so the false answer above comes from a real lookup
  // and not from a check that always fails.
  EXPECT_TRUE(on_path("sh"));
}

}  // namespace
}  // namespace varlo::test
