/*
 * Collects an Updater's options and turns them into one. The constructor takes the version,
 * product name, runner and bundle kind from the application handle; the setters change only the
 * builder's own copies, mostly the request settings; build checks that there are endpoints and a
 * replaceable bundle, then copies every option into a new Updater. updater_builder prepares a
 * builder from the plug-in's stored state, and updater chains it with build.
 */
#include "varlo/updater/bundle_location.h"
#include "varlo/updater/install.h"
#include "varlo/updater/updater.h"

namespace varlo::updater {

UpdaterBuilder::UpdaterBuilder(const AppHandlePtr& app, UpdaterConfig config)
    : app_(app),
      config_(std::move(config)),
      current_version_(app->product_version()),
      product_name_(app->product_name()),
      main_thread_runner_(app->main_thread_runner()),
      bundle_kind_(app->bundle_kind()) {
  // Installer arguments are taken from the windows section only when the configuration has one;
  // otherwise they stay empty.
  if (config_.windows) installer_arguments_ = config_.windows->installer_args;
  // Set in the body, once current_version_ holds the application's version, from which the user
  // agent is derived.
  request_.user_agent = updater_user_agent(current_version_);
}

Result<void> UpdaterBuilder::header(std::string_view name, std::string_view value) {
  if (auto added = request_.headers.append(name, value); !added) {
    return fail(UpdaterError::http_request(added.error().message));
  }
  return {};
}

UpdaterBuilder& UpdaterBuilder::headers(HeaderMap headers) {
  request_.headers = std::move(headers);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::proxy(Url proxy) {
  request_.proxy = std::move(proxy);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::proxy_disabled(bool disabled) {
  request_.proxy_disabled = disabled;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::target(std::string target) {
  target_ = std::move(target);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds timeout) {
  request_.timeout = timeout;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::connect_timeout(std::chrono::milliseconds limit) {
  request_.connect_timeout = limit;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::low_speed_limit(long bytes_per_second, std::chrono::seconds period) {
  request_.low_speed = LowSpeedLimit{bytes_per_second, period};
  return *this;
}

UpdaterBuilder& UpdaterBuilder::max_release_bytes(std::uint64_t limit) {
  max_release_bytes_ = limit;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::current_exe_args(std::vector<std::string> args) {
  current_exe_args_ = std::move(args);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::on_before_exit(BeforeExitHook hook) {
  // Wrapped in a shared pointer to const so that the Updater and every Update copied from it share
  // the one hook.
  on_before_exit_ = std::make_shared<const BeforeExitHook>(std::move(hook));
  return *this;
}

UpdaterBuilder& UpdaterBuilder::version_comparator(VersionComparator comparator) {
  comparator_ = std::make_shared<const VersionComparator>(std::move(comparator));
  return *this;
}

UpdaterBuilder& UpdaterBuilder::version_comparator(std::shared_ptr<const VersionComparator> comparator) {
  comparator_ = std::move(comparator);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::configure_client(ClientCustomizer customizer) {
  request_.client_customizer = std::make_shared<const ClientCustomizer>(std::move(customizer));
  return *this;
}

UpdaterBuilder& UpdaterBuilder::main_thread_runner(MainThreadRunner runner) {
  main_thread_runner_ = std::move(runner);
  return *this;
}

Result<Updater> UpdaterBuilder::build() const {
  // Endpoints are checked first, so a configuration without them fails before the executable path
  // is looked up or anything on disk is touched.
  if (config_.endpoints.empty()) return fail(UpdaterError::no_endpoints());
  auto executable = app_->executable_path();
  if (!executable) return fail(UpdaterError::io_failure(executable.error()));
  auto extract_path = replaceable_bundle_path(*executable);
  if (!extract_path) return fail(UpdaterError::no_extract_path());
  // Each build sweeps the stale temporary folders beside the bundle, so it can block while a
  // leftover bundle is deleted.
  sweep_stale_temp_dirs(*extract_path);

  Updater updater(current_version_);
  updater.endpoints_ = config_.endpoints;
  updater.product_name_ = product_name_;
  updater.config_ = config_;
  updater.request_ = request_;
  updater.max_release_bytes_ = max_release_bytes_;
  updater.target_ = target_;
  // The architecture is the build's compile-time name, not an option of the builder.
  updater.arch_ = std::string(arch_name);
  updater.bundle_kind_ = bundle_kind_;
  updater.extract_path_ = std::move(*extract_path);
  updater.current_exe_args_ = current_exe_args_;
  updater.installer_arguments_ = installer_arguments_;
  updater.comparator_ = comparator_;
  updater.on_before_exit_ = on_before_exit_;
  updater.main_thread_runner_ = main_thread_runner_;
  return updater;
}

Result<UpdaterBuilder> updater_builder(const AppHandlePtr& app) {
  auto state = app->updater_state();
  if (!state) {
    // Without the plug-in's state there is no configuration to build from; say so plainly.
    return fail(UpdaterError::io_failure(
        IoError{std::make_error_code(std::errc::invalid_argument), "the updater plug-in was not initialised"}));
  }
  UpdaterBuilder builder(app, state->config);
  // headers replaces the whole map, so the stored defaults come first and later header calls add
  // to them.
  builder.headers(state->default_headers);
  if (state->target) builder.target(*state->target);
  // An empty recorded list leaves the builder's empty default in place.
  if (auto args = app->recorded_args(); !args.empty()) builder.current_exe_args(std::move(args));
  if (state->default_comparator) builder.version_comparator(state->default_comparator);
  // The hook holds only a weak reference, so it does not keep the application alive and does
  // nothing once the handle is gone.
  std::weak_ptr<AppHandle> weak_app = app;
  builder.on_before_exit([weak_app] {
    if (auto app = weak_app.lock()) app->cleanup_before_exit();
  });
  return builder;
}

Result<Updater> updater(const AppHandlePtr& app) {
  auto builder = updater_builder(app);
  if (!builder) return fail(builder.error());
  return builder->build();
}

}  // namespace varlo::updater
