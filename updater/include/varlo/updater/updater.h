#pragma once

// The updater: its builder, the built Updater with the release check, and an offered Update
// with its download and installation.
//
// These operations run synchronously on the calling thread: the update task's worker thread
// blocks while it waits for the network instead of suspending.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "varlo/rfc3339.h"
#include "varlo/semver.h"
#include "varlo/updater/app_handle.h"
#include "varlo/updater/config.h"
#include "varlo/updater/error.h"
#include "varlo/updater/http.h"
#include "varlo/updater/main_thread.h"
#include "varlo/updater/platform.h"
#include "varlo/url.h"

namespace varlo::updater {

using BeforeExitHook = std::function<void()>;
// Progress: the length of the chunk that just arrived and the total length, when known.
using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
using FinishCallback = std::function<void()>;

// The largest archive a download accepts when the release signature does not state its size.
inline constexpr std::uint64_t default_max_release_bytes = std::uint64_t{2} << 30;

// The downloaded archive: one contiguous buffer that grows in place while the body arrives
// (large sizes live in their own mapping that is remapped rather than copied).
class ArchiveBytes {
 public:
  ArchiveBytes() = default;
  // A buffer whose capacity never grows past `capacity_limit` bytes.
  explicit ArchiveBytes(std::size_t capacity_limit) : limit_(capacity_limit) {}
  ArchiveBytes(ArchiveBytes&& other) noexcept;
  ArchiveBytes& operator=(ArchiveBytes&& other) noexcept;
  ArchiveBytes(const ArchiveBytes&) = delete;
  ArchiveBytes& operator=(const ArchiveBytes&) = delete;
  ~ArchiveBytes();

  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

  // Appends; false when memory runs out or the capacity limit would be passed (the contents so
  // far stay intact).
  [[nodiscard]] bool append(const void* data, std::size_t length);
  void clear();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t limit_ = SIZE_MAX;
};

// An offered release with everything its download and installation need. A plain value: the
// hooks and the main-thread runner are shared, everything else is its own copy.
struct Update {
  std::string current_version;  // the running version, SemVer text
  std::string version;          // the release's version, SemVer text (no leading "v")
  std::optional<rfc3339::DateTime> date;
  std::optional<std::string> body;
  nlohmann::json raw_json;
  std::string target;  // the target override, else the platform name
  Url download_url;
  std::string signature;

  RequestSettings request;  // headers, timeouts, proxy, proxy_disabled, client-customisation hook
  // The archive's size limit when the signature's trusted comment states no size.
  std::uint64_t max_release_bytes = default_max_release_bytes;
  UpdaterConfig config;
  std::filesystem::path extract_path;
  MainThreadRunner main_thread_runner;
  std::shared_ptr<const BeforeExitHook> on_before_exit;
  std::vector<std::string> current_exe_args;
  std::vector<std::string> installer_arguments;
  std::string product_name;

  // Fetches the archive into memory, then verifies its signature against the configured
  // public key. Only verified bytes are returned; nothing is written to disk. Before any request
  // the signature's trusted comment is verified: a signed version must be `version`, and a signed
  // size (else max_release_bytes) bounds the archive. A stop request
  // ends the transfer at once (within a second even when no data arrives) and fails the download.
  [[nodiscard]] Result<ArchiveBytes> download(const ChunkCallback& on_chunk = {},
                                              const FinishCallback& on_finish = {}, std::stop_token stop = {}) const;
  // Replaces the bundle at extract_path with the archive's contents.
  [[nodiscard]] Result<void> install_inner(std::span<const std::uint8_t> archive) const;
};

class Updater {
 public:
  // The release check: asks the endpoints in order; nullopt when there is no newer release.
  [[nodiscard]] Result<std::optional<Update>> check() const;
  // The address the check asks for this endpoint: the placeholders replaced; BadUrl when the
  // result does not parse.
  [[nodiscard]] Result<Url> endpoint_address(const Url& endpoint) const;

