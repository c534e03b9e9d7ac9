/*
 * Turns the application's menu description into a GMenu model for GTK and backs its items with
 * application actions. build_menu runs on the main thread before the loop starts. It maps each
 * item kind to an "app." action name and groups the items between separators into sections.
 * install_menu later registers the action handlers and a disabled "none" action for greyed
 * placeholder items, then sets the model as the menu bar and gives each action its shortcuts.
 * Every handler receives a heap shared_ptr to App::Shared that is stored on the application
 * object, and most handlers act on target_window.
 */
#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gtk_backend.h"
#include "varlo/menu/menu_model.h"

namespace varlo::shell::detail {

namespace {

using menu::ItemKind;

// The application action each kind of item triggers; empty for separators and the Services submenu.
const char* action_name(ItemKind kind) {
  // Each non-empty name here has a matching entry in action_entries below; build_menu prefixes it
  // with "app.".
  switch (kind) {
    case ItemKind::About: return "about";
    case ItemKind::Services: return "";
    case ItemKind::Hide: return "hide";
    case ItemKind::HideOthers: return "hide-others";
    case ItemKind::Quit: return "quit";
    case ItemKind::CloseWindow: return "close-window";
    case ItemKind::Undo: return "undo";
    case ItemKind::Redo: return "redo";
    case ItemKind::Cut: return "cut";
    case ItemKind::Copy: return "copy";
    case ItemKind::Paste: return "paste";
    case ItemKind::SelectAll: return "select-all";
    case ItemKind::Fullscreen: return "fullscreen";
    case ItemKind::Minimize: return "minimize";
    // Maximize is bound to the toggling zoom handler, so the same item also restores a maximized
    // window.
    case ItemKind::Maximize: return "zoom";
    case ItemKind::Separator: return "";
  }
  return "";
}

// Command becomes Control here; the macOS Control key, which only ever comes with Command in
// this menu, becomes Super so that the pair stays distinct from Command alone.
std::string accelerator(const menu::Shortcut& shortcut) {
  // Modifiers are always written in the order Primary, Super, Alt, Shift, then the key:
  // Command+Shift with key "z" gives "<Primary><Shift>z".
  std::string accel;
  if (shortcut.command) accel += "<Primary>";
  if (shortcut.control) accel += "<Super>";
  if (shortcut.option) accel += "<Alt>";
  if (shortcut.shift) accel += "<Shift>";
  accel += shortcut.key;
  return accel;
}

// data is the heap shared_ptr that install_menu passes as user data to every action; the
// application object owns it, so it lives as long as the actions can fire.
App::Shared& shared_of(gpointer data) { return **static_cast<std::shared_ptr<App::Shared>*>(data); }

void forward_editing(gpointer data, const char* command) {
  // With no target window, or no web view stored on it, the command is dropped.
  if (WebKitWebView* view = view_of_window(target_window(shared_of(data)))) {
    webkit_web_view_execute_editing_command(view, command);
  }
}

// One About window at a time: a second click brings the open one to the front.
void on_about(GSimpleAction*, GVariant*, gpointer data) {
  auto& shared = shared_of(data);
  auto& backend = backend_of(shared);
  // backend.about is nulled by the weak pointer added below when the dialog is destroyed, so a
  // non-null value means the window is still open.
  if (backend.about != nullptr) {
    gtk_window_present(GTK_WINDOW(backend.about));
    return;
  }
  auto about = menu::about_data(shared.context.product_name(), shared.context.version_text());
  GtkWidget* dialog = gtk_about_dialog_new();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), about.name.c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), about.version.c_str());
  if (about.copyright) gtk_about_dialog_set_copyright(GTK_ABOUT_DIALOG(dialog), about.copyright->c_str());
  // Without a logo of its own the dialog asks the icon theme for one, which has none for us.
  if (auto logo = icon_pixbuf(shared.context.window_icon)) gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(dialog), logo.get());
  if (GtkWindow* parent = target_window(shared)) gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  g_object_set_data(G_OBJECT(dialog), "varlo-dialog", GINT_TO_POINTER(1));  // closed when the run ends
  backend.about = dialog;
  // The weak pointer is added after the assignment so that destroying the dialog nulls
  // backend.about and lets the next click build a new one.
  g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&backend.about));
  // Any response destroys the dialog, which in turn clears backend.about through the weak pointer.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void on_quit(GSimpleAction*, GVariant*, gpointer data) {
  auto& shared = shared_of(data);
  // A successful exit status is recorded before the application is asked to stop.
  shared.exit_status = 0;
  g_application_quit(G_APPLICATION(backend_of(shared).application.get()));
}

