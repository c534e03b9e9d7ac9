/*
 * Turns what the relay posts into a gate decision and an answer for the page. handle_message
 * parses the envelope, then the page's request inside it, and asks the gate; a plug-in command is
 * checked against the plug-in's own command list and its handler runs on the task pool, with the
 * answer posted back to the main thread. The three scripts below produce the relay, the page's
 * invoke function and the print replacement. The relay and invoke talk through
 * "varlo-bridge-request" and "varlo-bridge-reply" DOM events whose details start with a numeric
 * id.
 */
#include "bridge.h"

#include <algorithm>

#include "app_shared.h"

namespace varlo::shell::detail {

std::optional<BridgeMessage> parse_bridge_message(std::string_view json_text) {
  // Parsing without exceptions yields a discarded value for invalid JSON, which is not an object
  // and so returns nothing.
  auto value = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) return std::nullopt;
  BridgeMessage message;
  message.command = cmd->get<std::string>();
  // A missing or null "args" keeps the empty object, while an array such as [1] rejects the whole
  // message.
  if (auto args = value.find("args"); args != value.end() && !args->is_null()) {
    if (!args->is_object()) return std::nullopt;
    message.args = *args;
  }
  return message;
}

std::optional<BridgeEnvelope> parse_bridge_envelope(std::string_view json_text) {
  auto value = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  // The returned pointers point into `value`, which outlives their use; the strings are copied
  // into the envelope.
  const auto string_member = [&](const char* name) -> const std::string* {
    auto it = value.find(name);
    return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const auto* request = string_member("request");
  const auto* url = string_member("url");
  const auto* origin = string_member("origin");
  const auto top = value.find("top");
  const auto ancestors = value.find("ancestors");
  if (request == nullptr || url == nullptr || origin == nullptr || top == value.end() || !top->is_boolean() ||
      ancestors == value.end() || !ancestors->is_array()) {
    return std::nullopt;
  }
  BridgeEnvelope envelope{*request, *url, RequestFrame{top->get<bool>(), *origin, {}}};
  for (const auto& ancestor : *ancestors) {
    // A single non-string ancestor rejects the whole envelope rather than being skipped.
    if (!ancestor.is_string()) return std::nullopt;
    envelope.frame.ancestor_origins.push_back(ancestor.get<std::string>());
  }
  return envelope;
}

namespace {

BridgeAnswer refused(std::string text) { return BridgeAnswer{false, nullptr, std::move(text)}; }

void dispatch_plugin(const App& app, const GateDecision& decision, BridgeMessage message, BridgeReply reply) {
  const auto& plugins = app.shared()->plugins;
  auto plugin = std::find_if(plugins.begin(), plugins.end(), [&](const Plugin& p) { return p.name == decision.plugin_group; });
  // A missing group, a group without a handler, or a command not in the group's list all answer
  // "not found" with the page's full command name.
  if (plugin == plugins.end() || !plugin->handler ||
      std::find(plugin->commands.begin(), plugin->commands.end(), decision.plugin_command) == plugin->commands.end()) {
    reply(refused(not_found_message(message.command)));
    return;
  }
  // Handlers may block (a dialog waits for the user), so they run on the pool and answer on main.
  app.spawn([app, handler = plugin->handler, command = decision.plugin_command, args = std::move(message.args),
             reply = std::move(reply)]() mutable {
    // A handler's error message becomes the page's rejection text. If posting to the main thread
    // fails, reply is never called.
    Result<nlohmann::json> result = handler(app, command, args);
    BridgeAnswer answer = result ? BridgeAnswer{true, std::move(*result), {}} : refused(result.error().message);
    (void)app.post_to_main([reply = std::move(reply), answer = std::move(answer)]() mutable { reply(std::move(answer)); });
  });
}

}  // namespace

void handle_message(const App& app, std::string_view envelope_json, const std::string& window_label,
                    const std::string& webview_label, BridgeReply reply) {
  auto envelope = parse_bridge_envelope(envelope_json);
  auto message = envelope ? parse_bridge_message(envelope->request) : std::nullopt;
  // A bad envelope and a bad inner request both get the same malformed-request text.
  if (!message) {
    reply(refused(std::string(malformed_message_text)));
    return;
  }
  CommandRequest request{message->command, window_label, webview_label, std::move(envelope->frame_url),
                         std::move(envelope->frame)};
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
    // Should the gate still choose the application path, there is no application handler, so it
    // answers as not found.
    case GateDecision::Action::DispatchApp:
      reply(refused(not_found_message(message->command)));
      return;
    case GateDecision::Action::DispatchPlugin:
      dispatch_plugin(app, decision, std::move(*message), std::move(reply));
      return;
  }
}

