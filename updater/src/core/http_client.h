#pragma once

// The updater's one way of making an HTTP request: a fresh libcurl easy handle per request,
// configured the same way for the release check and the download.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "varlo/updater/http.h"
#include "varlo/updater/updater.h"
#include "varlo/url.h"

namespace varlo::updater::detail {

// The head of the final response (after redirects).
struct ResponseHead {
  long status = 0;
  // Content-Length when present, visible ASCII and an unsigned decimal (one leading "+" allowed).
  std::optional<std::uint64_t> content_length;
};

// Receives the final response. Returning false stops the transfer at once. An exception thrown
// here (out of memory, say) also stops it; it never crosses libcurl and becomes the outcome's error.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual bool on_head(const ResponseHead& head) = 0;
  virtual bool on_data(const char* data, std::size_t length) = 0;
  // Asked while the transfer runs, also when no data arrives; false stops it at once.
  virtual bool keep_going() { return true; }
};

struct TransferOutcome {
  // The client could not be made (proxy rejected, customisation failed...): nothing was sent.
  std::optional<std::string> setup_error;
  // The final response head, once it arrived; absent when no response came.
  std::optional<ResponseHead> head;
  // True when the transfer ended without a transport error (a sink's stop is not an error).
  bool complete = false;
  bool stopped_by_sink = false;
  // The client's message when the transfer failed.
  std::string error;
};

// Sends one GET request. `headers` are sent as given.
[[nodiscard]] TransferOutcome http_get(const Url& url, const HeaderMap& headers, const RequestSettings& settings,
                                       ResponseSink& sink);

// The transfer part of a download: the archive bytes, not yet verified. Adds
// "Accept: application/octet-stream" unless the headers hold an Accept header.
// `on_bytes` sees every byte kept, chunk by chunk, as it arrives. The body may hold at most `limit` bytes (`limit_from_signature`: the signed size, which the
// message then names); a larger one is refused as soon as its head or its bytes show it. A stop
// request ends the transfer at once and fails it.
[[nodiscard]] Result<ArchiveBytes> fetch_archive(const Url& url, const HeaderMap& headers,
                                                 const RequestSettings& settings, std::uint64_t limit,
                                                 bool limit_from_signature, const ChunkCallback& on_chunk,
                                                 const FinishCallback& on_finish,
                                                 const std::function<void(std::span<const std::uint8_t>)>& on_bytes = {},
                                                 std::stop_token stop = {});

// The address as messages show it: the WHATWG form without user name and password.
[[nodiscard]] std::string display_url(const Url& url);

// The Content-Length rule, applied to the header's raw value.
[[nodiscard]] std::optional<std::uint64_t> parse_content_length(std::string_view raw);

// The standard reason phrase of a status code; empty when it has none.
[[nodiscard]] std::string_view reason_phrase(long status);

inline constexpr std::string_view log_target = "varlo_updater";

}  // namespace varlo::updater::detail
