/*
 * Builds and updates the GTK window behind a ProgressWindow: a text label, a progress bar, a
 * dimmed detail label and a Cancel button that starts hidden. backend_progress_open creates the
 * widgets and stores them in impl.native. backend_progress_show copies each State into them, and
 * backend_progress_close destroys the window and drops the widgets. Each signal handler holds its
 * own shared reference to the Impl, freed when that handler is disconnected. The destroy handler
 * blanks the widget pointers, so later show and close calls do nothing.
 */
#include <algorithm>

#include "../core/progress_impl.h"
#include "gtk_backend.h"

namespace varlo::shell::detail {

namespace {

// Every field borrows from the window's widget tree, and on_destroyed resets them all together.
struct ProgressWidgets {
  GtkWidget* window = nullptr;  // weak: cleared when the window is destroyed
  GtkWidget* text = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* detail = nullptr;
  GtkWidget* cancel = nullptr;
};

using ImplRef = std::shared_ptr<ProgressWindow::Impl>;

// Null before open and after close, because close resets impl.native.
ProgressWidgets* widgets_of(ProgressWindow::Impl& impl) { return static_cast<ProgressWidgets*>(impl.native.get()); }

void free_impl_ref(gpointer data, GClosure*) { delete static_cast<ImplRef*>(data); }

void on_cancel_clicked(GtkButton* button, gpointer data) {
  // The button is disabled first so that it cannot report the cancel a second time.
  gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
  (*static_cast<ImplRef*>(data))->user_cancelled();
}

// Closing the window cancels while cancelling is offered; otherwise it stays until the task ends.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& impl = **static_cast<ImplRef*>(data);
  auto* w = widgets_of(impl);
  // Cancelling is offered only while Cancel is visible, which backend_progress_show ties to
  // state.cancellable.
  if (w != nullptr && w->cancel != nullptr && gtk_widget_get_visible(w->cancel)) {
    gtk_widget_set_sensitive(w->cancel, FALSE);
    impl.user_cancelled();
  }
  // TRUE stops the default handler, so the close button never destroys the window; only
  // backend_progress_close or a destroyed parent removes it.
  return TRUE;
}

void on_destroyed(GtkWidget*, gpointer data) {
  // Also reached when the parent's destruction takes this window down; the blanked pointers keep
  // show and close away from freed widgets.
  if (auto* w = widgets_of(**static_cast<ImplRef*>(data))) *w = ProgressWidgets{};
}

// Only a changed text is set, so that the label is laid out again only when needed.
void set_text(GtkWidget* label, const std::string& text) {
  if (text != gtk_label_get_text(GTK_LABEL(label))) gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

GtkWindow* parent_window(App::Shared& shared, const std::string& label) {
  for (const auto& view : shared.views) {
    // Takes the first view whose window label matches and whose window is still alive; an unknown
    // label gives no parent.
    if (view->window_label == label && view->window != nullptr) return GTK_WINDOW(view->window);
  }
  return nullptr;
}

}  // namespace

void backend_progress_open(ProgressWindow::Impl& impl) {
  auto widgets = std::make_shared<ProgressWidgets>();
  impl.native = widgets;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  widgets->window = window;
  gtk_window_set_title(GTK_WINDOW(window), impl.options.title.c_str());
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  // A height of -1 leaves the height to the content.
  gtk_window_set_default_size(GTK_WINDOW(window), 440, -1);
  if (GtkWindow* parent = parent_window(*impl.app.shared(), impl.options.parent_label)) {
    gtk_window_set_transient_for(GTK_WINDOW(window), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER_ON_PARENT);
  }
  // Destroyed with the other dialogs when the run ends.
  g_object_set_data(G_OBJECT(window), "varlo-dialog", GINT_TO_POINTER(1));

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_container_set_border_width(GTK_CONTAINER(box), 18);
  widgets->text = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(widgets->text), 0.0F);
  widgets->bar = gtk_progress_bar_new();
  gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(widgets->bar), 0.1);
  widgets->detail = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(widgets->detail), 0.0F);
  gtk_style_context_add_class(gtk_widget_get_style_context(widgets->detail), GTK_STYLE_CLASS_DIM_LABEL);
  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  widgets->cancel = gtk_button_new_with_label("Cancel");
  gtk_container_add(GTK_CONTAINER(buttons), widgets->cancel);
  gtk_box_pack_start(GTK_BOX(box), widgets->text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), widgets->bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), widgets->detail, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  // impl must already be owned by a shared_ptr, because shared_from_this throws otherwise. Each of
  // the three connections below gets its own heap copy of this reference, which free_impl_ref
  // deletes when that handler goes.
  auto self = impl.shared_from_this();
  g_signal_connect_data(widgets->cancel, "clicked", G_CALLBACK(on_cancel_clicked), new ImplRef(self), free_impl_ref,
                        GConnectFlags{});
  g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete), new ImplRef(self), free_impl_ref,
                        GConnectFlags{});
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroyed), new ImplRef(self), free_impl_ref, GConnectFlags{});
  // show_all also shows Cancel, so it is hidden again at once until a cancellable state arrives.
  gtk_widget_show_all(window);
  gtk_widget_hide(widgets->cancel);
}

void backend_progress_show(ProgressWindow::Impl& impl, const ProgressWindow::State& state) {
  auto* w = widgets_of(impl);
  // Does nothing before open, after close, or once the window has been destroyed.
  if (w == nullptr || w->window == nullptr) return;
  set_text(w->text, state.text);
  gtk_widget_set_visible(w->cancel, state.cancellable ? TRUE : FALSE);
  // Without progress, the bar and the detail label keep what they last showed.
  if (!state.has_progress) return;
  // For example, done 30 of a total of 120 gives 0.25, and done beyond the total is clamped to
  // 1.0. A missing or zero total pulses the bar instead, by the pulse step of 0.1.
  if (state.total && *state.total > 0) {
    double fraction = std::min(1.0, static_cast<double>(state.done) / static_cast<double>(*state.total));
    if (fraction != gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w->bar))) {
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w->bar), fraction);
    }
  } else {
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(w->bar));
  }
  set_text(w->detail, progress_detail(state.done, state.total));
}

void backend_progress_close(ProgressWindow::Impl& impl) {
  auto* w = widgets_of(impl);
  if (w != nullptr && w->window != nullptr) gtk_widget_destroy(w->window);
  // Reset after the destroy, so a second close or a later show finds no widgets.
  impl.native.reset();
}

}  // namespace varlo::shell::detail
