// The installation: unpack into a fresh directory, bring it to the disk, then swap it with the
// bundle; when the bundle's folder is not writable, the installer program does the same as an
// administrator after checking the archive's signature again.
#include "varlo/updater/install.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include "durable.h"
#include "install_detail.h"
#include "temp_dir.h"
#include "varlo/handles.h"
#include "varlo/log.h"

extern char** environ;

namespace varlo::updater {
namespace {

using detail::SwapStep;
using detail::TempDir;

constexpr const char* log_target = "varlo::updater::install";
constexpr const char* elevated_failure = "Failed to move the new app into place";

detail::SwapFault& swap_fault() {
  static detail::SwapFault fault;
  return fault;
}

int injected(SwapStep step) { return swap_fault() ? swap_fault()(step) : 0; }

// rename(2) with the test seam in front; answers 0 or an errno.
int rename_step(SwapStep step, const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int err = injected(step); err != 0) return err;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int exchange_step(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (int err = injected(SwapStep::Exchange); err != 0) return err;
  return detail::exchange_paths(a, b);
}

bool is_permission_denied(int err) { return err == EACCES || err == EPERM; }
bool exchange_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP; }

UpdaterError io_error(int err) { return UpdaterError::io_failure(IoError::from_errno(err)); }

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Where the two temporary directories go. The swap only works within one file system: when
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
    auto backup = TempDir::create(beside, detail::backup_prefix);
    if (backup) {
      auto extract = TempDir::create(beside, detail::extract_prefix);
      if (extract) return TempPlace{std::move(*backup), std::move(*extract), false};
    }
  }
  auto backup = TempDir::create(temp, detail::backup_prefix);
  if (!backup) return fail(UpdaterError::io_failure(backup.error()));
  auto extract = TempDir::create(temp, detail::extract_prefix);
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

bool write_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  handles::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd.get(), p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The administrator path. The installer program in the installed bundle reads the archive and
// its signature from a private folder, verifies them against its own compiled-in key, unpacks
// as root beside the bundle and swaps; nothing this user can change between the prompt and the
// swap is trusted. It never removes the old bundle before the new one is in place.
Result<void> elevated_replace(const std::filesystem::path& bundle, const SignedArchive& archive,
                              ElevatedRunner& elevated) {
  VARLO_DEBUG(log_target, "app installation needs admin privileges");
  const auto refused = [] {
    return fail(UpdaterError::io_failure(IoError{std::make_error_code(std::errc::permission_denied), elevated_failure}));
  };
  if (archive.signature.empty()) return refused();
  auto staging = TempDir::create(detail::user_temp_dir(), detail::staging_prefix);
  if (!staging) return fail(UpdaterError::io_failure(staging.error()));
  const std::filesystem::path archive_file = std::filesystem::absolute(staging->path() / "update.tar.gz");
  const std::filesystem::path signature_file = std::filesystem::absolute(staging->path() / "update.tar.gz.sig");
  if (!write_file(archive_file, archive.bytes.data(), archive.bytes.size()) ||
      !write_file(signature_file, archive.signature.data(), archive.signature.size())) {
    return fail(io_error(errno));
  }
  const ElevatedCommand command =
      compose_elevated_install(installer_in_bundle(bundle), archive_file, signature_file, bundle);
  try {
    auto ran = elevated.run(command);
    if (ran) return {};
    VARLO_DEBUG(log_target, "privileged installation failed: " + ran.error().message);
  } catch (const std::exception& e) {
    VARLO_DEBUG(log_target, std::string("privileged installation did not run: ") + e.what());
  }
  return refused();
}

// Moves the previous bundle back after the new one could not be put in place. When even that
// fails, the backup directory is kept: it holds the only copy.
void restore_previous(const std::filesystem::path& current_app, const std::filesystem::path& bundle, TempDir& backup) {
  if (!path_exists(bundle) && rename_step(SwapStep::MoveBack, current_app, bundle) == 0) {
    (void)detail::sync_directory(bundle.parent_path());
    return;
  }
  VARLO_ERROR(log_target, "the previous application is now only at " + current_app.string());
  backup.keep();
}

