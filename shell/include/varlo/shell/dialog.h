#pragma once

// Native message dialogs and the "dialog" plug-in that replaces the page's alert and confirm.

#include <string>

#include "varlo/result.h"
#include "varlo/shell/app.h"

namespace varlo::shell {

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel };

// A message dialog without a parent window. OK is the default button.
class MessageDialog {
 public:
  explicit MessageDialog(App app) : app_(std::move(app)) {}

  MessageDialog& title(std::string text) { title_ = std::move(text); return *this; }
  MessageDialog& message(std::string text) { message_ = std::move(text); return *this; }
  MessageDialog& kind(MessageKind kind) { kind_ = kind; return *this; }
  MessageDialog& buttons(MessageButtons buttons) { buttons_ = buttons; return *this; }

  // Shows the dialog and blocks until the user answers: true only for OK. Refused (an error) on
  // the main thread, which must keep running the loop that shows the dialog. Answers false when
  // the application ends while the dialog is open or cannot be shown at all.
  [[nodiscard]] Result<bool> show() const;

 private:
  App app_;
  std::string title_;
  std::string message_;
  MessageKind kind_ = MessageKind::Info;
  MessageButtons buttons_ = MessageButtons::Ok;
};

// The "dialog" plug-in with default options: its page script sends alert as "plugin:dialog|message"
// (fire and forget) and confirm as "plugin:dialog|confirm" (a promise), and its handler shows the
// native dialog for the commands the gate lets through.
[[nodiscard]] Plugin dialog_plugin();

}  // namespace varlo::shell