// Hiding an application has no meaning under X11; the nearest thing is to minimise its windows.
void on_hide(GSimpleAction*, GVariant*, gpointer data) {
  // Every window of the application is minimised, not only the target one.
  for (GList* it = gtk_application_get_windows(backend_of(shared_of(data)).application.get()); it != nullptr; it = it->next) {
    gtk_window_iconify(GTK_WINDOW(it->data));
  }
}

void on_hide_others(GSimpleAction*, GVariant*, gpointer) {}  // other applications are not ours to hide here

void on_close_window(GSimpleAction*, GVariant*, gpointer data) {
  if (GtkWindow* window = target_window(shared_of(data))) gtk_window_close(window);
}

void on_minimize(GSimpleAction*, GVariant*, gpointer data) {
  if (GtkWindow* window = target_window(shared_of(data))) gtk_window_iconify(window);
}

// Acts as a toggle: a maximized window is restored and any other window is maximized.
void on_zoom(GSimpleAction*, GVariant*, gpointer data) {
  GtkWindow* window = target_window(shared_of(data));
  if (window == nullptr) return;
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

void on_fullscreen(GSimpleAction*, GVariant*, gpointer data) {
  GtkWindow* window = target_window(shared_of(data));
  if (window == nullptr) return;
  // A window that is not realised has no GdkWindow yet, so it counts as not fullscreen and is made
  // fullscreen.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
    gtk_window_unfullscreen(window);
  } else {
    gtk_window_fullscreen(window);
  }
}

// The editing items pass their command to the target window's web view, which applies it to the
// focused content.
void on_undo(GSimpleAction*, GVariant*, gpointer data) { forward_editing(data, WEBKIT_EDITING_COMMAND_UNDO); }
void on_redo(GSimpleAction*, GVariant*, gpointer data) { forward_editing(data, WEBKIT_EDITING_COMMAND_REDO); }
void on_cut(GSimpleAction*, GVariant*, gpointer data) { forward_editing(data, WEBKIT_EDITING_COMMAND_CUT); }
void on_copy(GSimpleAction*, GVariant*, gpointer data) { forward_editing(data, WEBKIT_EDITING_COMMAND_COPY); }
void on_paste(GSimpleAction*, GVariant*, gpointer data) { forward_editing(data, WEBKIT_EDITING_COMMAND_PASTE); }
void on_select_all(GSimpleAction*, GVariant*, gpointer data) { forward_editing(data, WEBKIT_EDITING_COMMAND_SELECT_ALL); }

// Each name matches one returned by action_name. install_menu registers all of them with the same
// user data, and none of them takes a parameter or keeps state.
const GActionEntry action_entries[] = {
    {"about", on_about, nullptr, nullptr, nullptr, {}},
    {"hide", on_hide, nullptr, nullptr, nullptr, {}},
    {"hide-others", on_hide_others, nullptr, nullptr, nullptr, {}},
    {"quit", on_quit, nullptr, nullptr, nullptr, {}},
    {"close-window", on_close_window, nullptr, nullptr, nullptr, {}},
    {"undo", on_undo, nullptr, nullptr, nullptr, {}},
    {"redo", on_redo, nullptr, nullptr, nullptr, {}},
    {"cut", on_cut, nullptr, nullptr, nullptr, {}},
    {"copy", on_copy, nullptr, nullptr, nullptr, {}},
    {"paste", on_paste, nullptr, nullptr, nullptr, {}},
    {"select-all", on_select_all, nullptr, nullptr, nullptr, {}},
    {"fullscreen", on_fullscreen, nullptr, nullptr, nullptr, {}},
    {"minimize", on_minimize, nullptr, nullptr, nullptr, {}},
    {"zoom", on_zoom, nullptr, nullptr, nullptr, {}},
};

}  // namespace

