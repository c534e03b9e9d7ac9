#include "bridge.h"

#include <algorithm>

#include "app_shared.h"

namespace varlo::shell::detail {

std::optional<BridgeMessage> parse_bridge_message(std::string_view json_text) {
  auto value = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) return std::nullopt;
  BridgeMessage message;
  message.command = cmd->get<std::string>();
  if (auto args = value.find("args"); args != value.end() && !args->is_null()) {
    if (!args->is_object()) return std::nullopt;
    message.args = *args;
  }
  return message;
}

namespace {

BridgeAnswer refused(std::string text) { return BridgeAnswer{false, nullptr, std::move(text)}; }

void dispatch_plugin(const App& app, const GateDecision& decision, BridgeMessage message, BridgeReply reply) {
  const auto& plugins = app.shared()->plugins;
  auto plugin = std::find_if(plugins.begin(), plugins.end(), [&](const Plugin& p) { return p.name == decision.plugin_group; });
  if (plugin == plugins.end() || !plugin->handler ||
      std::find(plugin->commands.begin(), plugin->commands.end(), decision.plugin_command) == plugin->commands.end()) {
    reply(refused(not_found_message(message.command)));
    return;
  }
  // Handlers may block (a dialog waits for the user), so they run on the pool and answer on main.
  app.spawn([app, handler = plugin->handler, command = decision.plugin_command, args = std::move(message.args),
             reply = std::move(reply)]() mutable {
    Result<nlohmann::json> result = handler(app, command, args);
    BridgeAnswer answer = result ? BridgeAnswer{true, std::move(*result), {}} : refused(result.error().message);
    (void)app.post_to_main([reply = std::move(reply), answer = std::move(answer)]() mutable { reply(std::move(answer)); });
  });
}

}  // namespace

void handle_message(const App& app, std::string_view json_text, const std::string& window_label,
                    const std::string& webview_label, const std::string& page_url, BridgeReply reply) {
  auto message = parse_bridge_message(json_text);
  if (!message) {
    reply(refused(std::string(malformed_message_text)));
    return;
  }
  CommandRequest request{message->command, window_label, webview_label, page_url};
  // The program registers no command of its own.
  auto decision = app.shared()->gate.decide(request, [](std::string_view) { return false; });
  switch (decision.action) {
    case GateDecision::Action::Refuse:
      reply(refused(decision.refusal));
      return;
    case GateDecision::Action::DispatchChannelFetch:
      // No channel ever streams data to a page here, so every fetch finds nothing to hand over.
      reply(BridgeAnswer{true, nullptr, {}});
      return;
    case GateDecision::Action::DispatchApp:
      reply(refused(not_found_message(message->command)));
      return;
    case GateDecision::Action::DispatchPlugin:
      dispatch_plugin(app, decision, std::move(*message), std::move(reply));
      return;
  }
}

std::string bridge_script() {
  return R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varlo;
  if (!handler) return;
  var invoke = function (cmd, args) {
    return handler.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args });
  };
  Object.defineProperty(window, '__VARLO_INVOKE__', { value: invoke, writable: false, configurable: false });
})();)JS";
}

std::string print_script() {
  return R"JS((function () {
  window.print = function () {
    window.__VARLO_INVOKE__('plugin:webview|print', {}).catch(function () {});
  };
})();)JS";
}

}  // namespace varlo::shell::detail
