#pragma once

// The gate every page request for a native command passes: it decides from the command name, the
// requesting window and web view and the address of the frame that sent it whether the request is
// dispatched (to a plug-in group, to the channel-data fetch, to the application's handler) or refused
// with the text the page's pending call receives. Platform-neutral: backends hand it the sending
// frame's address and origins as the web engine reports them.

#include <varlo/context/permissions.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace varlo::shell {

// The frame of the web view that sent a request, as the engine reports it (never as the page says).
struct RequestFrame {
  bool top = true;                            // the top-level document, not a frame inside it
  std::string origin;                         // the frame's own origin, serialised ("null" when opaque)
  std::vector<std::string> ancestor_origins;  // a sub-frame's enclosing frames: its parent first, the top last
};

struct CommandRequest {
  std::string command;        // full name, e.g. "plugin:dialog|message" or a bare app command
  std::string window_label;   // "main"
  std::string webview_label;  // "main"
  std::string page_url;       // the address of the document that sent it (the requesting frame's)
  RequestFrame frame = {};
};

struct GateDecision {
  enum class Action { DispatchPlugin, DispatchChannelFetch, DispatchApp, Refuse };
  Action action;
  std::string plugin_group, plugin_command;   // for DispatchPlugin
  std::vector<varlo::context::Grant> grants;  // the applying grants
  std::string refusal;                        // "Command {} not allowed by ACL" / "Command {} not found"
};

class CommandGate {
 public:
  // local_schemes: the shell's own URI schemes (compared without regard to case); a page served
  // under one of them is local, every other page is remote.
  CommandGate(const varlo::context::GrantTable& grants, std::vector<std::string> local_schemes);

  [[nodiscard]] bool is_local(std::string_view page_url) const;

  // A frame inside the page may ask only when it and every frame around it have the top page's
  // origin; the top-level document always may (and is judged by its address like any page).
  [[nodiscard]] static bool frame_may_ask(const RequestFrame& frame);

  // Look-up: refusals first, then allowed grants whose context/labels fit; empty when none applies.
  [[nodiscard]] std::vector<varlo::context::Grant> lookup(const CommandRequest& request) const;

  // The whole decision; has_app_command tells whether the application registered that bare command.
  [[nodiscard]] GateDecision decide(const CommandRequest& request,
                                    const std::function<bool(std::string_view)>& has_app_command) const;

 private:
  varlo::context::GrantTable grants_;  // a copy: the table never changes, and no lifetime is tied to the caller
  std::vector<std::string> local_schemes_;
};

// The shell's internal channel-data fetch: answered without any grant.
inline constexpr std::string_view channel_fetch_command = "plugin:__varlo_channel__|fetch";

// Refusal texts, with the full command name in place of the braces.
[[nodiscard]] std::string not_allowed_message(std::string_view command);  // "Command {} not allowed by ACL"
[[nodiscard]] std::string not_found_message(std::string_view command);    // "Command {} not found"

// Glob-style match of a page address against a remote grant's URL pattern, such as
// "https://*.example.com/*". Scheme, host, port and path are matched each on their own, so a '*'
// never reaches from one part into another; query and fragment of the address are ignored; a
// pattern without a path matches every path. Invalid patterns or addresses match nothing.
[[nodiscard]] bool url_pattern_matches(std::string_view pattern, std::string_view page_url);

// Plain glob: '*' matches any run of characters (also none), every other character itself.
[[nodiscard]] bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace varlo::shell
