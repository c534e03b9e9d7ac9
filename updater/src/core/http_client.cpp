#include "http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "varlo/handles/curl.h"
#include "varlo/log.h"

namespace varlo::updater {

std::string updater_user_agent(const SemVer& version) { return "varlo-updater/" + version.to_string(); }

namespace detail {
namespace {

using CurlHandle = handles::CurlPtr;
using HeaderList = handles::CurlSlistPtr;

bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Per-transfer state the libcurl callbacks share.
struct TransferState {
  CURL* handle = nullptr;
  ResponseSink* sink = nullptr;
  bool follows_redirects = true;
  // The header block being received (each redirect hop and interim response has its own).
  bool block_has_location = false;
  std::optional<std::string> block_content_length;
  std::optional<ResponseHead> head;
  bool stopped_by_sink = false;
  // Set when a callback failed (out of memory...): the transfer was ended for this reason.
  std::optional<std::string> callback_failure;
};

size_t take_header(TransferState* state, char* buffer, size_t length);

// Runs a callback body; an exception ends the transfer instead of unwinding through libcurl.
template <class Body>
size_t guarded(TransferState* state, size_t fail_value, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    state->callback_failure = "out of memory";
  } catch (const std::exception& e) {
    state->callback_failure = e.what();
  } catch (...) {
    state->callback_failure = "unexpected failure while receiving the response";
  }
  return fail_value;
}

size_t on_header(char* buffer, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  return guarded(state, 0, [&]() -> size_t { return take_header(state, buffer, size * count); });
}

size_t take_header(TransferState* state, char* buffer, size_t length) {
  std::string_view line(buffer, length);
  if (line.starts_with("HTTP/")) {
    state->block_has_location = false;
    state->block_content_length.reset();
    return length;
  }
  if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(state->handle, CURLINFO_RESPONSE_CODE, &status);
    const bool interim = status < 200;
    const bool redirect_followed =
        state->follows_redirects && status >= 300 && status < 400 && state->block_has_location;
    if (interim || redirect_followed || state->head) return length;
    ResponseHead head;
    head.status = status;
    if (state->block_content_length) head.content_length = parse_content_length(*state->block_content_length);
    state->head = head;
    if (!state->sink->on_head(head)) {
      state->stopped_by_sink = true;
      return 0;
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  const auto name = trim(line.substr(0, colon));
  // An empty Location is no redirect: libcurl ignores it, and so the response is the final one.
  if (iequals(name, "location") && !trim(line.substr(colon + 1)).empty()) state->block_has_location = true;
  if (iequals(name, "content-length") && !state->block_content_length) {
    // Only the leading/trailing whitespace of the field value is not part of it.
    state->block_content_length = std::string(trim(line.substr(colon + 1)));
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  const size_t length = size * count;
  if (!state->head || length == 0) return length;
  return guarded(state, CURL_WRITEFUNC_ERROR, [&]() -> size_t {
    if (!state->sink->on_data(data, length)) {
      state->stopped_by_sink = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  });
}

int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<TransferState*>(user);
  if (state->sink->keep_going()) return 0;
  state->stopped_by_sink = true;
  return 1;  // aborts the transfer
}

std::string header_line(const std::string& name, const std::string& value) {
  // libcurl drops "Name:" with an empty value; "Name;" is its way to send one.
  if (value.empty()) return name + ";";
  return name + ": " + value;
}

// libcurl reads the upper-case HTTP_PROXY for no request (a CGI safety rule); our proxy
// discovery includes it for plain-http requests, so supply it, unless this runs as a CGI
// program (REQUEST_METHOD set), where a client's header could have set it.
std::optional<std::string> upper_case_http_proxy(const Url& url) {
  if (url.scheme() != "http") return std::nullopt;
  if (std::getenv("http_proxy") != nullptr || std::getenv("REQUEST_METHOD") != nullptr) return std::nullopt;
  const char* upper = std::getenv("HTTP_PROXY");
  if (upper == nullptr || *upper == '\0') return std::nullopt;
  return std::string(upper);
}

bool is_supported_proxy_scheme(std::string_view scheme) {
  for (std::string_view known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (scheme == known) return true;
  }
  return false;
}

}  // namespace

std::string display_url(const Url& url) {
  const std::string& href = url.href();
  if (url.username().empty() && url.password().empty()) return href;
  // "scheme://user:pass@host...": the user information ends at the first "@", which the
  // serialisation percent-encodes inside the user name and password.
  const std::size_t start = url.scheme().size() + 3;
  const std::size_t at = href.find('@', start);
  if (at == std::string::npos) return href;
  return href.substr(0, start) + href.substr(at + 1);
}

std::optional<std::uint64_t> parse_content_length(std::string_view raw) {
  for (char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) return std::nullopt;
  }
  std::string_view digits = raw;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

TransferOutcome http_get(const Url& url, const HeaderMap& headers, const RequestSettings& settings,
                         ResponseSink& sink) {
  TransferOutcome outcome;
  if (!global_init()) {
    outcome.setup_error = "the HTTP client could not be initialised";
    return outcome;
  }
  CurlHandle handle(curl_easy_init());
  if (!handle) {
    outcome.setup_error = "the HTTP client could not be created";
    return outcome;
  }
  CURL* h = handle.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  TransferState state;
  state.handle = h;
  state.sink = &sink;

  HeaderList list;
  for (const auto& [name, value] : headers.entries()) {
    curl_slist* next = curl_slist_append(list.get(), header_line(name, value).c_str());
    if (next == nullptr) {
      outcome.setup_error = "out of memory while building the request headers";
      return outcome;
    }
    static_cast<void>(list.release());
    list.reset(next);
  }

  // A redirect may not leave https for plain http; only these two protocols exist for us.
  const bool secure = url.scheme() == "https";
  std::string failure;
  auto set = [&](CURLoption option, auto value) {
    const CURLcode code = curl_easy_setopt(h, option, value);
    if (code != CURLE_OK && failure.empty()) failure = curl_easy_strerror(code);
  };
  set(CURLOPT_URL, url.href().c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  set(CURLOPT_USERAGENT, settings.user_agent.c_str());
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTPHEADER, list.get());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &state);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &state);
  set(CURLOPT_XFERINFOFUNCTION, &on_transfer_info);
  set(CURLOPT_XFERINFODATA, &state);
  set(CURLOPT_NOPROGRESS, 0L);
  if (settings.timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout->count()));
  if (settings.connect_timeout) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout->count()));
  if (settings.low_speed) {
    set(CURLOPT_LOW_SPEED_LIMIT, settings.low_speed->bytes_per_second);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.low_speed->period.count()));
  }

  std::string proxy_text;
  if (settings.proxy_disabled) {
    VARLO_DEBUG(log_target, "disabling proxy");
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  } else if (settings.proxy) {
    if (!is_supported_proxy_scheme(settings.proxy->scheme())) {
      outcome.setup_error = "the proxy " + display_url(*settings.proxy) + " uses an unsupported scheme";
      return outcome;
    }
    proxy_text = settings.proxy->href();
    VARLO_DEBUG(log_target, "using proxy " + display_url(*settings.proxy));
    set(CURLOPT_PROXY, proxy_text.c_str());
    set(CURLOPT_NOPROXY, "");  // all requests go through it, whatever NO_PROXY says
  } else if (auto upper = upper_case_http_proxy(url)) {
    proxy_text = *upper;
    set(CURLOPT_PROXY, proxy_text.c_str());  // NO_PROXY still applies to an explicit proxy
  }
  if (!failure.empty()) {
    outcome.setup_error = "the HTTP client could not be configured: " + failure;
    return outcome;
  }

  ClientBuilder builder(h);
  if (settings.client_customizer && *settings.client_customizer) {
    const ClientBuilder& result = (*settings.client_customizer)(builder);
    if (result.error()) {
      outcome.setup_error = "the HTTP client could not be built: " + *result.error();
      return outcome;
    }
  }
  if (builder.error()) {
    outcome.setup_error = "the HTTP client could not be built: " + *builder.error();
    return outcome;
  }

  const CURLcode code = curl_easy_perform(h);
  outcome.head = state.head;
  outcome.stopped_by_sink = state.stopped_by_sink;
  outcome.complete = code == CURLE_OK && !state.callback_failure;
  std::string detail;
  if (state.callback_failure) {
    detail = *state.callback_failure;
  } else if (code != CURLE_OK && !state.stopped_by_sink) {
    detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  } else if (code == CURLE_OK && !state.head) {
    detail = "the server sent no final response";
  }
  if (!detail.empty()) {
    outcome.error = (state.head ? "error reading the response body from " : "error sending request for url (") +
                    display_url(url) + (state.head ? "" : ")") + ": " + detail;
  }
  return outcome;
}

}  // namespace detail

