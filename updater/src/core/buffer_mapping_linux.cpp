// The archive buffer's mapping on Linux. Growing it with mremap moves page-table entries instead
// of copying bytes, so the peak memory of a download stays near the archive's size; the doubling
// capacity is only address space until written.
#include <sys/mman.h>

#include "buffer_mapping.h"

namespace varlo::updater::detail {
namespace {

constexpr std::size_t huge_page_threshold = std::size_t{8} << 20;

void advise(void* data, std::size_t capacity) {
  // Large archives arrive as fast as the loopback allows; first touches of 2 MiB pages are far
  // cheaper than of 4 KiB ones. Only a hint: ignored where the system offers none.
  if (capacity >= huge_page_threshold) static_cast<void>(madvise(data, capacity, MADV_HUGEPAGE));
}

void* checked(void* mapping, std::size_t capacity) {
  if (mapping == MAP_FAILED) return nullptr;
  advise(mapping, capacity);
  return mapping;
}

}  // namespace

void* map_buffer(std::size_t capacity) {
  return checked(mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), capacity);
}

void* grow_buffer(void* data, std::size_t old_capacity, std::size_t new_capacity) {
  return checked(mremap(data, old_capacity, new_capacity, MREMAP_MAYMOVE), new_capacity);
}

void unmap_buffer(void* data, std::size_t capacity) { munmap(data, capacity); }

}  // namespace varlo::updater::detail
