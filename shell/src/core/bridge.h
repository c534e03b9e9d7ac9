#pragma once

// The page-to-native command bridge, shared by every backend: the backend hands over the message
// as JSON text and the requesting view's labels and address; the answer comes back through
// `reply`, on the main thread, once (or never when the application ends first).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "varlo/shell/app.h"

namespace varlo::shell::detail {

// The name of the script message handler and the page function that calls it.
inline constexpr const char* bridge_handler_name = "varlo";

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

void handle_message(const App& app, std::string_view json_text, const std::string& window_label,
                    const std::string& webview_label, const std::string& page_url, BridgeReply reply);

// The document-start script that defines the page's invoke function over the handler.
[[nodiscard]] std::string bridge_script();
// The shell's replacement of print.
[[nodiscard]] std::string print_script();

}  // namespace varlo::shell::detail
