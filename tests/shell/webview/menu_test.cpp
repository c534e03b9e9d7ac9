// The application's default menu as rendered here: submenus, labels without mnemonic markers,
// accelerators, and the About dialog with the product's name and version; and the shell showing
// whatever menu the application hands in, or none.

#include "shell_harness.h"

namespace varlo::test {
namespace {

// Asks for the item's label as a string ("s"). The result is empty when the item has no label, as
// section and separator items do, or when the label has another type. g_free accepts nullptr, so
// the label is freed whether or not the lookup found one.
std::string label_at(GMenuModel* model, int i) {
  gchar* label = nullptr;
  std::string out;
  if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) out = label;
  g_free(label);
  return out;
}

// Every labelled entry below a model, sections flattened.
void collect_labels(GMenuModel* model, std::vector<std::string>& out) {
  // Walks depth first: an item's own label comes before the labels of the models it links to. The
  // flattened list therefore follows the order in which the menu reads from top to bottom.
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    if (auto label = label_at(model, i); !label.empty()) out.push_back(label);
    GMenuLinkIter* links = g_menu_model_iterate_item_links(model, i);
    GMenuModel* child = nullptr;
    // The link's name (submenu or section) is not asked for, because both kinds are walked the
    // same way. Each call hands out a new reference to the linked model, and the next line
    // releases it.
    while (g_menu_link_iter_get_next(links, nullptr, &child)) {
      collect_labels(child, out);
      g_object_unref(child);
    }
    g_object_unref(links);
  }
}

// The menu bar's submenu titles, and every label below it in order.
void read_menu_bar(GtkApplication* app, std::vector<std::string>& titles, std::vector<std::string>& labels) {
  GMenuModel* bar = gtk_application_get_menubar(app);
  // Only top-level items count as titles. A top-level item without a label adds "" here rather
  // than being skipped.
  for (int i = 0; i < g_menu_model_get_n_items(bar); ++i) titles.push_back(label_at(bar, i));
  // The walk starts at the bar itself, so the titles also appear in labels. For example, a bar
  // with one "Tools" submenu holding "Quit Now" gives {"Tools", "Quit Now"}.
  collect_labels(bar, labels);
}

std::vector<std::string> accels_for(GtkApplication* app, const char* action) {
  std::vector<std::string> out;
  // GTK returns a nullptr-terminated array in its own order, and that order is kept. An action
  // without shortcuts yields an empty vector, and the loop also copes with a null array.
  gchar** accels = gtk_application_get_accels_for_action(app, action);
  for (gchar** a = accels; a != nullptr && *a != nullptr; ++a) out.emplace_back(*a);
  g_strfreev(accels);
  return out;
}

