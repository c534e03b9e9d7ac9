#pragma once

// The updater's HTTP vocabulary: header maps, the client builder handed to the
// client-customisation hook, and the settings every request of the updater carries.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varlo/result.h"
#include "varlo/semver.h"
#include "varlo/url.h"

namespace varlo::updater {

// Header names compare case-insensitively; a name may carry several values, kept in insertion
// order. Every entry is checked on the way in (name an RFC 7230 token, value without CR, LF,
// NUL or other control bytes except tab), so a map can never smuggle a header into a request.
class HeaderMap {
 public:
  // Adds one more value for `name`.
  [[nodiscard]] varlo::Result<void> append(std::string_view name, std::string_view value);
  // Replaces every value of `name` with this one.
  [[nodiscard]] varlo::Result<void> insert(std::string_view name, std::string_view value);

  [[nodiscard]] bool contains(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> get_all(std::string_view name) const;
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  // (name as given, value) pairs in insertion order.
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

  [[nodiscard]] static bool is_valid_name(std::string_view name);
  [[nodiscard]] static bool is_valid_value(std::string_view value);

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// What the client-customisation hook receives: the HTTP client being made, already configured by
// the updater. It wraps one libcurl easy handle it does not own. A setter that libcurl rejects
// records the failure, and making the client then fails with HttpClient.
class ClientBuilder {
 public:
  explicit ClientBuilder(void* curl_easy_handle) : handle_(curl_easy_handle) {}

  // Trust exactly the certificates in this PEM file (instead of the system store).
  ClientBuilder& ca_file(const std::filesystem::path& pem);
  // Trust the certificates in this PEM text.
  ClientBuilder& ca_pem(std::string_view pem);
  ClientBuilder& timeout(std::chrono::milliseconds limit);
  ClientBuilder& connect_timeout(std::chrono::milliseconds limit);
  ClientBuilder& user_agent(std::string_view agent);
  ClientBuilder& proxy(std::string_view proxy_url);
  // Resolve host:port to this address, as curl's --resolve does ("example.org:443:127.0.0.1").
  ClientBuilder& resolve(std::string_view host_port_address);

  // The libcurl easy handle (a CURL*), for options this wrapper does not name. Certificate and
  // host-name verification must stay on.
  [[nodiscard]] void* native_handle() const { return handle_; }
  // The first failure of a setter, if any.
  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
  void record_error(std::string message);

 private:
  void* handle_;
  std::optional<std::string> error_;
  std::vector<std::shared_ptr<void>> keep_alive_;  // data libcurl points to while the request runs
};

// Takes the client builder configured so far and returns it (usually the same one).
using ClientCustomizer = std::function<ClientBuilder&(ClientBuilder&)>;

// A transfer that moves fewer than `bytes_per_second` on average over `period` is ended.
struct LowSpeedLimit {
  long bytes_per_second = 0;
  std::chrono::seconds period{0};
};

// Everything an HTTP request of the updater depends on besides its address.
struct RequestSettings {
  HeaderMap headers;
  std::optional<std::chrono::milliseconds> timeout;          // the whole request
  std::optional<std::chrono::milliseconds> connect_timeout;  // connection and TLS handshake
  std::optional<LowSpeedLimit> low_speed;                    // a stalled or dripping transfer
  std::optional<Url> proxy;
  bool proxy_disabled = false;
  std::shared_ptr<const ClientCustomizer> client_customizer;  // applied last, shared between copies
  std::string user_agent = "varlo-updater";  // the builder names the running version
};

// The token the updater's requests carry as their user agent: "varlo-updater/<version>", with the
// version of the running application.
[[nodiscard]] std::string updater_user_agent(const SemVer& version);

}  // namespace varlo::updater
