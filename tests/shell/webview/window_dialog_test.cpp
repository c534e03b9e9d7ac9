// The main window's sizes under a real X server, and native dialogs answered from the keyboard.

#include "shell_harness.h"
#include "varlo/shell/dialog.h"

namespace varlo::test {
namespace {

std::pair<int, int> view_size(const shell::App& app) {
  return on_main(app, [] {
    GtkWidget* view = GTK_WIDGET(main_web_view());
    return std::make_pair(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view));
  });
}

TEST_F(ShellTest, WindowOpensAt1400By900AndCannotBeMadeSmallerThan900By600) {
  server_.page("index.html", "<!doctype html><title>x</title>listings");
  std::pair<int, int> initial, shrunk, grown;
  int status = run(context_for(server_.url("index.html")), [&](shell::App& app) {
    std::string xid = find_window(getpid(), "^Varlo$");
    ASSERT_FALSE(xid.empty());
    EXPECT_TRUE(wait_until([&] { initial = view_size(app); return initial == std::make_pair(1400, 900); }));
    run_command({"xdotool", "windowsize", xid, "300", "200"});
    // Without a window manager the X server takes the smaller size first and GTK then restores
    // its minimum, so a transient allocation below it may be seen: wait for the settled size.
    wait_until([&] {
      shrunk = view_size(app);
      return shrunk != initial && shrunk.first >= 900 && shrunk.second >= 600;
    }, 10s);
    run_command({"xdotool", "windowsize", xid, "1800", "1000"});
    wait_until([&] { grown = view_size(app); return grown.first == 1800; }, 15s);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(initial, std::make_pair(1400, 900));
  EXPECT_GE(shrunk.first, 900);
  EXPECT_GE(shrunk.second, 600);
  EXPECT_EQ(grown.first, 1800);  // no upper limit
}

struct KeyCase {
  const char* key;
  bool expected;
};

TEST_F(ShellTest, DialogAnswersTrueOnlyForOk) {
  server_.page("index.html", "<!doctype html>listings");
  for (const KeyCase row : {KeyCase{"Return", true}, KeyCase{"Escape", false}}) {
    SCOPED_TRACE(row.key);
    Result<bool> answer = false;
    std::atomic<bool> answered{false};
    int status = run(context_for(server_.url("index.html")), [&](shell::App& app) {
      std::thread user([&] {
        // Typed again while the dialog is still open, in case another test's window took the focus.
        for (int attempt = 0; attempt < 4 && !answered; ++attempt) {
          std::string xid = find_window(getpid(), "^Update available$");
          if (xid.empty()) return;
          press_keys(xid, row.key);
          wait_until([&] { return answered.load(); }, 5s);
        }
      });
      answer = shell::MessageDialog(app).title("Update available").message("Install it now?")
                   .buttons(shell::MessageButtons::OkCancel).show();
      answered = true;
      user.join();
    });
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, row.expected);
  }
}

TEST_F(ShellTest, DialogRefusesTheMainThreadAndAnswersFalseWhenTheApplicationEnds) {
  server_.page("index.html", "<!doctype html>listings");
  Result<bool> on_main_thread = true;
  std::optional<Result<bool>> pending;
  std::thread waiter;
  std::optional<shell::App> kept;
  int status = run(context_for(server_.url("index.html")), [&](shell::App& app) {
    kept = app;
    waiter = std::thread([&, app] { pending = shell::MessageDialog(app).title("Still open").show(); });
    EXPECT_FALSE(find_window(getpid(), "^Still open$").empty());
  }, [&](shell::App& app) { on_main_thread = shell::MessageDialog(app).title("Never").show(); });
  waiter.join();
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(on_main_thread.has_value());
  ASSERT_TRUE(pending.has_value());
  ASSERT_TRUE(pending->has_value());
  EXPECT_FALSE(**pending);
  // The loop has ended: posting is refused instead of waiting for ever.
  EXPECT_FALSE(kept->post_to_main([] {}));
}

}  // namespace
}  // namespace varlo::test
