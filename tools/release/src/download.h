#pragma once

#include <optional>
#include <string>

#include "varlo/result.h"

namespace varlo::release {

struct DownloadOptions {
  // Extra certificate authorities to trust (for a test server); verification always stays on.
  std::optional<std::string> cacert;
};

// Fetches a URL over https (or http) into memory with certificate and host-name verification,
// following redirects; a status outside 200-299 is an error naming it.
[[nodiscard]] Result<std::string> download(const std::string& url, const DownloadOptions& options);

}  // namespace varlo::release
