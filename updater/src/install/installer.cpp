#include "installer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "durable.h"
#include "temp_dir.h"
#include "varlo/handles.h"
#include "varlo/updater/install.h"
#include "varlo/updater/signature.h"

namespace varlo::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_archive = std::size_t{2} << 30;  // far above any release
constexpr std::size_t max_signature = 64 * 1024;

int failure(const std::string& message) {
  const std::string line = "varlo-installer: " + message + "\n";
  (void)::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}

std::string errno_text(int err) { return std::strerror(err); }

// A regular file read whole, refusing links, devices and pipes that a user could put there.
bool read_regular(const fs::path& path, std::size_t limit, std::vector<std::uint8_t>& out, std::string& why) {
  handles::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    why = path.string() + ": " + errno_text(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    why = path.string() + ": not a regular file of an acceptable size";
    return false;
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = path.string() + ": " + (n == 0 ? std::string("shorter than announced") : errno_text(errno));
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string trimmed(const std::vector<std::uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

int run_installer(const std::vector<std::string>& args, std::string_view public_key) {
  if (args.size() != 4 || args[0] != "--") {
    (void)failure("usage: varlo-installer -- ARCHIVE SIGNATURE BUNDLE");
    return 2;
  }
  const fs::path archive_file = args[1], signature_file = args[2], bundle = args[3];
  for (const fs::path& p : {archive_file, signature_file, bundle}) {
    if (!p.is_absolute() || p.filename().empty()) {
      (void)failure("not an absolute path: " + p.string());
      return 2;
    }
  }
  if (!bundle.filename().string().ends_with(".app")) return failure("not an application bundle: " + bundle.string());

  // The archive is read once; what is verified is exactly what is unpacked.
  std::vector<std::uint8_t> archive, signature_bytes;
  std::string why;
  if (!read_regular(archive_file, max_archive, archive, why)) return failure(why);
  if (!read_regular(signature_file, max_signature, signature_bytes, why)) return failure(why);
  auto verified = verify_signature(archive, trimmed(signature_bytes), public_key);
  if (!verified || !*verified) {
    return failure("the update's signature does not verify: " +
                   (verified ? std::string("The signature verification failed") : verified.error().message()));
  }

  struct stat old {};
  if (::lstat(bundle.c_str(), &old) != 0) return failure(bundle.string() + ": " + errno_text(errno));
  if (!S_ISDIR(old.st_mode)) return failure(bundle.string() + ": not a folder");
  const fs::path folder = bundle.parent_path();
  detail::sweep_stale(folder);

  // A folder of root's own in the bundle's folder: same file system, nobody else can change it.
  auto fresh = detail::TempDir::create(folder, detail::installing_prefix);
  if (!fresh) return failure(folder.string() + ": " + fresh.error().message);
  auto unpacked = unpack_archive(archive, fresh->path());
  if (!unpacked) return failure("the update could not be unpacked: " + unpacked.error().message());
  // The top folder stays writable for its owner until it is in place; then it gets the archive's mode.
  const auto top_mode = static_cast<mode_t>(*unpacked);
  archive.clear();
  archive.shrink_to_fit();
  if (auto owned = detail::chown_tree(fresh->path(), old.st_uid, old.st_gid); !owned) {
    return failure("the new bundle's owner could not be set: " + owned.error().message);
  }
  if (auto synced = detail::sync_tree(fresh->path()); !synced) {
    return failure("the new bundle could not be written to the disk: " + synced.error().message);
  }

  if (int err = detail::exchange_paths(fresh->path(), bundle); err != 0) {
    // No atomic exchange here: move the old bundle aside, the new one in, and back on failure.
    auto aside = detail::TempDir::create(folder, detail::installing_prefix);
    if (!aside) return failure(folder.string() + ": " + aside.error().message);
    const fs::path old_copy = aside->path() / "previous.app";
    if (::rename(bundle.c_str(), old_copy.c_str()) != 0) return failure(bundle.string() + ": " + errno_text(errno));
    if (::rename(fresh->path().c_str(), bundle.c_str()) != 0) {
      const int move_err = errno;
      if (::rename(old_copy.c_str(), bundle.c_str()) != 0) aside->keep();  // it holds the only copy
      return failure(bundle.string() + ": " + errno_text(move_err));
    }
    (void)::chmod(bundle.c_str(), top_mode);
    (void)detail::sync_directory(folder);
    return 0;  // aside (with the old bundle) is removed as it goes out of scope
  }
  (void)::chmod(bundle.c_str(), top_mode);
  // The old bundle now lies in the fresh folder's place; it goes once the swap is on the disk.
  if (auto synced = detail::sync_directory(folder); !synced) {
    // The new bundle is in place; the old one is kept beside it rather than risk the only copy.
    fresh->keep();
    (void)failure("the swap could not be written to the disk: " + synced.error().message);
  }
  return 0;
}

}  // namespace varlo::updater
