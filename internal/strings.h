#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace signaling {

// SplitEntries returns the entries of text between separators, each with
// the blanks around it removed, skipping empty ones, in order.
std::vector<std::string> SplitEntries(std::string_view text, std::string_view separator);

// TrimSpace returns text without leading and trailing white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace signaling
