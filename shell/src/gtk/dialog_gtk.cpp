/*
 * Shows a modal GTK message dialog for a MessageRequest and reports the answer through a shared
 * DialogWait without blocking the caller. backend_present_message builds and presents the dialog,
 * and on_response later records whether the answer was OK and destroys the dialog. The heap
 * ResponseData holding the wait is freed by the signal's destroy notifier.
 */
#include "gtk_backend.h"

namespace varlo::shell {

namespace {

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Info: return GTK_MESSAGE_INFO;
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
  }
  // Reached only for a kind outside the listed values, which then shows as information.
  return GTK_MESSAGE_INFO;
}

struct ResponseData {
  std::shared_ptr<detail::DialogWait> wait;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  // Any response other than OK counts as no, including Cancel and closing the window.
  static_cast<ResponseData*>(data)->wait->set(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

namespace detail {

void backend_present_message(const MessageRequest& request, const std::shared_ptr<DialogWait>& wait) {
  GtkWidget* dialog = gtk_message_dialog_new(
      nullptr, GTK_DIALOG_MODAL, message_type(request.kind),
      request.buttons == MessageButtons::Ok ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  g_object_set_data(G_OBJECT(dialog), "varlo-dialog", GINT_TO_POINTER(1));  // closed when the run ends
  // Otherwise focus starts on Cancel and Return would answer no.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new ResponseData{wait},
                        [](gpointer data, GClosure*) { delete static_cast<ResponseData*>(data); }, GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace detail

}  // namespace varlo::shell
