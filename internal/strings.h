#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace signaling {

// SplitEntries returns the entries of text between separators, each with
// the blanks around it removed, skipping empty ones, in order.
std::vector<std::string> SplitEntries(std::string_view text, std::string_view separator);

// TrimSpace returns text without leading and trailing white space.
std::string_view TrimSpace(std::string_view text);

// Join returns the entries with the separator between them.
std::string Join(const std::vector<std::string>& entries, std::string_view separator);

// FormatDuration writes a duration as the logs show it: "8s", "1.5s",
// "100ms", "250ns".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace signaling