  [[nodiscard]] const std::vector<Url>& endpoints() const { return endpoints_; }
  [[nodiscard]] const SemVer& current_version() const { return current_version_; }
  [[nodiscard]] const std::string& product_name() const { return product_name_; }
  [[nodiscard]] const UpdaterConfig& config() const { return config_; }
  [[nodiscard]] const RequestSettings& request_settings() const { return request_; }
  [[nodiscard]] const HeaderMap& headers() const { return request_.headers; }
  [[nodiscard]] const std::optional<std::chrono::milliseconds>& timeout() const { return request_.timeout; }
  [[nodiscard]] std::uint64_t max_release_bytes() const { return max_release_bytes_; }
  [[nodiscard]] const std::optional<Url>& proxy() const { return request_.proxy; }
  [[nodiscard]] bool proxy_disabled() const { return request_.proxy_disabled; }
  [[nodiscard]] const std::optional<std::string>& target() const { return target_; }
  [[nodiscard]] const std::string& arch() const { return arch_; }
  [[nodiscard]] BundleKind bundle_kind() const { return bundle_kind_; }
  [[nodiscard]] const std::filesystem::path& extract_path() const { return extract_path_; }
  [[nodiscard]] const std::vector<std::string>& current_exe_args() const { return current_exe_args_; }
  [[nodiscard]] const std::vector<std::string>& installer_arguments() const { return installer_arguments_; }
  [[nodiscard]] const std::shared_ptr<const VersionComparator>& version_comparator() const { return comparator_; }
  [[nodiscard]] const std::shared_ptr<const BeforeExitHook>& on_before_exit() const { return on_before_exit_; }
  [[nodiscard]] const MainThreadRunner& main_thread_runner() const { return main_thread_runner_; }

 private:
  friend class UpdaterBuilder;
  explicit Updater(SemVer current_version) : current_version_(std::move(current_version)) {}

  std::vector<Url> endpoints_;
  SemVer current_version_;
  std::string product_name_;
  UpdaterConfig config_;
  RequestSettings request_;
  std::uint64_t max_release_bytes_ = default_max_release_bytes;
  std::optional<std::string> target_;
  std::string arch_;
  BundleKind bundle_kind_ = BundleKind::Unknown;
  std::filesystem::path extract_path_;
  std::vector<std::string> current_exe_args_;
  std::vector<std::string> installer_arguments_;
  std::shared_ptr<const VersionComparator> comparator_;
  std::shared_ptr<const BeforeExitHook> on_before_exit_;
  MainThreadRunner main_thread_runner_;
};

// The options of an Updater before it exists. Setters return the builder for chaining.
class UpdaterBuilder {
 public:
  // current_version, product_name, installer arguments (from `windows`), bundle kind and the
  // main-thread runner come from the application; every other option is at its default.
  UpdaterBuilder(const AppHandlePtr& app, UpdaterConfig config);

  // Adds one header value; HttpRequest for an invalid name or value (the builder is unchanged).
  [[nodiscard]] Result<void> header(std::string_view name, std::string_view value);
  UpdaterBuilder& headers(HeaderMap headers);  // replaces the whole map
  UpdaterBuilder& proxy(Url proxy);
  UpdaterBuilder& proxy_disabled(bool disabled = true);
  UpdaterBuilder& target(std::string target);
  UpdaterBuilder& timeout(std::chrono::milliseconds timeout);
  // Connection and TLS handshake must finish within `limit` (default: no limit).
  UpdaterBuilder& connect_timeout(std::chrono::milliseconds limit);
  // A transfer slower than `bytes_per_second` for `period` is ended (default: none).
  UpdaterBuilder& low_speed_limit(long bytes_per_second, std::chrono::seconds period);
  // The archive limit for releases whose signature states no size.
  UpdaterBuilder& max_release_bytes(std::uint64_t limit);
  UpdaterBuilder& current_exe_args(std::vector<std::string> args);
  UpdaterBuilder& on_before_exit(BeforeExitHook hook);
  UpdaterBuilder& version_comparator(VersionComparator comparator);
  UpdaterBuilder& version_comparator(std::shared_ptr<const VersionComparator> comparator);
  UpdaterBuilder& configure_client(ClientCustomizer customizer);  // applied last to every client made
  UpdaterBuilder& main_thread_runner(MainThreadRunner runner);

  // NoEndpoints, IoFailure (executable path) or NoExtractPath.
  [[nodiscard]] Result<Updater> build() const;

 private:
  AppHandlePtr app_;
  UpdaterConfig config_;
  SemVer current_version_;
  std::string product_name_;
  RequestSettings request_;
  std::uint64_t max_release_bytes_ = default_max_release_bytes;
  std::optional<std::string> target_;
  std::vector<std::string> current_exe_args_;
  std::vector<std::string> installer_arguments_;
  std::shared_ptr<const VersionComparator> comparator_;
  std::shared_ptr<const BeforeExitHook> on_before_exit_;
  MainThreadRunner main_thread_runner_;
  BundleKind bundle_kind_;
};

// The builder of the registered configuration, prepared from the plug-in's state: its headers,
// target, the recorded arguments, the version comparator and the clean-up before exit.
[[nodiscard]] Result<UpdaterBuilder> updater_builder(const AppHandlePtr& app);
// updater_builder(app) followed by build().
[[nodiscard]] Result<Updater> updater(const AppHandlePtr& app);

}  // namespace varlo::updater
