#pragma once

// The page-to-native command bridge, shared by every backend. The message handler lives in a
// script world of its own, which page scripts cannot enter: a relay script in that world, present
// in every frame, forwards the page's requests together with the frame's address and origins as it
// reads them itself, so a frame cannot pass itself off as another. The backend hands over that
// envelope as JSON text and the requesting view's labels; the answer comes back through `reply`,
// on the main thread, once (or never when the application ends first).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "varlo/shell/app.h"
#include "varlo/shell/command_gate.h"

namespace varlo::shell::detail {

// The name of the script message handler and the script world it is reachable from.
inline constexpr const char* bridge_handler_name = "varlo";
inline constexpr const char* bridge_world_name = "varlo-bridge";

struct BridgeMessage {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
};

struct BridgeAnswer {
  bool ok = false;
  nlohmann::json value;  // ok
  std::string error;     // !ok: the page's rejection message
};

using BridgeReply = std::function<void(BridgeAnswer)>;

// Nothing when the text is not a JSON object with a non-empty string "cmd"; "args" must be an
// object when present.
[[nodiscard]] std::optional<BridgeMessage> parse_bridge_message(std::string_view json_text);

inline constexpr std::string_view malformed_message_text = "invalid command request: expected an object with a command name";

// What the relay posts: the page's request text, untouched, and the frame it came from.
struct BridgeEnvelope {
  std::string request;  // parsed with parse_bridge_message
  std::string frame_url;
  RequestFrame frame;
};

// Nothing unless the text is the relay's object: "request", "url" and "origin" strings, a boolean
// "top" and an "ancestors" array of strings.
[[nodiscard]] std::optional<BridgeEnvelope> parse_bridge_envelope(std::string_view json_text);

void handle_message(const App& app, std::string_view envelope_json, const std::string& window_label,
                    const std::string& webview_label, BridgeReply reply);

// The relay, run at document start in every frame in the bridge's own world.
[[nodiscard]] std::string bridge_world_script();
// The document-start script of the page's world (top frame) that defines the page's invoke function
// over the relay.
[[nodiscard]] std::string bridge_script();
// The shell's replacement of print.
[[nodiscard]] std::string print_script();

}  // namespace varlo::shell::detail
