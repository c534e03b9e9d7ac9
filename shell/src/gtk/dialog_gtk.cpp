#include "gtk_backend.h"
#include "varlo/shell/dialog.h"

namespace varlo::shell {

namespace {

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Info: return GTK_MESSAGE_INFO;
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

struct ResponseData {
  std::shared_ptr<detail::DialogWait> wait;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  static_cast<ResponseData*>(data)->wait->set(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

Result<bool> MessageDialog::show() const {
  if (app_.is_main_thread()) {
    return fail("a blocking dialog cannot be shown on the main thread: it would wait for itself");
  }
  auto wait = std::make_shared<detail::DialogWait>();
  if (!app_.shared()->add_dialog(wait)) return false;

  bool posted = app_.post_to_main([wait, title = title_, message = message_, kind = kind_, buttons = buttons_] {
    if (wait->answer) return;  // the application ended before the dialog could be shown
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(kind),
                                               buttons == MessageButtons::Ok ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL,
                                               "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_object_set_data(G_OBJECT(dialog), "varlo-dialog", GINT_TO_POINTER(1));
    // Otherwise focus starts on Cancel and Return would answer no.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new ResponseData{wait},
                          [](gpointer data, GClosure*) { delete static_cast<ResponseData*>(data); }, GConnectFlags{});
    gtk_window_present(GTK_WINDOW(dialog));
  });
  if (!posted) return false;

  std::unique_lock lock(wait->mutex);
  wait->answered.wait(lock, [&] { return wait->answer.has_value(); });
  return *wait->answer;
}

}  // namespace varlo::shell
