#include <algorithm>
#include <string>

#include "http_client.h"
#include "varlo/updater/signature.h"
#include "varlo/updater/updater.h"

namespace varlo::updater {
namespace {

// Collects the archive, at most `limit` bytes of it.
class ArchiveSink final : public detail::ResponseSink {
 public:
  using BytesCallback = std::function<void(std::span<const std::uint8_t>)>;
  ArchiveSink(const ChunkCallback& on_chunk, const BytesCallback& on_bytes, ArchiveBytes& buffer, std::uint64_t limit,
              std::stop_token stop)
      : on_chunk_(on_chunk), on_bytes_(on_bytes), buffer_(buffer), limit_(limit), stop_(std::move(stop)) {}

  bool on_head(const detail::ResponseHead& head) override {
    content_length_ = head.content_length;
    // A failed status ends the download; its body is of no use.
    if (head.status < 200 || head.status > 299) return false;
    if (content_length_ && *content_length_ > limit_) {
      too_large_ = true;
      return false;
    }
    return true;
  }
  bool on_data(const char* data, std::size_t length) override {
    if (length > limit_ - buffer_.size()) {
      too_large_ = true;
      return false;
    }
    if (on_chunk_) on_chunk_(length, content_length_);
    if (!buffer_.append(data, length)) {
      out_of_memory_ = true;
      return false;
    }
    if (on_bytes_) on_bytes_({reinterpret_cast<const std::uint8_t*>(data), length});
    return true;
  }
  bool keep_going() override { return !stop_.stop_requested(); }
  [[nodiscard]] bool out_of_memory() const { return out_of_memory_; }
  [[nodiscard]] bool too_large() const { return too_large_; }

 private:
  const ChunkCallback& on_chunk_;
  const BytesCallback& on_bytes_;
  ArchiveBytes& buffer_;
  std::uint64_t limit_;
  std::stop_token stop_;
  std::optional<std::uint64_t> content_length_;
  bool out_of_memory_ = false;
  bool too_large_ = false;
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
                                   std::uint64_t limit, bool limit_from_signature, const ChunkCallback& on_chunk,
                                   const FinishCallback& on_finish,
                                   const std::function<void(std::span<const std::uint8_t>)>& on_bytes,
                                   std::stop_token stop) {
  HeaderMap headers = configured_headers;
  if (!headers.contains("Accept")) static_cast<void>(headers.append("Accept", "application/octet-stream"));

  ArchiveBytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
  ArchiveSink sink(on_chunk, on_bytes, buffer, limit, stop);
  const auto outcome = http_get(url, headers, settings, sink);
  if (stop.stop_requested()) return fail(UpdaterError::http_client("the download of " + display_url(url) + " was cancelled"));
  if (outcome.setup_error) return fail(UpdaterError::http_client(*outcome.setup_error));
  if (!outcome.head) return fail(UpdaterError::http_client(outcome.error));
  const long status = outcome.head->status;
  if (status < 200 || status > 299) {
    return fail(UpdaterError::transfer_failed("Download request failed with status: " + status_text(status)));
  }
  const std::string prefix = "error reading the response body from " + display_url(url) + ": ";
  if (sink.too_large()) {
    const std::string bound = std::to_string(limit) + " bytes";
    return fail(UpdaterError::http_client(
        prefix + (limit_from_signature ? "the archive is larger than the " + bound + " its signature states"
                                       : "the archive is larger than the limit of " + bound)));
  }
  if (sink.out_of_memory()) return fail(UpdaterError::http_client(prefix + "the archive does not fit in memory"));
  if (!outcome.complete) return fail(UpdaterError::http_client(outcome.error));

  if (on_finish) on_finish();
  return buffer;
}

}  // namespace detail

Result<ArchiveBytes> Update::download(const ChunkCallback& on_chunk, const FinishCallback& on_finish,
                                      std::stop_token stop) const {
  // The trusted comment is proved before anything is fetched: it says which version the archive
  // is and how large it may be.
  auto verifier = ReleaseVerifier::start(signature, config.pubkey);
  if (!verifier) return fail(verifier.error());
  const TrustedComment& comment = verifier->comment();
  if (auto same = check_signed_version(comment, version); !same) return fail(same.error());
  const std::uint64_t limit = comment.size.value_or(max_release_bytes);

  // A prehashed signature's hash is computed while the bytes arrive; after the last one only the
  // Ed25519 checks remain.
  auto buffer = detail::fetch_archive(download_url, request.headers, request, limit, comment.size.has_value(),
                                      on_chunk, on_finish,
                                      [&](std::span<const std::uint8_t> chunk) { verifier->update(chunk); }, std::move(stop));
  if (!buffer) return buffer;
  // Only verified bytes leave; on failure the buffer is released here.
  if (auto verified = verifier->finish(buffer->bytes()); !verified) return fail(verified.error());
  return buffer;
}

}  // namespace varlo::updater
