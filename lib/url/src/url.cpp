/*
 * Parses an absolute URL string into a Url together with its serialised href. Url::parse
 * preprocesses the input, then UrlParser::run calls step once per byte and once more at the end.
 * Each step acts on state_ and on buffer_, which collects a scheme, credentials, host, port, path
 * segment or query until a delimiter hands it on. Path segments gather in path_ and are joined
 * into url_.path_ only after the last step; an opaque path is written straight into url_.path_
 * instead. serialize then builds href from the finished fields.
 */
#include "varlo/url.h"

#include <string>
#include <vector>

#include "host.h"
#include "percent_encode.h"

namespace varlo {

using url_detail::ascii_lower;
using url_detail::EncodeSet;
using url_detail::is_ascii_alpha;
using url_detail::is_ascii_digit;
using url_detail::percent_encode_append;

namespace {

// This value is below every byte c() can return, since bytes are read as unsigned char (0–255).
constexpr int kEof = -1;

// A parsed port equal to one of these is dropped. file and non-special schemes have no default, so
// their ports are always kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The match ignores case, so "%2E" also counts as a single dot.
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// Leading/trailing C0 control or space is trimmed, every tab and newline removed, and ill-formed
// UTF-8 replaced, as turning input into code points does.
std::string preprocess(std::string_view input) {
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return url_detail::to_valid_utf8(out);
}

}  // namespace

// The basic URL parser of the URL Standard, for absolute URLs (no base, no state override).
class UrlParser {
 public:
  // Url::parse passes the input here already preprocessed.
  explicit UrlParser(std::string input) : input_(std::move(input)) {}

  Result<Url> run();

 private:
  enum class State {
    SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority,
    Authority, Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  [[nodiscard]] int c() const { return p_ < input_.size() ? static_cast<unsigned char>(input_[p_]) : kEof; }
  // Returns the text after the current byte, which is empty at or past the last byte.
  [[nodiscard]] std::string_view remaining() const {
    return p_ + 1 <= input_.size() ? std::string_view(input_).substr(p_ + 1) : std::string_view();
  }
  // True when c is '/', or '\' in a special URL: both end a path segment there.
  [[nodiscard]] bool is_slash(int ch) const { return ch == '/' || (url_.special_ && ch == '\\'); }

  void shorten_path();
  Result<void> step();
  void finish_query();
  [[nodiscard]] std::string serialize() const;

