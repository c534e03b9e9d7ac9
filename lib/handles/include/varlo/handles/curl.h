#pragma once

// Owning handles for libcurl: an easy handle and a string list.

#include <curl/curl.h>

#include <memory>

namespace varlo::handles {

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;

struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;

}  // namespace varlo::handles