TEST_F(ShellTest, MenuHasTheDefaultSubmenusItemsAndShortcutsAndAboutNamesTheProduct) {
  server_.page("index.html", "<!doctype html>listings");
  std::vector<std::string> titles, labels;
  std::map<std::string, std::vector<std::string>> accels;
  std::string about_name, about_version;
  // The lambda runs on run()'s driver thread. Every GTK call below is therefore sent to the main
  // thread through on_main.
  int status = run(context_for(server_.url("index.html")), [&](shell::App& app) {
    on_main(app, [&] {
      auto* gapp = GTK_APPLICATION(g_application_get_default());
      read_menu_bar(gapp, titles, labels);
      // Shortcut lookups need the "app."-prefixed action names. app.zoom is asked for so that the
      // test can check that it has no shortcut.
      for (const char* action : {"app.close-window", "app.quit", "app.zoom", "app.minimize", "app.redo", "app.fullscreen",
                                 "app.hide-others"}) {
        accels[action] = accels_for(gapp, action);
      }
      // Activation on the action group takes the bare action name. The dialog is looked for
      // afterwards by polling, not inside this same main-thread call.
      g_action_group_activate_action(G_ACTION_GROUP(gapp), "about", nullptr);
    });
    // Each poll is a separate hop to the main thread, so the event loop runs between polls and the
    // dialog can appear.
    EXPECT_TRUE(wait_until([&] {
      return on_main(app, [&] {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it != nullptr; it = it->next) {
          // Any about dialog among the toplevels is read. If there are several, the last one
          // listed wins.
          if (GTK_IS_ABOUT_DIALOG(it->data)) {
            about_name = gtk_about_dialog_get_program_name(GTK_ABOUT_DIALOG(it->data));
            about_version = gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(it->data));
          }
        }
        g_list_free(toplevels);
        // A non-empty program name ends the wait. The version is read in the same pass.
        return !about_name.empty();
      });
    }));
  });
  EXPECT_EQ(status, 0);
  // The titles are compared in order and as the whole list, so an extra or reordered submenu
  // fails.
  EXPECT_EQ(titles, (std::vector<std::string>{"Varlo", "File", "Edit", "View", "Window", "Help"}));
  // The test only checks that each label is present somewhere in the flattened list. Their order
  // and any extra entries are not checked.
  for (const char* label : {"About Varlo", "Services", "Hide Varlo", "Hide Others", "Quit Varlo", "Close Window", "Undo",
                            "Redo", "Cut", "Copy", "Paste", "Select All", "Toggle Full Screen", "Minimize", "Zoom"}) {
    SCOPED_TRACE(label);
    EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end());
  }
  // No label may keep a '&' mnemonic marker.
  for (const auto& label : labels) EXPECT_EQ(label.find('&'), std::string::npos) << label;
  // Two separate items carry this label, so the count must be exactly 2.
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Close Window"), 2);
  // The accelerators use GTK notation, in which <Primary> is the platform's primary modifier key.
  EXPECT_EQ(accels["app.close-window"], (std::vector<std::string>{"<Primary>w"}));
  EXPECT_EQ(accels["app.quit"], (std::vector<std::string>{"<Primary>q"}));
  EXPECT_EQ(accels["app.minimize"], (std::vector<std::string>{"<Primary>m"}));
  EXPECT_EQ(accels["app.redo"], (std::vector<std::string>{"<Primary><Shift>z"}));
  EXPECT_EQ(accels["app.hide-others"], (std::vector<std::string>{"<Primary><Alt>h"}));
  // The zoom action has a menu item but no shortcut.
  EXPECT_TRUE(accels["app.zoom"].empty());
  // Fullscreen has two accelerators, compared in the order GTK returns them.
  EXPECT_EQ(accels["app.fullscreen"], (std::vector<std::string>{"<Primary><Super>f", "F11"}));
  EXPECT_EQ(about_name, "Varlo");
  EXPECT_EQ(about_version, "1.2.1");
}

}  // namespace
}  // namespace varlo::test

