#pragma once

// An owning handle for a property-list node tree.

#include <plist/plist.h>

#include <memory>

namespace varlo::handles {

struct PlistFree {
  void operator()(plist_t node) const {
    if (node != nullptr) plist_free(node);
  }
};
// plist_t is a void pointer: the tree's root node.
using PlistPtr = std::unique_ptr<void, PlistFree>;

}  // namespace varlo::handles
