/*
 * Forwards an update's installation to the free install_inner, pairing the archive bytes with this
 * update's stored signature.
 */
#include "varlo/updater/install.h"
#include "varlo/updater/updater.h"

namespace varlo::updater {

Result<void> Update::install_inner(std::span<const std::uint8_t> archive) const {
  return ::varlo::updater::install_inner(SignedArchive{archive, signature}, extract_path, main_thread_runner);
}

}  // namespace varlo::updater
