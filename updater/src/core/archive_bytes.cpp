/*
 * ArchiveBytes owns at most one mapping at a time: append grows it by doubling from 1 MiB, never
 * past the limit, and clear or destruction unmaps it. Moving hands the mapping over and leaves the
 * source empty, though it keeps its limit.
 */
#include <algorithm>
#include <cstring>
#include <utility>

#include "buffer_mapping.h"
#include "varlo/updater/updater.h"

// The archive buffer lives in its own mapping, which the platform grows without copying the
// bytes already received (buffer_mapping.h).
namespace varlo::updater {
namespace {

constexpr std::size_t initial_capacity = std::size_t{1} << 20;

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
  if (data_ != nullptr) detail::unmap_buffer(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

bool ArchiveBytes::append(const void* data, std::size_t length) {
  if (length == 0) return true;
  // Guards size_ + length against wrapping before the sum is compared with the limit.
  if (length > SIZE_MAX - size_) return false;
  const std::size_t needed = size_ + length;
  if (needed > limit_) return false;
  if (needed > capacity_) {
    std::size_t capacity = capacity_ == 0 ? initial_capacity : capacity_;
    // Example: 1 MiB held in a 1 MiB capacity, 10 bytes more: one doubling gives 2 MiB; with a 1.5
    // MiB limit the min below cuts it to 1.5 MiB, which is still at least needed because needed
    // passed the limit check.
    while (capacity < needed) {
      if (capacity > SIZE_MAX / 2) return false;
      capacity *= 2;
    }
    capacity = std::min(capacity, limit_);  // the limit bounds the address space too
    void* grown = data_ == nullptr ? detail::map_buffer(capacity) : detail::grow_buffer(data_, capacity_, capacity);
    if (grown == nullptr) return false;
    data_ = static_cast<std::uint8_t*>(grown);
    capacity_ = capacity;
  }
  std::memcpy(data_ + size_, data, length);
  size_ = needed;
  return true;
}

}  // namespace varlo::updater
