// The default menu as rendered here: submenus, labels without mnemonic markers, accelerators,
// and the About dialog with the product's name and version.

#include "shell_harness.h"

namespace varlo::testing {
namespace {

std::string label_at(GMenuModel* model, int i) {
  gchar* label = nullptr;
  std::string out;
  if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) out = label;
  g_free(label);
  return out;
}

// Every labelled entry below a model, sections flattened.
void collect_labels(GMenuModel* model, std::vector<std::string>& out) {
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    if (auto label = label_at(model, i); !label.empty()) out.push_back(label);
    GMenuLinkIter* links = g_menu_model_iterate_item_links(model, i);
    GMenuModel* child = nullptr;
    while (g_menu_link_iter_get_next(links, nullptr, &child)) {
      collect_labels(child, out);
      g_object_unref(child);
    }
    g_object_unref(links);
  }
}

std::vector<std::string> accels_for(GtkApplication* app, const char* action) {
  std::vector<std::string> out;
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
  int status = run(context_for(server_.url("index.html")), [&](shell::App& app) {
    on_main(app, [&] {
      auto* gapp = GTK_APPLICATION(g_application_get_default());
      GMenuModel* bar = gtk_application_get_menubar(gapp);
      for (int i = 0; i < g_menu_model_get_n_items(bar); ++i) titles.push_back(label_at(bar, i));
      collect_labels(bar, labels);
      for (const char* action : {"app.close-window", "app.quit", "app.zoom", "app.minimize", "app.redo", "app.fullscreen",
                                 "app.hide-others"}) {
        accels[action] = accels_for(gapp, action);
      }
      g_action_group_activate_action(G_ACTION_GROUP(gapp), "about", nullptr);
    });
    EXPECT_TRUE(wait_until([&] {
      return on_main(app, [&] {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it != nullptr; it = it->next) {
          if (GTK_IS_ABOUT_DIALOG(it->data)) {
            about_name = gtk_about_dialog_get_program_name(GTK_ABOUT_DIALOG(it->data));
            about_version = gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(it->data));
          }
        }
        g_list_free(toplevels);
        return !about_name.empty();
      });
    }));
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(titles, (std::vector<std::string>{"Varlo", "File", "Edit", "View", "Window", "Help"}));
  for (const char* label : {"About Varlo", "Services", "Hide Varlo", "Hide Others", "Quit Varlo", "Close Window", "Undo",
                            "Redo", "Cut", "Copy", "Paste", "Select All", "Toggle Full Screen", "Minimize", "Zoom"}) {
    SCOPED_TRACE(label);
    EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end());
  }
  for (const auto& label : labels) EXPECT_EQ(label.find('&'), std::string::npos) << label;
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Close Window"), 2);
  EXPECT_EQ(accels["app.close-window"], (std::vector<std::string>{"<Primary>w"}));
  EXPECT_EQ(accels["app.quit"], (std::vector<std::string>{"<Primary>q"}));
  EXPECT_EQ(accels["app.minimize"], (std::vector<std::string>{"<Primary>m"}));
  EXPECT_EQ(accels["app.redo"], (std::vector<std::string>{"<Primary><Shift>z"}));
  EXPECT_EQ(accels["app.hide-others"], (std::vector<std::string>{"<Primary><Alt>h"}));
  EXPECT_TRUE(accels["app.zoom"].empty());
  EXPECT_EQ(accels["app.fullscreen"], (std::vector<std::string>{"<Primary><Super>f", "F11"}));
  EXPECT_EQ(about_name, "Varlo");
  EXPECT_EQ(about_version, "1.2.1");
}

}  // namespace
}  // namespace varlo::testing

namespace varlo::testing {
namespace {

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
  auto status = builder.run_return(context_for(server_.url("index.html")));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(quit_sent);
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace varlo::testing

namespace varlo::testing {
namespace {

TEST_F(ShellTest, EditItemsActOnThePage) {
  server_.page("index.html", R"(<!doctype html><textarea id="t">abc</textarea><script>
    var t = document.getElementById('t');
    t.focus();
    setInterval(function () { document.title = 'v=' + t.value; }, 50);
  </script>)");
  auto title_is = [](const shell::App& app, const std::string& expected) {
    return wait_until([&] {
      return on_main(app, [] {
        const char* t = webkit_web_view_get_title(main_web_view());
        return std::string(t != nullptr ? t : "");
      }) == expected;
    }, 10s);
  };
  auto activate = [](const shell::App& app, const char* action) {
    on_main(app, [action] { g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), action, nullptr); });
  };
  int status = run(context_for(server_.url("index.html")), [&](shell::App& app) {
    ASSERT_TRUE(title_is(app, "v=abc"));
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
}  // namespace varlo::testing
