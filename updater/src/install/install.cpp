// The installation: unpack into a fresh directory, then put it in place of the bundle with
// renames, or with one privileged shell command when the bundle's folder is not writable.
#include "varlo/updater/install.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>
#include <memory>
#include <string>

#include "install_detail.h"
#include "temp_dir.h"
#include "varlo/log.h"

extern char** environ;

namespace varlo::updater {
namespace {

using detail::SwapStep;
using detail::TempDir;

constexpr const char* log_target = "varlo::updater::install";
constexpr const char* backup_prefix = "varlo-current-app-";
constexpr const char* extract_prefix = "varlo-updated-app-";
constexpr const char* elevated_failure = "Failed to move the new app into place";

detail::SwapFault& swap_fault() {
  static detail::SwapFault fault;
  return fault;
}

int injected(SwapStep step) { return swap_fault() ? swap_fault()(step) : 0; }

// rename(2) / renameat2(2) with the test seam in front; answers 0 or an errno.
int rename_step(SwapStep step, const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int err = injected(step); err != 0) return err;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int exchange_step(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (int err = injected(SwapStep::Exchange); err != 0) return err;
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
#else
  (void)a;
  (void)b;
  return ENOSYS;
#endif
}

bool is_permission_denied(int err) { return err == EACCES || err == EPERM; }
bool exchange_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP; }

UpdaterError io_error(int err) { return UpdaterError::io_failure(IoError::from_errno(err)); }

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Where the two temporary directories go. The renames only work within one file system: when
// the user's temporary directory lies on another one than the bundle (a tmpfs /tmp), they go
// beside the bundle instead, if that folder takes them.
struct TempPlace {
  TempDir backup;
  TempDir extract;
  bool cross_volume = false;  // the renames will fail with EXDEV
};

Result<TempPlace> make_temp_dirs(const std::filesystem::path& bundle) {
  const std::filesystem::path temp = detail::user_temp_dir();
  const std::filesystem::path beside = bundle.parent_path();
  struct stat temp_st {
  }, bundle_st{};
  const bool other_volume = ::stat(temp.c_str(), &temp_st) == 0 && ::stat(beside.c_str(), &bundle_st) == 0 &&
                            temp_st.st_dev != bundle_st.st_dev;
  if (other_volume) {
    auto backup = TempDir::create(beside, backup_prefix);
    if (backup) {
      auto extract = TempDir::create(beside, extract_prefix);
      if (extract) return TempPlace{std::move(*backup), std::move(*extract), false};
    }
  }
  auto backup = TempDir::create(temp, backup_prefix);
  if (!backup) return fail(UpdaterError::io_failure(backup.error()));
  auto extract = TempDir::create(temp, extract_prefix);
  if (!extract) return fail(UpdaterError::io_failure(extract.error()));
  return TempPlace{std::move(*backup), std::move(*extract), other_volume};
}

// Sets the bundle directory's time to the time of installation; whatever happens is ignored.
void touch_bundle(const std::filesystem::path& bundle) {
  std::string program = "touch";
  std::string arg = bundle.string();
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "touch", nullptr, nullptr, argv, environ) != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<void> elevated_replace(const std::filesystem::path& bundle, TempDir& extract, const MainThreadRunner& runner,
                              ElevatedRunner& elevated) {
  VARLO_DEBUG(log_target, "app installation needs admin privileges");
  const std::string command = compose_replace_command(bundle, extract.path());
  const std::string script = compose_applescript(command);

  // The job owns the promise: if the main thread drops the job unrun, the future breaks.
  auto promise = std::make_shared<std::promise<varlo::Result<void>>>();
  auto outcome = promise->get_future();
  auto job = [promise = std::move(promise), command, script, &elevated] {
    try {
      promise->set_value(elevated.run(command, script));
    } catch (const std::exception& e) {
      promise->set_value(varlo::fail(e.what()));
    }
  };
  bool ok = false;
  try {
    if (runner && runner(std::move(job))) {
      auto result = outcome.get();
      ok = result.has_value();
      if (!ok) VARLO_DEBUG(log_target, "privileged replacement failed: " + result.error().message);
    }
  } catch (const std::exception& e) {
    VARLO_DEBUG(log_target, std::string("privileged replacement did not run: ") + e.what());
  }
  if (ok) return {};

  // The command removes the bundle before it moves the new one: if it stopped in between,
  // the unpacked copy is all that is left of the application and must survive.
  if (!path_exists(bundle) && path_exists(extract.path())) {
    VARLO_ERROR(log_target, "the application is now only at " + extract.path().string());
    extract.keep();
  } else {
    extract.remove_now();
  }
  return fail(UpdaterError::io_failure(IoError{std::make_error_code(std::errc::permission_denied), elevated_failure}));
}

// Moves the previous bundle back after the new one could not be put in place. When even that
// fails, the backup directory is kept: it holds the only copy.
void restore_previous(const std::filesystem::path& current_app, const std::filesystem::path& bundle, TempDir& backup) {
  if (!path_exists(bundle) && rename_step(SwapStep::MoveBack, current_app, bundle) == 0) return;
  VARLO_ERROR(log_target, "the previous application is now only at " + current_app.string());
  backup.keep();
}

Result<void> plain_replace(const std::filesystem::path& bundle, TempPlace& temp, const MainThreadRunner& runner,
                           ElevatedRunner& elevated) {
  const std::filesystem::path current_app = temp.backup.path() / "current_app";

  // Swapping the two directories in one step leaves no moment without a bundle.
  int err = exchange_step(temp.extract.path(), bundle);
  if (err == 0) {
    // The old bundle now sits at the extraction path; it ends in the backup directory.
    (void)rename_step(SwapStep::MoveAside, temp.extract.path(), current_app);
    return {};
  }
  if (!exchange_unsupported(err)) {
    if (is_permission_denied(err) || (err == EXDEV && temp.cross_volume)) {
      return elevated_replace(bundle, temp.extract, runner, elevated);
    }
    temp.extract.remove_now();
    return fail(io_error(err));
  }

  err = rename_step(SwapStep::MoveAside, bundle, current_app);
  if (err != 0) {
    if (is_permission_denied(err) || (err == EXDEV && temp.cross_volume)) {
      return elevated_replace(bundle, temp.extract, runner, elevated);
    }
    temp.extract.remove_now();
    return fail(io_error(err));
  }
  if (path_exists(bundle)) {
    std::error_code ec;
    std::filesystem::remove_all(bundle, ec);
    if (ec) {
      restore_previous(current_app, bundle, temp.backup);
      return fail(UpdaterError::io_failure(IoError::from(ec)));
    }
  }
  err = rename_step(SwapStep::MoveIntoPlace, temp.extract.path(), bundle);
  if (err != 0) {
    restore_previous(current_app, bundle, temp.backup);
    return fail(io_error(err));
  }
  return {};
}

}  // namespace

void detail::set_swap_fault(SwapFault fault) { swap_fault() = std::move(fault); }

Result<void> install_inner(std::span<const std::uint8_t> archive, const std::filesystem::path& extract_path,
                           const MainThreadRunner& runner) {
  return install_inner(archive, extract_path, runner, platform_elevated_runner());
}

Result<void> install_inner(std::span<const std::uint8_t> archive, const std::filesystem::path& extract_path,
                           const MainThreadRunner& runner, ElevatedRunner& elevated) {
  auto temp = make_temp_dirs(extract_path);
  if (!temp) return fail(temp.error());

  auto unpacked = unpack_archive(archive, temp->extract.path());
  if (!unpacked) {
    temp->extract.remove_now();
    return fail(unpacked.error());
  }
  if (auto replaced = plain_replace(extract_path, *temp, runner, elevated); !replaced) return replaced;

  // The top folder kept its owner's rights to be moved; now it gets the archive's.
  (void)::chmod(extract_path.c_str(), static_cast<mode_t>(*unpacked));
  touch_bundle(extract_path);
  return {};
}

}  // namespace varlo::updater