  std::string input_;
  std::size_t p_ = 0;
  State state_ = State::SchemeStart;
  // Collects the current component across steps; each state that hands the component on clears it.
  std::string buffer_;
  // Set by the first '@'. Any later '@' in the authority is folded into the credentials as %40.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  // Once a ':' has split the username from the password, every later credential byte goes to the
  // password, including the text of later '@' chunks.
  bool password_token_seen_ = false;
  // Set for a non-special scheme not followed by '/'. When set, run skips joining path_ and
  // serialize skips the "/." prefix.
  bool opaque_path_ = false;
  std::vector<std::string> path_;
  Url url_;
};

void UrlParser::shorten_path() {
  if (url_.scheme_ == "file" && path_.size() == 1 && is_normalized_windows_drive_letter(path_[0])) return;
  if (!path_.empty()) path_.pop_back();
}

Result<Url> UrlParser::run() {
  while (true) {
    if (auto r = step(); !r) return tl::unexpected(r.error());
    // At EOF, p_ equals input_.size(). If a step rewound p_, the loop keeps going so that the new
    // state sees the byte again.
    if (p_ >= input_.size()) break;  // the step for EOF has run
    ++p_;
  }
  if (!opaque_path_) {
    // Each segment gets a leading '/', so segments a and c give /a/c. An empty path_ leaves the
    // path empty.
    for (const auto& segment : path_) url_.path_ += "/" + segment;
  }
  url_.href_ = serialize();
  return std::move(url_);
}

void UrlParser::finish_query() {
  std::string& query = *url_.query_;
  // The query is encoded only once it is complete. Special schemes use the set that also encodes
  // the ' character.
  percent_encode_append(query, buffer_, url_.special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
  buffer_.clear();
}

// One step of the state machine for the code point at p_ (EOF when p_ is past the end). A step
// that reprocesses its code point in another state decrements p_, as the Standard's pointer does;
// the unsigned wrap-around from 0 is undone by the increment in run().
Result<void> UrlParser::step() {
  const int ch = c();
  switch (state_) {
    case State::SchemeStart:
      if (ch != kEof && is_ascii_alpha(static_cast<char>(ch))) {
        buffer_ += ascii_lower(static_cast<char>(ch));
        state_ = State::Scheme;
        return {};
      }
      return fail("relative URL without a base");

    case State::Scheme:
      if (ch != kEof && (is_ascii_alpha(static_cast<char>(ch)) || is_ascii_digit(static_cast<char>(ch)) ||
                         ch == '+' || ch == '-' || ch == '.')) {
        buffer_ += ascii_lower(static_cast<char>(ch));
        return {};
      }
      if (ch == ':') {
        url_.scheme_ = std::move(buffer_);
        buffer_.clear();
        url_.special_ = is_special_scheme(url_.scheme_);
        if (url_.scheme_ == "file") {
          state_ = State::File;
        } else if (url_.special_) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (remaining().starts_with('/')) {
          state_ = State::PathOrAuthority;
          ++p_;
        } else {
          // For mailto:a@b, everything up to '?' or '#' becomes the path. Only controls, DEL and
          // bytes of 0x80 and above are encoded.
          opaque_path_ = true;
          state_ = State::OpaquePath;
        }
        return {};
      }
      return fail("relative URL without a base");

    case State::SpecialAuthoritySlashes:
      state_ = State::SpecialAuthorityIgnoreSlashes;
      // Two slashes are consumed here. Otherwise the byte is reprocessed and IgnoreSlashes skips
      // any number of / or \, so http:/h and http:h both reach Authority.
      if (ch == '/' && remaining().starts_with('/')) {
        ++p_;
      } else {
        --p_;
      }
      return {};

    case State::SpecialAuthorityIgnoreSlashes:
      if (ch != '/' && ch != '\\') {
        state_ = State::Authority;
        --p_;
      }
      return {};

    case State::PathOrAuthority:
      if (ch == '/') {
        state_ = State::Authority;
      } else {
        state_ = State::Path;
        --p_;
      }
      return {};

    case State::Authority:
      if (ch == '@') {
        // Credentials are built one '@' chunk at a time. For user:pa:ss@host the first ':' splits
        // the parts and the second is encoded, giving username user and password pa%3Ass.
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (const char b : buffer_) {
          if (b == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          percent_encode_append(password_token_seen_ ? url_.password_ : url_.username_, std::string_view(&b, 1),
                                EncodeSet::Userinfo);
        }
        buffer_.clear();
        return {};
      }
      if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || is_slash(ch)) {
        if (at_sign_seen_ && buffer_.empty()) return fail("missing host after credentials");
        // Rewinds p_ to just before the first byte after the last '@', or the start of the
        // authority. run's increment then lands on that byte, so Host reads the host and port
        // again from there.
        p_ -= buffer_.size() + 1;
        buffer_.clear();
        state_ = State::Host;
        return {};
      }
      buffer_ += static_cast<char>(ch);
      return {};

    case State::Host:
      // Brackets keep the colons of an IPv6 literal from being taken as the port separator.
      if (ch == ':' && !inside_brackets_) {
        if (buffer_.empty()) return fail("missing host");
        auto host = url_detail::parse_host(buffer_, !url_.special_);
        if (!host) return tl::unexpected(host.error());
        url_.host_ = std::move(*host);
        buffer_.clear();
        state_ = State::Port;
        return {};
      }
      if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || is_slash(ch)) {
        --p_;
        // Only special schemes reject an empty host here; for other schemes an empty buffer still
        // goes to parse_host.
        if (url_.special_ && buffer_.empty()) return fail("missing host");
        auto host = url_detail::parse_host(buffer_, !url_.special_);
        if (!host) return tl::unexpected(host.error());
        url_.host_ = std::move(*host);
        buffer_.clear();
        state_ = State::PathStart;
        return {};
      }
      if (ch == '[') inside_brackets_ = true;
      if (ch == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(ch);
      return {};

    case State::Port:
      if (ch != kEof && is_ascii_digit(static_cast<char>(ch))) {
        buffer_ += static_cast<char>(ch);
        return {};
      }
      if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || is_slash(ch)) {
        if (!buffer_.empty()) {
          std::uint32_t port = 0;
          for (const char d : buffer_) {
            // The check runs after each digit, so 99999 fails at its fifth digit and a long digit
            // run cannot overflow the uint32.
            port = port * 10 + static_cast<std::uint32_t>(d - '0');
            if (port > 65535) return fail("invalid port number");
          }
          if (default_port(url_.scheme_) == port) {
            url_.port_.reset();
          } else {
            url_.port_ = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
        }
        state_ = State::PathStart;
        --p_;
        return {};
      }
      // Any other byte after the host's ':' fails, as in h:8a.
      return fail("invalid port number");

    case State::File:
      // Every file URL gets a host, empty until FileHost finds one, so serialize always writes
      // "//" for it.
      url_.host_ = std::string();
      if (ch == '/' || ch == '\\') {
        state_ = State::FileSlash;
      } else {
        state_ = State::Path;
        --p_;
      }
      return {};

    case State::FileSlash:
      if (ch == '/' || ch == '\\') {
        state_ = State::FileHost;
      } else {
        state_ = State::Path;
        --p_;
      }
      return {};

    case State::FileHost:
      if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
        --p_;
        if (is_windows_drive_letter(buffer_)) {
          // The drive letter quirk: the buffer is kept and becomes the first path segment.
          state_ = State::Path;
        } else if (buffer_.empty()) {
          url_.host_ = std::string();
          state_ = State::PathStart;
        } else {
          auto host = url_detail::parse_host(buffer_, false);
          if (!host) return tl::unexpected(host.error());
          if (*host == "localhost") host->clear();
          url_.host_ = std::move(*host);
          buffer_.clear();
          state_ = State::PathStart;
        }
        return {};
      }
      buffer_ += static_cast<char>(ch);
      return {};

    case State::PathStart:
      if (url_.special_) {
        state_ = State::Path;
        if (ch != '/' && ch != '\\') --p_;
      } else if (ch == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
      } else if (ch == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      } else if (ch != kEof) {
        state_ = State::Path;
        if (ch != '/') --p_;
      }
      return {};

    case State::Path:
      if (ch == kEof || is_slash(ch) || ch == '?' || ch == '#') {
        if (is_double_dot_segment(buffer_)) {
          shorten_path();
          if (!is_slash(ch)) path_.emplace_back();
        } else if (is_single_dot_segment(buffer_) && !is_slash(ch)) {
          path_.emplace_back();
        } else if (!is_single_dot_segment(buffer_)) {
          // Normalises a leading drive letter such as C| to C:.
          if (url_.scheme_ == "file" && path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
          path_.push_back(std::move(buffer_));
        }
        buffer_.clear();
        if (ch == '?') {
          url_.query_ = std::string();
          state_ = State::Query;
        } else if (ch == '#') {
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        }
        return {};
      }
      // '%' is not in the path set, so a "%2e" typed in the input reaches the dot-segment checks
      // unchanged.
      percent_encode_append(buffer_, std::string_view(&input_[p_], 1), EncodeSet::Path);
      return {};

    case State::OpaquePath:
      if (ch == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
      } else if (ch == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      } else if (ch != kEof) {
        percent_encode_append(url_.path_, std::string_view(&input_[p_], 1), EncodeSet::C0Control);
      }
      return {};

    case State::Query:
      if (ch == kEof || ch == '#') {
        finish_query();
        if (ch == '#') {
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        }
      } else {
        // Raw bytes wait in buffer_ until finish_query runs at '#' or EOF.
        buffer_ += static_cast<char>(ch);
      }
      return {};

    case State::Fragment:
      if (ch != kEof) percent_encode_append(*url_.fragment_, std::string_view(&input_[p_], 1), EncodeSet::Fragment);
      return {};
  }
  return {};
}

std::string UrlParser::serialize() const {
  std::string out = url_.scheme_ + ":";
  if (url_.host_) {
    out += "//";
    if (!url_.username_.empty() || !url_.password_.empty()) {
      out += url_.username_;
      if (!url_.password_.empty()) out += ":" + url_.password_;
      out += "@";
    }
    out += *url_.host_;
    if (url_.port_) out += ":" + std::to_string(*url_.port_);
  }
  // Without this, a path starting with an empty segment would read back as a host.
  if (!url_.host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
  out += url_.path_;
  if (url_.query_) out += "?" + *url_.query_;
  if (url_.fragment_) out += "#" + *url_.fragment_;
  return out;
}

// Preprocessing runs before the parser sees the string, so tabs and newlines never reach step.
Result<Url> Url::parse(std::string_view input) { return UrlParser(preprocess(input)).run(); }

}  // namespace varlo
