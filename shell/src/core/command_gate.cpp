/*
 * Decides whether a command request from a web view may run and where it is routed. `decide` first
 * checks the asking frame, then asks `lookup` for the grants that fit. `lookup` returns nothing
 * when the frame may not ask or a fitting refusal exists; otherwise it returns the allowed grants
 * whose context and window or web view label fit. `decide` then routes the request. A channel
 * fetch is dispatched with whatever grants were found. A "plugin:" command needs a grant and a
 * "group|command" split. An app command needs a grant when checking is on or the page is not
 * local, and the `has_app_command` callback must know it.
 */
#include "varlo/shell/command_gate.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>

namespace varlo::shell {
namespace {

using varlo::context::ExecutionContext;
using varlo::context::Grant;

// Commands starting with this prefix go to a plugin, and the text after it must split at '|' into
// a non-empty group and command.
constexpr std::string_view plugin_prefix = "plugin:";

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char so bytes above 127 reach std::tolower as non-negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The scheme of an address, lower-cased, or empty when the text does not start with one.
std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return {};
  for (const char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return lower(scheme);
}

// True when at least one pattern glob-matches the text; an empty pattern list matches nothing.
bool any_glob_matches(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return glob_matches(pattern, text); });
}

// A grant applies when its execution context fits the request's origin and either the window or
// the web view is one it names.
bool grant_fits(const Grant& grant, const CommandRequest& request, bool local) {
  // Local grants fit only local pages; Remote grants fit only non-local pages whose address
  // matches the grant's URL pattern.
  switch (grant.context.kind) {
    case ExecutionContext::Kind::Local:
      if (!local) return false;
      break;
    case ExecutionContext::Kind::Remote:
      if (local || !url_pattern_matches(grant.context.url_pattern, request.page_url)) return false;
      break;
  }
  // Once the context fits, a match on either label is enough.
  return any_glob_matches(grant.windows, request.window_label) ||
         any_glob_matches(grant.webviews, request.webview_label);
}

// Only the action and the message are set; the grant list and the other fields stay empty.
GateDecision refuse(std::string message) {
  GateDecision decision{GateDecision::Action::Refuse, {}, {}, {}, std::move(message)};
  return decision;
}

}  // namespace

// Wording used when no grant covers the command or a fitting refusal exists.
std::string not_allowed_message(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

// Wording used when a granted command cannot be handed to anyone.
std::string not_found_message(std::string_view command) { return "Command " + std::string(command) + " not found"; }

CommandGate::CommandGate(const varlo::context::GrantTable& grants, std::vector<std::string> local_schemes)
    : grants_(grants), local_schemes_(std::move(local_schemes)) {
  for (std::string& scheme : local_schemes_) scheme = lower(scheme);
}

bool CommandGate::is_local(std::string_view page_url) const {
  const std::string scheme = scheme_of(page_url);
  if (scheme.empty()) return false;  // no address we can place is treated as remote
  // The comparison is an exact match against the configured list.
  return std::find(local_schemes_.begin(), local_schemes_.end(), scheme) != local_schemes_.end();
}

bool CommandGate::frame_may_ask(const RequestFrame& frame) {
  if (frame.top) return true;
  // An opaque origin ("null") equals nothing, not even another "null".
  if (frame.origin.empty() || frame.origin == "null" || frame.ancestor_origins.empty()) return false;
  return std::all_of(frame.ancestor_origins.begin(), frame.ancestor_origins.end(),
                     [&](const std::string& origin) { return origin == frame.origin; });
}

// An empty result means both "refused" and "nothing granted", so callers cannot tell the two
// apart.
std::vector<Grant> CommandGate::lookup(const CommandRequest& request) const {
  if (!frame_may_ask(request.frame)) return {};
  const bool local = is_local(request.page_url);

  // Refusals are checked before allowances, so a fitting refusal wins over any number of fitting
  // allowed grants.
  if (const auto refused = grants_.denied_commands.find(request.command); refused != grants_.denied_commands.end()) {
    const auto& conditions = refused->second;
    // A refusal that names no conditions refuses the command wherever it comes from.
    if (conditions.empty() || std::any_of(conditions.begin(), conditions.end(),
                                          [&](const Grant& grant) { return grant_fits(grant, request, local); })) {
      return {};
    }
  }

  std::vector<Grant> applying;
  // A command with no entry in allowed_commands yields an empty list.
  if (const auto allowed = grants_.allowed_commands.find(request.command); allowed != grants_.allowed_commands.end()) {
    std::copy_if(allowed->second.begin(), allowed->second.end(), std::back_inserter(applying),
                 [&](const Grant& grant) { return grant_fits(grant, request, local); });
  }
  return applying;
}

GateDecision CommandGate::decide(const CommandRequest& request,
                                 const std::function<bool(std::string_view)>& has_app_command) const {
  const std::string_view name = request.command;
  // A frame of another origin inside the page gets nothing, the channel fetch included.
  if (!frame_may_ask(request.frame)) return refuse(not_allowed_message(name));
  std::vector<Grant> grants = lookup(request);

  // The channel fetch is dispatched even with an empty grant list; the grants travel with the
  // decision.
  if (name == channel_fetch_command) {
    return GateDecision{GateDecision::Action::DispatchChannelFetch, {}, {}, std::move(grants), {}};
  }

  // For example, "plugin:dialog|confirm" leaves rest "dialog|confirm" with bar at 6, giving group
  // "dialog" and command "confirm".
  if (name.substr(0, plugin_prefix.size()) == plugin_prefix) {
    // The grant check comes before splitting, so an ungranted malformed name reads "not allowed"
    // rather than "not found".
    if (grants.empty()) return refuse(not_allowed_message(name));
    const std::string_view rest = name.substr(plugin_prefix.size());
    const auto bar = rest.find('|');
    // Granted yet unsplittable: there is no group to hand it to.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) {
      return refuse(not_found_message(name));
    }
    return GateDecision{GateDecision::Action::DispatchPlugin,
                        std::string(rest.substr(0, bar)),
                        std::string(rest.substr(bar + 1)),
                        std::move(grants),
                        {}};
  }

  // App commands from local pages need no grant unless check_app_commands is set; pages that are
  // not local always need one.
  const bool needs_grant = grants_.check_app_commands || !is_local(request.page_url);
  if (needs_grant && grants.empty()) return refuse(not_allowed_message(name));
  // An empty name or an empty callback counts as unknown. Because the grant check comes first, an
  // ungranted unknown command reports "not allowed".
  const bool known = !name.empty() && has_app_command && has_app_command(name);
  if (!known) return refuse(not_found_message(name));
  return GateDecision{GateDecision::Action::DispatchApp, {}, {}, std::move(grants), {}};
}

}  // namespace varlo::shell
