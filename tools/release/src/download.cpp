/*
 * Fetches a URL into memory with libcurl's easy interface. download configures one handle with
 * verified TLS, limited redirects and timeouts, and points both the body callback on_data and the
 * progress callback on_progress at a Transfer, which holds the growing body and a pointer to the
 * Progress display living in download's frame. The body is returned only for a 2xx status.
 */
#include "download.h"

#include <curl/curl.h>

#include <memory>

#include "progress.h"

namespace varlo::release {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Transfer {
  std::string body;
  Progress* progress;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.append(data, size * count);
  t->progress->advance(size * count);
  // Returning size * count tells libcurl every byte was taken; any other value would abort the
  // transfer.
  return size * count;
}

int on_progress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A total of 0 means the length is not yet known, so the display keeps its previous total.
  if (total > 0) t->progress->set_total(static_cast<std::uint64_t>(total));
  return 0;
}

}  // namespace

Result<std::string> download(const std::string& url, const DownloadOptions& options) {
  // The function-local static runs curl_global_init once, on the first call; a failure is
  // remembered and every later call fails too.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return fail("cannot start the HTTP client");
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("cannot start the HTTP client");
  Progress progress("downloading " + url, std::nullopt);
  Transfer transfer{{}, &progress};
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only https and http are allowed, both for the first request and for the redirects followed
  // below.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled server ends the transfer instead of hanging the tool.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "varlo-release");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // libcurl calls the progress callback only while NOPROGRESS is off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (options.cacert) curl_easy_setopt(c, CURLOPT_CAINFO, options.cacert->c_str());
  const CURLcode code = curl_easy_perform(c);
  progress.done();
  if (code != CURLE_OK) {
    // curl's error buffer holds the more specific text when it was filled; otherwise the generic
    // description of the code is used.
    return fail("cannot download " + url + ": " + (error[0] ? std::string(error) : curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return fail("cannot download " + url + ": the server answered with status " +
                                                std::to_string(status));
  return std::move(transfer.body);
}

}  // namespace varlo::release
