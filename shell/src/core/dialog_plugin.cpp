/*
 * Builds the "dialog" plugin. Its document-start script replaces window.alert and window.confirm
 * with invocations of "plugin:dialog|message" and "plugin:dialog|confirm". Its handler answers
 * with a blocking MessageDialog and returns the boolean as JSON, while "open" and "save" fail.
 */
#include "varlo/shell/dialog.h"

namespace varlo::shell {

namespace {

// alert swallows a rejected invocation and returns nothing; confirm returns the invocation's
// promise rather than a boolean.
constexpr const char* dialog_script = R"JS((function () {
  var text = function (value) { return value === undefined ? '' : String(value); };
  window.alert = function (message) {
    window.__VARLO_INVOKE__('plugin:dialog|message', { message: text(message) }).catch(function () {});
  };
  window.confirm = function (message) {
    return window.__VARLO_INVOKE__('plugin:dialog|confirm', { message: text(message) });
  };
})();)JS";

// A missing key or a non-string value gives an empty string.
std::string string_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Any other kind, including a missing one, is Info.
MessageKind kind_arg(const nlohmann::json& args) {
  auto kind = string_arg(args, "kind");
  if (kind == "warning") return MessageKind::Warning;
  if (kind == "error") return MessageKind::Error;
  return MessageKind::Info;
}

}  // namespace

Plugin dialog_plugin() {
  Plugin plugin;
  plugin.name = "dialog";
  plugin.commands = {"ask", "confirm", "message", "open", "save"};
  plugin.document_start_scripts = {dialog_script};
  plugin.handler = [](const App& app, std::string_view command, const nlohmann::json& args) -> Result<nlohmann::json> {
    if (command == "open" || command == "save") return fail("file dialogs are not available");
    MessageDialog dialog(app);
    dialog.title(string_arg(args, "title")).message(string_arg(args, "message")).kind(kind_arg(args));
    // Only "message" gets a single OK button; "ask" and "confirm" get OK and Cancel.
    dialog.buttons(command == "message" ? MessageButtons::Ok : MessageButtons::OkCancel);
    auto answer = dialog.show();
    if (!answer) return tl::unexpected(answer.error());
    return nlohmann::json(*answer);
  };
  return plugin;
}

}  // namespace varlo::shell
