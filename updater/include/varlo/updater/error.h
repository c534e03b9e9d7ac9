#pragma once

#include <string>
#include <system_error>
#include <vector>

#include "varlo/result.h"

namespace varlo::updater {

// The closed set of the updater's failures (the order of the kinds is fixed).
enum class ErrorKind {
  NoEndpoints,
  IoFailure,
  ManifestJson,
  NoRelease,
  NoExtractPath,
  BadUrl,
  HttpClient,
  PlatformMissing,
  PlatformsMissing,
  TransferFailed,
  SignatureInvalid,
  SignatureBase64,
  SignatureText,
  HttpRequest,
  InsecureEndpoint,
};

// The name of the tool that makes release signatures, quoted in the SignatureText message.
inline constexpr const char* release_tool_name = "varlo-release";

// The updater's single error type. Wrapping kinds carry the lower layer's message and show
// it unchanged; IoFailure also keeps the std::error_code.
class UpdaterError {
 public:
  static UpdaterError no_endpoints();
  static UpdaterError io_failure(IoError error);
  static UpdaterError io_failure(std::error_code code);
  static UpdaterError manifest_json(std::string message);
  static UpdaterError no_release();
  static UpdaterError no_extract_path();
  static UpdaterError bad_url(std::string message);
  static UpdaterError http_client(std::string message);
  static UpdaterError platform_missing(std::string key);
  static UpdaterError platforms_missing(std::vector<std::string> keys);
  static UpdaterError transfer_failed(std::string text);
  static UpdaterError signature_invalid(std::string message);
  static UpdaterError signature_base64(std::string message);
  static UpdaterError signature_text(std::string input);
  static UpdaterError http_request(std::string message);
  static UpdaterError insecure_endpoint();

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  // The display message, word for word as the user sees it.
  [[nodiscard]] std::string message() const;
  // IoFailure only: the operating system's error code (empty otherwise).
  [[nodiscard]] const std::error_code& io_code() const { return code_; }
  // The carried text: a wrapped message, a platform key or the undecodable input.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] const std::vector<std::string>& platforms() const { return platforms_; }

 private:
  explicit UpdaterError(ErrorKind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  ErrorKind kind_;
  std::string detail_;
  std::error_code code_;
  std::vector<std::string> platforms_;
};

template <class T>
using Result = varlo::Result<T, UpdaterError>;

inline tl::unexpected<UpdaterError> fail(UpdaterError error) {
  return tl::unexpected<UpdaterError>(std::move(error));
}

}  // namespace varlo::updater
