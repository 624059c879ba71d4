#include "internal/strings.h"

namespace signaling {

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::vector<std::string> SplitEntries(std::string_view text, std::string_view separator) {
  std::vector<std::string> entries;
  auto add = [&](std::string_view entry) {
    entry = TrimSpace(entry);
    if (!entry.empty()) entries.emplace_back(entry);
  };
  if (separator.empty()) {
    add(text);
    return entries;
  }
  size_t start = 0;
  while (true) {
    size_t pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      add(text.substr(start));
      break;
    }
    add(text.substr(start, pos - start));
    start = pos + separator.size();
  }
  return entries;
}

}  // namespace signaling
