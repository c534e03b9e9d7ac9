#include <string>

#include "http_client.h"
#include "varlo/updater/signature.h"
#include "varlo/updater/updater.h"

namespace varlo::updater {
namespace {

class ArchiveSink final : public detail::ResponseSink {
 public:
  ArchiveSink(const ChunkCallback& on_chunk, ArchiveBytes& buffer, std::stop_token stop)
      : on_chunk_(on_chunk), buffer_(buffer), stop_(std::move(stop)) {}

  bool on_head(const detail::ResponseHead& head) override {
    content_length_ = head.content_length;
    // A failed status ends the download; its body is of no use.
    return head.status >= 200 && head.status <= 299;
  }
  bool on_data(const char* data, std::size_t length) override {
    if (on_chunk_) on_chunk_(length, content_length_);
    if (!buffer_.append(data, length)) {
      out_of_memory_ = true;
      return false;
    }
    return true;
  }
  bool keep_going() override { return !stop_.stop_requested(); }
  [[nodiscard]] bool out_of_memory() const { return out_of_memory_; }

 private:
  const ChunkCallback& on_chunk_;
  ArchiveBytes& buffer_;
  std::stop_token stop_;
  std::optional<std::uint64_t> content_length_;
  bool out_of_memory_ = false;
};

std::string status_text(long status) {
  std::string code = std::to_string(status);
  while (code.size() < 3) code.insert(code.begin(), '0');
  const auto reason = detail::reason_phrase(status);
  return code + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

}  // namespace

namespace detail {

Result<ArchiveBytes> fetch_archive(const Url& url, const HeaderMap& configured_headers, const RequestSettings& settings,
                                   const ChunkCallback& on_chunk, const FinishCallback& on_finish,
                                   std::stop_token stop) {
  HeaderMap headers = configured_headers;
  if (!headers.contains("Accept")) static_cast<void>(headers.append("Accept", "application/octet-stream"));

  ArchiveBytes buffer;
  ArchiveSink sink(on_chunk, buffer, stop);
  const auto outcome = http_get(url, headers, settings, sink);
  if (stop.stop_requested()) return fail(UpdaterError::http_client("the download of " + url.href() + " was cancelled"));
  if (outcome.setup_error) return fail(UpdaterError::http_client(*outcome.setup_error));
  if (!outcome.head) return fail(UpdaterError::http_client(outcome.error));
  const long status = outcome.head->status;
  if (status < 200 || status > 299) {
    return fail(UpdaterError::transfer_failed("Download request failed with status: " + status_text(status)));
  }
  if (sink.out_of_memory()) {
    return fail(UpdaterError::http_client("error reading the response body from " + url.href() +
                                          ": the archive does not fit in memory"));
  }
  if (!outcome.complete) return fail(UpdaterError::http_client(outcome.error));

  if (on_finish) on_finish();
  return buffer;
}

}  // namespace detail

Result<ArchiveBytes> Update::download(const ChunkCallback& on_chunk, const FinishCallback& on_finish,
                                      std::stop_token stop) const {
  auto buffer = detail::fetch_archive(download_url, request.headers, request, on_chunk, on_finish, std::move(stop));
  if (!buffer) return buffer;
  // Only verified bytes leave; on failure the buffer is released here.
  auto verified = verify_signature(buffer->bytes(), signature, config.pubkey);
  if (!verified) return fail(verified.error());
  if (!*verified) return fail(UpdaterError::signature_invalid("The signature verification failed"));
  return buffer;
}

}  // namespace varlo::updater
