// The real executable: how it ends.

#include <gtest/gtest.h>

#include "shell_test_support.h"
#include "test_files.h"

namespace varlo::test {

// What a window manager sends when the user closes a window (x11_close.cpp).
bool send_close_request(const std::string& xid);

namespace {

// Path of the built shell executable, assembled at compile time from the VARLO_BINARY_DIR macro,
// so the build must define that macro for this file to compile.
const std::string varlo_exe = VARLO_BINARY_DIR "/src/main/varlo";

// The helper executable's context factory always fails; run_main must then print exactly one line,
// the fixed prefix followed by the factory's message, and exit with status 101.
TEST(Entry, AContextThatFailsToBuildEndsWith101AndOneLine) {
  Child child({VARLO_FAILING_CONTEXT_EXE});
  auto status = child.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 101);
  auto lines = split_lines(child.err());
  ASSERT_EQ(lines.size(), 1u) << child.err();
  EXPECT_EQ(lines[0], "the generated application context failed during creation: the page address does not parse");
}

TEST(Entry, AnApplicationThatCannotBeBuiltEndsWith101) {
  // The expected message shows the child runs with no DISPLAY set, so the shell fails during
  // startup; that failure also ends with 101, but under a different prefix than a failed context.
  Child child({varlo_exe}, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
  auto status = child.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 101);
  EXPECT_EQ(child.err(), "error while running the VARLO desktop shell: cannot open display (DISPLAY is not set)\n");
}

TEST(Entry, ClosingTheWindowEndsWithStatus0) {
  VARLO_REQUIRE_DISPLAY();
  isolate_webkit_env();
  Child child({varlo_exe});
  // The anchored pattern matches only a window titled exactly "Varlo" that belongs to the child's
  // process; an empty id means no such window appeared.
  std::string xid = find_window(child.pid(), "^Varlo$");
  ASSERT_FALSE(xid.empty()) << child.err();
  ASSERT_TRUE(send_close_request(xid));
  auto status = child.wait_exit();
  // An empty status from wait_exit is read as the child still running.
  ASSERT_TRUE(status.has_value()) << "still running after the window was closed";
  EXPECT_EQ(*status, 0) << child.err();
}

}  // namespace
}  // namespace varlo::test