// Returns null before the application object exists or when it has no windows. GTK lists windows
// with the most recently focused first, so the fallback is the last focused window.
GtkWindow* target_window(App::Shared& shared) {
  GtkApplication* application = backend_of(shared).application.get();
  if (application == nullptr) return nullptr;
  if (GtkWindow* active = gtk_application_get_active_window(application)) return active;
  GList* windows = gtk_application_get_windows(application);
  return windows != nullptr ? GTK_WINDOW(windows->data) : nullptr;
}

namespace {

// An action that exists and is never enabled: its items show greyed and do nothing.
constexpr const char* disabled_action = "app.none";
// Labels of the placeholder items that are bound to the disabled action.
constexpr const char* no_services_label = "No Services";
constexpr const char* no_help_label = "No Help Available";

}  // namespace

// Fails on any thread but the main one. It returns an empty pointer when the application supplied
// no menu callback, and install_menu then treats the application as having no menu.
Result<GObjectPtr<GMenu>, ShellError> build_menu(App::Shared& shared) {
  if (std::this_thread::get_id() != shared.main_thread) {
    return tl::unexpected(ShellError::wrong_thread("the menu can only be built on the main thread"));
  }
  if (!shared.menu) return GObjectPtr<GMenu>();
  // The menu callback gets the name GLib reports for the running application, or the context's
  // product name when none is set.
  const char* running = g_get_application_name();
  const menu::Menu data = shared.menu(shared.context, running != nullptr ? running : shared.context.product_name());
  GObjectPtr<GMenu> bar(g_menu_new());
  for (const auto& submenu : data.submenus) {
    GObjectPtr<GMenu> items(g_menu_new());
    GObjectPtr<GMenu> section(g_menu_new());
    // Appends the current section to the submenu only if it has items, then starts a new one. This
    // way a leading, trailing or doubled separator leaves no empty section.
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0) {
        g_menu_append_section(items.get(), nullptr, G_MENU_MODEL(section.get()));
      }
      section.reset(g_menu_new());
    };
    for (const auto& item : submenu.items) {
      std::string label = menu::strip_mnemonics(item.label);
      if (item.kind == ItemKind::Separator) {
        close_section();
      } else if (item.kind == ItemKind::Services) {
        // No system service can fill it here: say so rather than open an empty box.
        GObjectPtr<GMenu> services(g_menu_new());
        g_menu_append(services.get(), no_services_label, disabled_action);
        g_menu_append_submenu(section.get(), label.c_str(), G_MENU_MODEL(services.get()));
      } else {
        // For example, Copy becomes "app.copy" and Maximize becomes "app.zoom".
        std::string action = std::string("app.") + action_name(item.kind);
        GObjectPtr<GMenuItem> entry(g_menu_item_new(label.c_str(), action.c_str()));
        // The shortcut is kept as the item's "accel" attribute, from which install_menu later
        // collects it.
        if (item.shortcut) g_menu_item_set_attribute(entry.get(), "accel", "s", accelerator(*item.shortcut).c_str());
        g_menu_append_item(section.get(), entry.get());
      }
    }
    // Closes the last run of items, which has no separator after it.
    close_section();
    // Checked after every section is appended, so only a help submenu with no items at all gets
    // the placeholder.
    if (submenu.identifier == menu::help_submenu_id && g_menu_model_get_n_items(G_MENU_MODEL(items.get())) == 0) {
      // No help search is added to it on this platform.
      g_menu_append(items.get(), no_help_label, disabled_action);
    }
    std::string title = menu::strip_mnemonics(submenu.title);
    g_menu_append_submenu(bar.get(), title.c_str(), G_MENU_MODEL(items.get()));
  }
  return bar;
}