namespace varlo::test {
namespace {

// This test calls the builder directly rather than run(). No driver thread calls app.exit, so only
// the quit action can end the loop.
TEST_F(ShellTest, QuitEndsTheRunWithStatus0) {
  server_.page("index.html", "<!doctype html>listings");
  std::atomic<bool> quit_sent{false};
  auto builder = app::make_builder();
  builder.setup([&](shell::App& app) -> Result<void> {
    // From the event loop, as the menu item or its shortcut would.
    bool posted = app.post_to_main([] {
      g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "quit", nullptr);
    });
    quit_sent = posted;
    return {};
  });
  // The event loop runs on this thread and blocks until the application ends.
  auto status = builder.run_return(context_for(server_.url("index.html")));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(quit_sent);
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace varlo::test

namespace varlo::test {
namespace {

TEST_F(ShellTest, EditItemsActOnThePage) {
  // The page copies the textarea's value into the document title every 50 ms. The test reads the
  // title through WebKit instead of running script.
  server_.page("index.html", R"(<!doctype html><textarea id="t">abc</textarea><script>
    var t = document.getElementById('t');
    t.focus();
    setInterval(function () { document.title = 'v=' + t.value; }, 50);
  </script>)");
  auto title_is = [](const shell::App& app, const std::string& expected) {
    return wait_until([&] {
      return on_main(app, [] {
        const char* t = webkit_web_view_get_title(main_web_view());
        // A page without a title reads as "", so the comparison never sees a null pointer.
        return std::string(t != nullptr ? t : "");
      }) == expected;
    }, 10s);
  };
  auto activate = [](const shell::App& app, const char* action) {
    on_main(app, [action] { g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), action, nullptr); });
  };
  int status = run(context_for(server_.url("index.html")), [&](shell::App& app) {
    // An ASSERT failure here returns only from the driver lambda. run() still calls app.exit, so
    // the application still shuts down.
    ASSERT_TRUE(title_is(app, "v=abc"));
    // The text goes "abc", then "" after select-all and cut. Each paste inserts the clipped "abc"
    // at the caret, giving "abcabc" after two pastes.
    activate(app, "select-all");
    activate(app, "cut");
    EXPECT_TRUE(title_is(app, "v="));
    activate(app, "paste");
    activate(app, "paste");
    EXPECT_TRUE(title_is(app, "v=abcabc"));
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace varlo::test

namespace varlo::test {
namespace {

std::vector<GtkWidget*> about_dialogs() {
  std::vector<GtkWidget*> found;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    // Only visible dialogs count. A dialog that is closed but still alive is therefore not
    // counted.
    if (GTK_IS_ABOUT_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) found.push_back(GTK_WIDGET(it->data));
  }
  g_list_free(toplevels);
  return found;
}

TEST_F(ShellTest, AboutOpensOneWindowWithTheAppIconAndASecondClickPresentsIt) {
  server_.page("index.html", "<!doctype html>listings");
  std::size_t after_first = 0, after_second = 0, after_close = 0, after_reopen = 0;
  int logo_width = 0, logo_height = 0;
  auto ctx = context_for(server_.url("index.html"));
  // The icon is copied before ctx is moved into run(), so it can still be compared afterwards.
  const auto icon = ctx.window_icon;
  int status = run(std::move(ctx), [&](shell::App& app) {
    auto click_about = [&] {
      on_main(app, [] { g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "about", nullptr); });
    };
    click_about();
    wait_until([&] { return on_main(app, [] { return !about_dialogs().empty(); }); }, 10s);
    // The result of the wait is not checked; this count is what the expectations judge.
    after_first = on_main(app, [] { return about_dialogs().size(); });
    on_main(app, [&] {
      GdkPixbuf* logo = gtk_about_dialog_get_logo(GTK_ABOUT_DIALOG(about_dialogs().at(0)));
      // Without a logo both sizes stay 0. The later check that the icon's width is positive keeps
      // 0 == 0 from passing.
      if (logo != nullptr) {
        logo_width = gdk_pixbuf_get_width(logo);
        logo_height = gdk_pixbuf_get_height(logo);
      }
    });
    click_about();
    // There is no new state to wait for, so a fixed pause gives a second dialog time to appear, if
    // one were going to.
    std::this_thread::sleep_for(500ms);
    after_second = on_main(app, [] { return about_dialogs().size(); });
    // Once closed, the item opens a new one.
    on_main(app, [] { gtk_dialog_response(GTK_DIALOG(about_dialogs().at(0)), GTK_RESPONSE_DELETE_EVENT); });
    wait_until([&] { return on_main(app, [] { return about_dialogs().empty(); }); }, 10s);
    after_close = on_main(app, [] { return about_dialogs().size(); });
    click_about();
    wait_until([&] { return on_main(app, [] { return !about_dialogs().empty(); }); }, 10s);
    after_reopen = on_main(app, [] { return about_dialogs().size(); });
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(after_first, 1u);
  EXPECT_EQ(after_second, 1u);
  EXPECT_EQ(after_close, 0u);
  EXPECT_EQ(after_reopen, 1u);
  // The icon's width must be positive, so the size comparisons below cannot pass just because both
  // values are zero.
  ASSERT_GT(icon.width, 0u);
  EXPECT_EQ(logo_width, static_cast<int>(icon.width));
  EXPECT_EQ(logo_height, static_cast<int>(icon.height));
}

// The items of a submenu of the drawn menu bar: label and whether it can be chosen.
std::vector<std::pair<std::string, bool>> drawn_items(GtkMenuShell* shell) {
  std::vector<std::pair<std::string, bool>> items;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* it = children; it != nullptr; it = it->next) {
    // Separators and non-item children are skipped, so the list holds only items that can be
    // chosen or that are greyed out.
    if (!GTK_IS_MENU_ITEM(it->data) || GTK_IS_SEPARATOR_MENU_ITEM(it->data)) continue;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
    // gtk_widget_is_sensitive also takes the parents into account. A missing label is recorded as
    // "".
    items.emplace_back(label != nullptr ? label : "", gtk_widget_is_sensitive(GTK_WIDGET(it->data)) == TRUE);
  }
  g_list_free(children);
  return items;
}

GtkMenuShell* drawn_submenu(GtkMenuShell* shell, const std::string& label) {
  GtkMenuShell* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* it = children; it != nullptr; it = it->next) {
    if (!GTK_IS_MENU_ITEM(it->data)) continue;
    const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(it->data));
    // The label must match exactly and the item must have a submenu. The last match wins, and the
    // result is nullptr when nothing matches.
    if (l != nullptr && label == l && sub != nullptr) found = GTK_MENU_SHELL(sub);
  }
  g_list_free(children);
  return found;
}

// The menu bar the main window draws above its web view, if any (main thread).
GtkMenuShell* drawn_menu_bar() {
  // The main window is reached from the web view's toplevel. The bar is searched for only among
  // the children of the window's child.
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(main_web_view()));
  GtkMenuShell* bar = nullptr;
  GList* boxes = gtk_container_get_children(GTK_CONTAINER(window));
  GList* children = gtk_container_get_children(GTK_CONTAINER(boxes->data));
  for (GList* it = children; it != nullptr; it = it->next) {
    if (GTK_IS_MENU_BAR(it->data)) bar = GTK_MENU_SHELL(it->data);
  }
  g_list_free(children);
  g_list_free(boxes);
  return bar;
}

TEST_F(ShellTest, ServicesAndHelpEachHoldOneDisabledItem) {
  server_.page("index.html", "<!doctype html>listings");
  std::vector<std::pair<std::string, bool>> services, help;
  int status = run(context_for(server_.url("index.html")), [&](shell::App& app) {
    on_main(app, [&] {
      GtkMenuShell* bar = drawn_menu_bar();
      // Without a drawn bar both vectors stay empty, and the expectations below fail rather than
      // crash.
      if (bar == nullptr) return;
      if (GtkMenuShell* app_menu = drawn_submenu(bar, "Varlo")) {
        if (GtkMenuShell* sub = drawn_submenu(app_menu, "Services")) services = drawn_items(sub);
      }
      if (GtkMenuShell* sub = drawn_submenu(bar, "Help")) help = drawn_items(sub);
    });
  });
  EXPECT_EQ(status, 0);
  using Items = std::vector<std::pair<std::string, bool>>;
  // Each submenu must hold exactly one item, and that item must not be sensitive.
  EXPECT_EQ(services, (Items{{"No Services", false}}));
  EXPECT_EQ(help, (Items{{"No Help Available", false}}));
}


// What the shell shows is the menu the application hands in, made once on the main thread from
// the context it runs with and the running application's name.
TEST_F(ShellTest, MenuBarShowsTheMenuTheApplicationHandsIn) {
  server_.page("index.html", "<!doctype html>listings");
  const auto test_thread = std::this_thread::get_id();  // the thread that runs the loop
  std::atomic<int> calls{0};
  std::string product, running;
  bool on_main_thread = false;
  configure_ = [&](shell::AppBuilder& builder) {
    // Replaces the default menu. The callback's arguments are recorded so the test can check what
    // the shell passed in and on which thread.
    builder.menu([&](const context::AppContext& ctx, std::string_view running_app_name) {
      ++calls;
      product = ctx.product_name();
      running = running_app_name;
      // run() drives the event loop on the calling thread, so a matching id means the callback ran
      // on the main thread.
      on_main_thread = std::this_thread::get_id() == test_thread;
      // Only command is set, and the expected result is the "<Primary>q" accelerator on app.quit.
      const menu::Shortcut quit_key{.command = true, .shift = false, .option = false, .control = false, .key = 'q'};
      // The labels are given with '&' markers, and the expectations below require them to appear
      // as "Tools" and "Quit Now".
      return menu::Menu{{menu::Submenu{"&Tools", true, std::nullopt,
                                       {menu::MenuItem{menu::ItemKind::Quit, "&Quit Now", quit_key, "terminate:"}}}}};
    });
  };
  std::vector<std::string> titles, labels, drawn;
  std::vector<std::string> quit_accels;
  int status = run(context_for(server_.url("index.html")), [&](shell::App& app) {
    on_main(app, [&] {
      auto* gapp = GTK_APPLICATION(g_application_get_default());
      read_menu_bar(gapp, titles, labels);
      quit_accels = accels_for(gapp, "app.quit");
      if (GtkMenuShell* shell = drawn_menu_bar()) {
        if (GtkMenuShell* tools = drawn_submenu(shell, "Tools")) {
          for (const auto& item : drawn_items(tools)) drawn.push_back(item.first);
        }
      }
    });
  });
  EXPECT_EQ(status, 0);
  // The menu callback must be called exactly once.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(product, "Varlo");
  EXPECT_EQ(running, "Varlo");
  EXPECT_TRUE(on_main_thread);
  EXPECT_EQ(titles, (std::vector<std::string>{"Tools"}));
  // labels holds the title first, then the item below it, because collect_labels starts at the
  // bar.
  EXPECT_EQ(labels, (std::vector<std::string>{"Tools", "Quit Now"}));
  EXPECT_EQ(drawn, (std::vector<std::string>{"Quit Now"}));
  EXPECT_EQ(quit_accels, (std::vector<std::string>{"<Primary>q"}));
}

TEST_F(ShellTest, WithoutAMenuTheWindowHasNoMenuBarOrShortcutsAndTheViewKeepsItsSize) {
  server_.page("index.html", "<!doctype html>listings");
  // Passing nullptr instead of a callback leaves the application with no menu at all.
  configure_ = [](shell::AppBuilder& builder) { builder.menu(nullptr); };
  bool has_model = true, draws_bar = true;
  std::vector<std::string> quit_accels, fullscreen_accels;
  std::pair<int, int> size;
  int status = run(context_for(server_.url("index.html")), [&](shell::App& app) {
    // Waits until the view has been allocated 1400×900. The wait's result is not checked; the
    // final size recorded is what the last expectation compares.
    wait_until([&] {
      size = on_main(app, [] {
        GtkWidget* view = GTK_WIDGET(main_web_view());
        return std::make_pair(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view));
      });
      return size == std::make_pair(1400, 900);
    });
    on_main(app, [&] {
      auto* gapp = GTK_APPLICATION(g_application_get_default());
      has_model = gtk_application_get_menubar(gapp) != nullptr;
      draws_bar = drawn_menu_bar() != nullptr;
      quit_accels = accels_for(gapp, "app.quit");
      fullscreen_accels = accels_for(gapp, "app.fullscreen");
    });
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(has_model);
  EXPECT_FALSE(draws_bar);
  // With no menu, no accelerators are registered either, not even for quit or fullscreen.
  EXPECT_TRUE(quit_accels.empty());
  EXPECT_TRUE(fullscreen_accels.empty());
  EXPECT_EQ(size, std::make_pair(1400, 900));
}

}  // namespace
}  // namespace varlo::test