// Makes the completed swap durable before anything of the old bundle is removed. The old bundle
// is not removed here: deleting a large tree would hold up the relaunch, and the running program
// may still read its own files. It stays in its marked folder, which the next start's sweep (in
// the background, once this process has ended) deletes.
void sync_parents(const std::filesystem::path& bundle, const std::filesystem::path& other) {
  (void)detail::sync_directory(bundle.parent_path());
  if (other.parent_path() != bundle.parent_path()) (void)detail::sync_directory(other.parent_path());
}

Result<void> plain_replace(const std::filesystem::path& bundle, TempPlace& temp, const SignedArchive& archive,
                           ElevatedRunner& elevated) {
  const std::filesystem::path current_app = temp.backup.path() / "current_app";
  const auto to_elevated = [&](int err) {
    return is_permission_denied(err) || (err == EXDEV && temp.cross_volume);
  };

  // Swapping the two directories in one step leaves no moment without a bundle.
  int err = exchange_step(temp.extract.path(), bundle);
  if (err == 0) {
    (void)injected(SwapStep::Exchanged);
    sync_parents(bundle, temp.extract.path());
    // The old bundle now sits at the extraction path; it ends in the backup directory. Either
    // folder is marked with this process's id, so the next start's sweep removes it.
    if (rename_step(SwapStep::MoveAside, temp.extract.path(), current_app) == 0) {
      temp.backup.keep();
    } else {
      temp.extract.keep();
    }
    return {};
  }
  if (!exchange_unsupported(err)) {
    temp.extract.remove_now();
    if (to_elevated(err)) return elevated_replace(bundle, archive, elevated);
    return fail(io_error(err));
  }

  err = rename_step(SwapStep::MoveAside, bundle, current_app);
  if (err != 0) {
    temp.extract.remove_now();
    if (to_elevated(err)) return elevated_replace(bundle, archive, elevated);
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
  sync_parents(bundle, current_app);
  temp.backup.keep();
  return {};
}

}  // namespace

void detail::set_swap_fault(SwapFault fault) { swap_fault() = std::move(fault); }

void sweep_stale_temp_dirs(const std::filesystem::path& bundle) {
  struct stat st {};
  const bool in_place = ::stat(bundle.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  detail::sweep_stale(bundle.parent_path(), in_place);
  detail::sweep_stale(detail::user_temp_dir(), in_place);
}

Result<void> install_inner(std::span<const std::uint8_t> archive, const std::filesystem::path& extract_path,
                           const MainThreadRunner& runner) {
  return install_inner(SignedArchive{archive, {}}, extract_path, runner, platform_elevated_runner());
}

Result<void> install_inner(std::span<const std::uint8_t> archive, const std::filesystem::path& extract_path,
                           const MainThreadRunner& runner, ElevatedRunner& elevated) {
  return install_inner(SignedArchive{archive, {}}, extract_path, runner, elevated);
}

Result<void> install_inner(const SignedArchive& archive, const std::filesystem::path& extract_path,
                           const MainThreadRunner& runner) {
  return install_inner(archive, extract_path, runner, platform_elevated_runner());
}

// The main-thread runner is not needed: the administrator prompt is a separate process that
// this (worker) thread waits for, so the main thread stays free while the prompt is open.
Result<void> install_inner(const SignedArchive& archive, const std::filesystem::path& extract_path,
                           const MainThreadRunner& /*runner*/, ElevatedRunner& elevated) {
  auto temp = make_temp_dirs(extract_path);
  if (!temp) return fail(temp.error());

  auto unpacked = unpack_archive(archive.bytes, temp->extract.path());
  if (!unpacked) {
    temp->extract.remove_now();
    return fail(unpacked.error());
  }
  if (auto synced = detail::sync_tree(temp->extract.path()); !synced) {
    temp->extract.remove_now();
    return fail(UpdaterError::io_failure(synced.error()));
  }
  if (injected(SwapStep::Synced) != 0) return fail(io_error(EIO));
  if (auto replaced = plain_replace(extract_path, *temp, archive, elevated); !replaced) return replaced;

  // The top folder kept its owner's rights to be moved; now it gets the archive's.
  (void)::chmod(extract_path.c_str(), static_cast<mode_t>(*unpacked));
  touch_bundle(extract_path);
  return {};
}

}  // namespace varlo::updater