// Requests and answers cross between the page's world and the relay's as DOM events on the
// document with text details: "ID REQUEST-JSON" one way, "ID ANSWER-JSON" the other. The relay reads
// the frame's address, origin and place itself, in a world no page script can reach, so what it
// posts about the frame is the engine's word, whatever the page sends.
std::string bridge_world_script() {
  // The relay drops any detail that is not an id of 1 to 16 digits, then a space, then the
  // request. For example, "7 {...}" gives id "7". An undefined result is sent back as null and a
  // rejection as its message string, under the same id.
  return R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varlo;
  if (!handler) return;
  var doc = document;
  doc.addEventListener('varlo-bridge-request', function (event) {
    var text = event.detail;
    if (typeof text !== 'string') return;
    var space = text.indexOf(' ');
    var id = text.slice(0, space);
    if (space < 1 || space > 16 || !/^[0-9]+$/.test(id)) return;
    var ancestors = [];
    var list = location.ancestorOrigins;
    for (var i = 0; list && i < list.length; i++) ancestors.push(String(list[i]));
    var answer = function (reply) {
      doc.dispatchEvent(new CustomEvent('varlo-bridge-reply', { detail: id + ' ' + JSON.stringify(reply) }));
    };
    handler.postMessage({ request: text.slice(space + 1), url: String(location.href), origin: String(self.origin),
                          top: window === window.top, ancestors: ancestors })
      .then(function (value) { answer({ ok: true, value: value === undefined ? null : value }); },
            function (error) { answer({ ok: false, error: String(error && error.message) }); });
  });
})();)JS";
}

std::string bridge_script() {
  // dispatchEvent, CustomEvent, JSON, Error and Promise are captured at document start, so later
  // page changes to these globals do not alter the bridge. A reply's entry is deleted before it
  // settles, so a repeated or unknown id is ignored. Arguments that cannot be stringified, such as
  // a cyclic object, are rejected with the malformed text and never sent. The invoke property is
  // neither writable nor configurable.
  return R"JS((function () {
  var doc = document, dispatch = EventTarget.prototype.dispatchEvent, Custom = CustomEvent;
  var stringify = JSON.stringify, parse = JSON.parse, Failure = Error, Pending = Promise;
  var pending = Object.create(null), next = 1;
  doc.addEventListener('varlo-bridge-reply', function (event) {
    var text = event.detail;
    if (typeof text !== 'string') return;
    var space = text.indexOf(' ');
    var id = text.slice(0, space), entry = pending[id];
    if (!entry) return;
    delete pending[id];
    var answer;
    try { answer = parse(text.slice(space + 1)); } catch (e) { answer = { ok: false, error: String(e) }; }
    if (answer && answer.ok) entry.resolve(answer.value); else entry.reject(new Failure(answer && answer.error));
  });
  var invoke = function (cmd, args) {
    return new Pending(function (resolve, reject) {
      var request;
      try {
        request = stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(new Failure(')JS" + std::string(malformed_message_text) + R"JS('));
        return;
      }
      var id = String(next++);
      pending[id] = { resolve: resolve, reject: reject };
      dispatch.call(doc, new Custom('varlo-bridge-request', { detail: id + ' ' + request }));
    });
  };
  Object.defineProperty(window, '__VARLO_INVOKE__', { value: invoke, writable: false, configurable: false });
})();)JS";
}

std::string print_script() {
  // Rejections are swallowed, so a refused or missing print command leaves window.print doing
  // nothing visible.
  return R"JS((function () {
  window.print = function () {
    window.__VARLO_INVOKE__('plugin:webview|print', {}).catch(function () {});
  };
})();)JS";
}

}  // namespace varlo::shell::detail
