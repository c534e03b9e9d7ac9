/*
 * Runs the release check. Each configured endpoint gets its placeholders filled in by
 * endpoint_address and is fetched through TextSink, which keeps at most 1 MiB; endpoints are tried
 * in order until one yields a readable manifest. The chosen release is compared with the running
 * version, its platform entry is picked, a readable signed version must match it, and the result
 * is an Update carrying copies of the updater's settings.
 */
#include <string>

#include "http_client.h"
#include "varlo/log.h"
#include "varlo/updater/manifest.h"
#include "varlo/updater/signature.h"
#include "varlo/updater/updater.h"

namespace varlo::updater {
namespace {

using detail::log_target;

constexpr std::size_t manifest_limit = std::size_t{1} << 20;

// Bytes 0x00-0x1F, 0x7F, 0x80 and above, and "+" become %XX; everything else stays.
std::string encode_version(const std::string& text) {
  // Example: "1.2.0+build.5" becomes "1.2.0%2Bbuild.5"; a byte 0xC3 becomes "%C3", each half of
  // the byte indexing this table.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '+') {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // never rescanned and the loop always ends.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Collects a whole (small) response body, up to `manifest_limit` bytes: a larger one is refused
// as soon as its Content-Length or its bytes show it, and the rest is never read.
class TextSink final : public detail::ResponseSink {
 public:
  bool on_head(const detail::ResponseHead& head) override {
    // Only a successful answer other than 204 has a body worth reading.
    if (head.status < 200 || head.status > 299 || head.status == 204) return false;
    if (head.content_length && *head.content_length > manifest_limit) {
      too_large_ = true;
      return false;
    }
    return true;
  }
  bool on_data(const char* data, std::size_t length) override {
    // body_ never exceeds manifest_limit, so the subtraction cannot wrap; a chunk that would pass
    // the limit is refused whole.
    if (length > manifest_limit - body_.size()) {
      too_large_ = true;
      return false;
    }
    body_.append(data, length);
    return true;
  }
  [[nodiscard]] const std::string& body() const { return body_; }
  [[nodiscard]] bool too_large() const { return too_large_; }

 private:
  std::string body_;
  bool too_large_ = false;
};

}  // namespace

Result<Url> Updater::endpoint_address(const Url& endpoint) const {
  const std::string version = encode_version(current_version_.to_string());
  const std::string target = target_.value_or(std::string(os_name));
  const std::string bundle_type(bundle_kind_name(bundle_kind_));
  std::string text = endpoint.href();
  // The endpoint's text may hold the placeholders percent-encoded or as written, and both forms
  // are replaced; the target defaults to the operating-system name, and the version is encoded
  // first.
  replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(text, "%7B%7Btarget%7D%7D", target);
  replace_all(text, "%7B%7Barch%7D%7D", arch_);
  replace_all(text, "%7B%7Bbundle_type%7D%7D", bundle_type);
  replace_all(text, "{{current_version}}", version);
  replace_all(text, "{{target}}", target);
  replace_all(text, "{{arch}}", arch_);
  replace_all(text, "{{bundle_type}}", bundle_type);
  auto url = Url::parse(text);
  if (!url) return fail(UpdaterError::bad_url(url.error().message));
  return std::move(*url);
}

Result<std::optional<Update>> Updater::check() const {
  HeaderMap headers = request_.headers;
  // Accept is added only when the configured headers have none, on a copy so the stored settings
  // stay unchanged.
  if (!headers.contains("Accept")) static_cast<void>(headers.append("Accept", "application/json"));

  // recorded keeps the error of the last endpoint that failed in a way worth reporting; a later
  // success clears it.
  std::optional<UpdaterError> recorded;
  std::optional<nlohmann::json> manifest_json;
  std::optional<RemoteRelease> release;

  for (const auto& endpoint : endpoints_) {
    auto address = endpoint_address(endpoint);
    if (!address) return fail(address.error());
    VARLO_DEBUG(log_target, "checking for updates " + detail::display_url(*address));

    TextSink sink;
    const auto outcome = detail::http_get(*address, headers, request_, sink);
    // A request that cannot even be set up ends the check at once instead of moving to the next
    // endpoint.
    if (outcome.setup_error) return fail(UpdaterError::http_client(*outcome.setup_error));
    if (!outcome.head) {
      VARLO_ERROR(log_target, "failed to check for updates: " + outcome.error);
      recorded = UpdaterError::http_client(outcome.error);
      continue;
    }
    const long status = outcome.head->status;
    // 204 means there is no update, and the remaining endpoints are not asked.
    if (status == 204) {
      VARLO_DEBUG(log_target, "update endpoint returned 204 No Content");
      return std::optional<Update>{};
    }
    // A failing status moves on without recording an error: if every endpoint answers this way the
    // check ends with no_release, but if any endpoint had a connection failure or an unreadable
    // release, the last such error is returned instead.
    if (status < 200 || status > 299) {
      VARLO_ERROR(log_target, "update endpoint did not respond with a successful status code");
      continue;
    }
    // Size, transfer and JSON failures end the check at once; only a manifest that is valid JSON
    // but not a release falls through to the next endpoint.
    if (sink.too_large()) {
      return fail(UpdaterError::http_client("error reading the response body from " + detail::display_url(*address) +
                                            ": the release manifest is larger than the limit of 1 MiB (" +
                                            std::to_string(manifest_limit) + " bytes)"));
    }
    if (!outcome.complete) return fail(UpdaterError::http_client(outcome.error));
    auto json = parse_json_text(sink.body());
    if (!json) return fail(UpdaterError::http_client("error decoding response body: " + json.error().message));
    VARLO_DEBUG(log_target, "update response: " + json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    auto parsed = RemoteRelease::from_json(*json);
    if (!parsed) {
      VARLO_ERROR(log_target, "failed to deserialize update response: " + parsed.error().message());
      recorded = parsed.error();
      continue;
    }
    VARLO_DEBUG(log_target, "parsed release response " + parsed->debug_string());
    manifest_json = std::move(*json);
    release = std::move(*parsed);
    recorded.reset();
    break;
  }

  if (recorded) return fail(*recorded);
  if (!release) return fail(UpdaterError::no_release());

  // A configured, non-empty comparator decides alone; otherwise is_newer compares the versions.
  const bool should_update =
      comparator_ && *comparator_ ? (*comparator_)(current_version_, *release) : is_newer(current_version_, *release);

  if (target_) {
    VARLO_DEBUG(log_target, "Searching for updater target '" + *target_ + "' in release data");
  } else {
    const std::string base = std::string(os_name) + "-" + arch_;
    VARLO_DEBUG(log_target, "Searching for updater target '" + base + "-" +
                                std::string(bundle_kind_name(bundle_kind_)) + "' in release data");
    VARLO_DEBUG(log_target, "Searching for updater target '" + base + "' in release data");
  }
  // The platform entry is looked up before should_update is consulted, so a release missing this
  // platform is an error even when it is not newer.
  auto choice = get_urls(*release, target_, os_name, arch_, bundle_kind_);
  if (!choice) return fail(choice.error());
  if (!should_update) return std::optional<Update>{};

  // A release signed for another version (an older archive offered as new, say) is refused here,
  // before anyone is asked. A signature that cannot be read is left to the download, which
  // verifies everything before it fetches a byte.
  if (auto comment = read_trusted_comment(choice->signature, config_.pubkey)) {
    if (auto same = check_signed_version(*comment, release->version.to_string()); !same) return fail(same.error());
  }

  // Every field is copied from the updater, except the manifest JSON, URL and signature, which are
  // moved from this check's locals.
  Update update{
      .current_version = current_version_.to_string(),
      .version = release->version.to_string(),
      .date = release->pub_date,
      .body = release->notes,
      .raw_json = std::move(*manifest_json),
      .target = target_.value_or(std::string(os_name)),
      .download_url = std::move(choice->url),
      .signature = std::move(choice->signature),
      .request = request_,
      .max_release_bytes = max_release_bytes_,
      .config = config_,
      .extract_path = extract_path_,
      .main_thread_runner = main_thread_runner_,
      .on_before_exit = on_before_exit_,
      .current_exe_args = current_exe_args_,
      .installer_arguments = installer_arguments_,
      .product_name = product_name_,
  };
  return std::optional<Update>(std::move(update));
}

}  // namespace varlo::updater
