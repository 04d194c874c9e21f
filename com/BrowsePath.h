#pragma once
// The folder names of an item id, for walking down to a folder on a server that cannot move
// to it directly.
#include <string>
#include <string_view>
#include <vector>

namespace vela::com {

// Splits at every ".", "/" and ",". An element may be enclosed in double quotes (a doubled
// quote stands for one); blanks and control characters around elements are dropped; a
// trailing separator gives a last, empty element. An empty text has no elements.
std::vector<std::string> SplitBrowsePath(std::string_view itemId);

}  // namespace vela::com
