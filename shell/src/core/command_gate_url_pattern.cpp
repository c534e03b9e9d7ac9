// Matching of page addresses against the URL patterns of remote grants. The address comes from
// the web view, which hands it over in canonical form (lower-case scheme and host, resolved dot
// segments, percent-encoding applied), so a small parser that splits it into its parts is enough;
// anything it cannot place matches nothing.

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "varlo/shell/command_gate.h"

namespace varlo::shell {
namespace {

struct Parts {
  std::string scheme, host, port, path;
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

struct HostPort {
  std::string_view host, port;
};

// "host[:port]" or "[v6 literal][:port]"; the port is digits (a pattern may also use '*').
std::optional<HostPort> split_host_port(std::string_view authority, bool is_pattern) {
  HostPort out{authority, {}};
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      out.port = after.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
  }
  for (const char c : out.port) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(is_pattern && c == '*')) return std::nullopt;
  }
  return out;
}

// Splits "scheme://[userinfo@]host[:port][/path][?query][#fragment]". A pattern may hold '*' in
// the scheme, host, port and path and may leave out the path; it may not hold a user, query or
// fragment, which a page address could otherwise use to slip past a component.
std::optional<Parts> split(std::string_view text, bool is_pattern) {
  const auto separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  Parts parts;
  parts.scheme = lower(text.substr(0, separator));
  for (const char c : parts.scheme) {
    const bool ok =
        std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || (is_pattern && c == '*');
    if (!ok) return std::nullopt;
  }

  std::string_view rest = text.substr(separator + 3);
  const auto authority_end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (!rest.empty() && rest.front() == '\\') return std::nullopt;  // not canonical: refuse to guess

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (is_pattern) return std::nullopt;
    authority = authority.substr(at + 1);  // credentials are not part of the site
  }

  const auto host_port = split_host_port(authority, is_pattern);
  if (!host_port) return std::nullopt;
  const auto [host, port] = *host_port;
  parts.host = lower(host);
  parts.port = std::string(port);
  if (!is_pattern && parts.port == default_port(parts.scheme)) parts.port.clear();

  const auto path_end = rest.find_first_of("?#");
  if (is_pattern && path_end != std::string_view::npos) return std::nullopt;
  parts.path = std::string(rest.substr(0, path_end));
  if (parts.path.empty()) parts.path = is_pattern ? "/*" : "/";
  return parts;
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view text) {
  // Greedy scan that backtracks only to the most recent '*': linear in practice, never recursive.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_pattern_matches(std::string_view pattern, std::string_view page_url) {
  const auto want = split(pattern, true);
  const auto have = split(page_url, false);
  if (!want || !have) return false;
  if (!glob_matches(want->scheme, have->scheme) || !glob_matches(want->host, have->host)) return false;
  // A pattern port equal to the scheme's default also covers an address that leaves it out.
  std::string want_port = want->port;
  if (want_port == default_port(have->scheme)) want_port.clear();
  if (!glob_matches(want_port, have->port)) return false;
  return glob_matches(want->path, have->path);
}

}  // namespace varlo::shell