namespace {

// Walks sections and submenus depth first and appends an (action, accel) pair for each item that
// carries both attributes. The strings and link models GMenu hands back belong to the caller, so
// each is wrapped to be released.
void collect_accels(GMenuModel* model, std::vector<std::pair<std::string, std::string>>& out) {
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    gchar* action = nullptr;
    gchar* accel = nullptr;
    // The && stops early, so for an item without an action the accel is never read and stays null.
    const bool both = g_menu_model_get_item_attribute(model, i, "action", "s", &action) &&
                      g_menu_model_get_item_attribute(model, i, "accel", "s", &accel);
    // Both strings are wrapped before the check so they are released whether one, both or neither
    // was read.
    const GCharPtr owned_action(action), owned_accel(accel);
    if (both) out.emplace_back(action, accel);
    const GObjectPtr<GMenuLinkIter> links(g_menu_model_iterate_item_links(model, i));
    GMenuModel* child = nullptr;
    while (g_menu_link_iter_get_next(links.get(), nullptr, &child)) {
      const GObjectPtr<GMenuModel> owned_child(child);
      collect_accels(child, out);
    }
  }
}

}  // namespace

// Registers the actions whether or not there is a menu, so the handlers and the disabled
// placeholder action always exist. Only when a menu model exists does it set the bar and the
// shortcuts.
void install_menu(const std::shared_ptr<App::Shared>& shared) {
  auto& backend = backend_of(*shared);
  // The actions keep the shared state alive for as long as the application object lives.
  auto* ref = new std::shared_ptr<App::Shared>(shared);
  // The destroy notifier deletes the heap shared_ptr when the application object is finalized or
  // the key is replaced.
  g_object_set_data_full(G_OBJECT(backend.application.get()), "varlo-menu-shared", ref,
                         [](gpointer data) { delete static_cast<std::shared_ptr<App::Shared>*>(data); });
  // ref is the user data of every action, which shared_of unwraps.
  g_action_map_add_action_entries(G_ACTION_MAP(backend.application.get()), action_entries, G_N_ELEMENTS(action_entries), ref);
  // Backs every disabled_action placeholder; it is disabled here and never enabled, so those items
  // render greyed.
  GObjectPtr<GSimpleAction> none(g_simple_action_new("none", nullptr));
  g_simple_action_set_enabled(none.get(), FALSE);
  g_action_map_add_action(G_ACTION_MAP(backend.application.get()), G_ACTION(none.get()));
  if (!backend.menubar) return;  // the application has no menu, and so no shortcuts

  // The application takes the items' accelerators from the model when it is set; the extra ones
  // are set afterwards so that they are not replaced.
  gtk_application_set_menubar(backend.application.get(), G_MENU_MODEL(backend.menubar.get()));
  std::vector<std::pair<std::string, std::string>> accels;
  collect_accels(G_MENU_MODEL(backend.menubar.get()), accels);
  // Groups the accelerators by action and drops duplicates. For example, two Copy items both bound
  // to "<Primary>c" leave the single list ["<Primary>c"].
  std::map<std::string, std::vector<std::string>> by_action;
  for (auto& [action, accel] : accels) {
    auto& list = by_action[action];
    if (std::find(list.begin(), list.end(), accel) == list.end()) list.push_back(accel);
  }
  // F11 is added after collection, so app.fullscreen gets it alongside any shortcut from the
  // model, or alone when no item binds one.
  by_action["app.fullscreen"].push_back("F11");  // the usual full-screen key on this platform
  for (const auto& [action, list] : by_action) {
    // GTK takes a null-terminated array of C strings; raw borrows from list, which outlives the
    // call.
    std::vector<const char*> raw;
    for (const auto& accel : list) raw.push_back(accel.c_str());
    raw.push_back(nullptr);
    gtk_application_set_accels_for_action(backend.application.get(), action.c_str(), raw.data());
  }
}

}  // namespace varlo::shell::detail