// ---- ClientBuilder -------------------------------------------------------------------------

namespace {
template <class T>
ClientBuilder& apply(ClientBuilder& builder, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(static_cast<CURL*>(builder.native_handle()), option, value);
  if (code != CURLE_OK) builder.record_error(curl_easy_strerror(code));
  return builder;
}
}  // namespace

void ClientBuilder::record_error(std::string message) {
  if (!error_) error_ = std::move(message);
}

// The same trust applies to an https proxy, which libcurl verifies separately.
ClientBuilder& ClientBuilder::ca_file(const std::filesystem::path& pem) {
  apply(*this, CURLOPT_CAINFO, pem.c_str());
  return apply(*this, CURLOPT_PROXY_CAINFO, pem.c_str());
}

ClientBuilder& ClientBuilder::ca_pem(std::string_view pem) {
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  apply(*this, CURLOPT_CAINFO_BLOB, &blob);
  return apply(*this, CURLOPT_PROXY_CAINFO_BLOB, &blob);
}

ClientBuilder& ClientBuilder::timeout(std::chrono::milliseconds limit) {
  return apply(*this, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
}

ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds limit) {
  return apply(*this, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
}

ClientBuilder& ClientBuilder::user_agent(std::string_view agent) {
  return apply(*this, CURLOPT_USERAGENT, std::string(agent).c_str());
}

ClientBuilder& ClientBuilder::proxy(std::string_view proxy_url) {
  return apply(*this, CURLOPT_PROXY, std::string(proxy_url).c_str());
}

ClientBuilder& ClientBuilder::resolve(std::string_view host_port_address) {
  curl_slist* list = curl_slist_append(nullptr, std::string(host_port_address).c_str());
  if (list == nullptr) {
    record_error("out of memory");
    return *this;
  }
  // libcurl keeps the list pointer: the builder, which lives until the request ends, owns it.
  keep_alive_.emplace_back(list, handles::CurlSlistFree{});
  return apply(*this, CURLOPT_RESOLVE, list);
}

}  // namespace varlo::updater
