// The shell's platform-neutral rules: the plug-in registry, script queueing around the first
// commit, the bridge's message reading, the task pool and the main-thread queue.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/bridge.h"
#include "core/main_queue.h"
#include "core/page_load.h"
#include "core/task_pool.h"
#include "varlo/context/product_context.h"
#include "varlo/shell/app.h"

namespace varlo::shell {
namespace {

// Builds a plugin whose init records its name in log, when one is given, and then fails with
// "section is broken" if fails is set. Name and log are captured by value, so the lambda does not
// depend on the caller's variables.
Plugin named(std::string name, std::vector<std::string>* log = nullptr, bool fails = false) {
  Plugin plugin;
  plugin.name = name;
  plugin.init = [log, name, fails](App&) -> Result<void> {
    if (log != nullptr) log->push_back(name);
    if (fails) return fail("section is broken");
    return {};
  };
  return plugin;
}

// Registering a name again drops the earlier entry and appends the new one, so the order becomes
// dialog, then updater.
TEST(PluginRegistry, ReRegisteringANameReplacesItAtTheEnd) {
  AppBuilder builder;
  builder.plugin(named("updater")).plugin(named("dialog")).plugin(named("updater"));
  ASSERT_EQ(builder.plugins().size(), 2u);
  EXPECT_EQ(builder.plugins()[0].name, "dialog");
  EXPECT_EQ(builder.plugins()[1].name, "updater");
}

// Plugins initialise in registration order. The failing one stops the build, so dialog never
// initialises and the setup hook never runs. The error names the plugin in backticks before its
// own message.
TEST(PluginRegistry, PluginsInitialiseInOrderAndTheFirstFailureEndsTheBuild) {
  std::vector<std::string> log;
  AppBuilder builder;
  builder.plugin(named("updater", &log)).plugin(named("broken", &log, true)).plugin(named("dialog", &log));
  bool setup_called = false;
  builder.setup([&](App&) -> Result<void> {
    setup_called = true;
    return {};
  });
  auto ctx = context::generate_context();
  ASSERT_TRUE(ctx.has_value());
  auto status = builder.run_return(std::move(*ctx));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, shell::ShellErrorKind::PluginSetup);
  EXPECT_EQ(status.error().message, "failed to initialize plugin `broken`: section is broken");
  EXPECT_EQ(log, (std::vector<std::string>{"updater", "broken"}));
  EXPECT_FALSE(setup_called);
}

// Scripts evaluated before the first commit are held. On commit the hook runs first, then the held
// scripts in order. After that, eval runs scripts at once, and a later commit runs only the hook.
TEST(PageLoadDispatcher, ScriptsWaitForTheFirstCommitAndRunAfterTheHook) {
  std::vector<std::string> ran;
  detail::PageLoadDispatcher dispatcher([&](const std::string& s) { ran.push_back(s); });
  dispatcher.eval("early-1");
  dispatcher.eval("early-2");
  EXPECT_TRUE(ran.empty());
  dispatcher.committed([&] { dispatcher.eval("marker"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"marker", "early-1", "early-2"}));
  dispatcher.eval("now");
  dispatcher.committed([&] { dispatcher.eval("marker"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"marker", "early-1", "early-2", "now", "marker"}));
}

// A message is valid only as a JSON object with a non-empty string "cmd" and "args" absent, null
// or an object. Arrays, plain strings, a numeric cmd, array args, empty text and broken JSON are
// rejected.
TEST(BridgeMessage, MalformedMessagesAreRecognised) {
  struct Row {
    const char* text;
    bool valid;
  };
  for (const Row row : {Row{R"({"cmd":"greet","args":{"a":1}})", true}, Row{R"({"cmd":"greet"})", true},
                        Row{R"({"cmd":"greet","args":null})", true}, Row{R"("just text")", false},
                        Row{R"([1,2])", false}, Row{R"({})", false}, Row{R"({"cmd":5})", false},
                        Row{R"({"cmd":""})", false}, Row{R"({"cmd":"x","args":[1]})", false}, Row{"", false},
                        Row{"{not json", false}}) {
    SCOPED_TRACE(row.text);
    auto message = detail::parse_bridge_message(row.text);
    EXPECT_EQ(message.has_value(), row.valid);
    if (message) {
      EXPECT_EQ(message->command, "greet");
    }
  }
}

TEST(TaskPool, RunsTasksOffTheCallingThreadAndDropsThemOnceClosed) {
  detail::TaskPool pool(2);
  std::promise<std::thread::id> where;
  ASSERT_TRUE(pool.spawn([&] { where.set_value(std::this_thread::get_id()); }));
  auto future = where.get_future();
  // The wait is bounded so a stuck pool fails the test instead of hanging it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(future.get() != std::this_thread::get_id());
  // After close, spawn refuses new tasks and returns false.
  pool.close();
  EXPECT_FALSE(pool.spawn([] {}));
}

// The queue starts closed and accepts jobs only after open. close destroys waiting jobs, so the
// job's copy of the shared_ptr is the last one, and the weak_ptr shows it was released.
TEST(MainQueue, RefusesJobsWhileClosedAndDropsWaitingOnesOnClose) {
  detail::MainQueue queue;
  EXPECT_FALSE(queue.push([] {}));
  queue.open();
  auto flag = std::make_shared<int>(0);
  std::weak_ptr<int> watch = flag;
  ASSERT_TRUE(queue.push([flag] { ++*flag; }));
  flag.reset();
  queue.close();
  EXPECT_TRUE(watch.expired());  // the waiting job (and what it holds) is gone, not stranded
  EXPECT_FALSE(queue.push([] {}));
}

}  // namespace
}  // namespace varlo::shell
