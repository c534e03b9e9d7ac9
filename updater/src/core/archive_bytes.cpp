#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "varlo/updater/updater.h"

// The archive buffer lives in its own anonymous mapping. Growing it with mremap moves page-table
// entries instead of copying bytes, so the peak memory of a download stays near the archive's
// size; the doubling capacity is only address space until written.
namespace varlo::updater {
namespace {

constexpr std::size_t initial_capacity = std::size_t{1} << 20;
constexpr std::size_t huge_page_threshold = std::size_t{8} << 20;

void advise(void* data, std::size_t capacity) {
  // Large archives arrive as fast as the loopback allows; first touches of 2 MiB pages are far
  // cheaper than of 4 KiB ones. Only a hint: ignored where the system offers none.
  if (capacity >= huge_page_threshold) static_cast<void>(madvise(data, capacity, MADV_HUGEPAGE));
}

}  // namespace

ArchiveBytes::ArchiveBytes(ArchiveBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      limit_(other.limit_) {}

ArchiveBytes& ArchiveBytes::operator=(ArchiveBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    limit_ = other.limit_;
  }
  return *this;
}

ArchiveBytes::~ArchiveBytes() { clear(); }

void ArchiveBytes::clear() {
  if (data_ != nullptr) munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

bool ArchiveBytes::append(const void* data, std::size_t length) {
  if (length == 0) return true;
  if (length > SIZE_MAX - size_) return false;
  const std::size_t needed = size_ + length;
  if (needed > limit_) return false;
  if (needed > capacity_) {
    std::size_t capacity = capacity_ == 0 ? initial_capacity : capacity_;
    while (capacity < needed) {
      if (capacity > SIZE_MAX / 2) return false;
      capacity *= 2;
    }
    capacity = std::min(capacity, limit_);  // the limit bounds the address space too
    void* grown = data_ == nullptr
                      ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return false;
    data_ = static_cast<std::uint8_t*>(grown);
    capacity_ = capacity;
    advise(data_, capacity_);
  }
  std::memcpy(data_ + size_, data, length);
  size_ = needed;
  return true;
}

}  // namespace varlo::updater
