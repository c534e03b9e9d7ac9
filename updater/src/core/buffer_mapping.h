#pragma once

#include <cstddef>

// The archive buffer's memory: one private anonymous mapping that can grow without copying its
// bytes. One implementation per platform (buffer_mapping_linux.cpp; buffer_mapping_mac.mm).
namespace varlo::updater::detail {

// A fresh readable and writable mapping of capacity bytes, or nullptr.
[[nodiscard]] void* map_buffer(std::size_t capacity);

// The mapping at data (old_capacity bytes) grown to new_capacity, its bytes kept; it may move.
// nullptr when it cannot grow, and then the old mapping is left as it was.
[[nodiscard]] void* grow_buffer(void* data, std::size_t old_capacity, std::size_t new_capacity);

void unmap_buffer(void* data, std::size_t capacity);

}  // namespace varlo::updater::detail
