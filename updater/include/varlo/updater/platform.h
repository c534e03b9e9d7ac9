#pragma once

#include <string_view>

// Facts of the build that name the platform in release manifests and endpoint addresses.
namespace varlo::updater {

#if defined(__APPLE__)
inline constexpr std::string_view os_name = "darwin";
#elif defined(_WIN32)
inline constexpr std::string_view os_name = "windows";
#else
inline constexpr std::string_view os_name = "linux";
#endif

#if defined(__aarch64__)
inline constexpr std::string_view arch_name = "aarch64";
#elif defined(__x86_64__)
inline constexpr std::string_view arch_name = "x86_64";
#else
inline constexpr std::string_view arch_name = "unknown";
#endif

// The packaging kind the shell reports for the running build; an application bundle is Unknown.
enum class BundleKind { Deb, Rpm, AppImage, Msi, Nsis, Unknown };

constexpr std::string_view bundle_kind_name(BundleKind kind) {
  switch (kind) {
    case BundleKind::Deb: return "deb";
    case BundleKind::Rpm: return "rpm";
    case BundleKind::AppImage: return "appimage";
    case BundleKind::Msi: return "msi";
    case BundleKind::Nsis: return "nsis";
    case BundleKind::Unknown: return "app";
  }
  return "app";
}

}  // namespace varlo::updater
