/*
 * Text helpers whose results own their memory, except TrimSpace, which returns a view into its
 * argument and must not outlive that text.
 */
#include "internal/strings.h"

#include <cstdio>

namespace signaling {

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kSpace);
  // Empty or blank text has no character to keep; without this return, substr would throw on npos.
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
  // An empty separator would be found at every position without moving start on, so the whole text
  // counts as one entry.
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

std::string Join(const std::vector<std::string>& entries, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(entries[i]);
  }
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  char buf[64];
  if (d >= seconds(1)) {
    // %g drops trailing zeros, so 1500 ms gives "1.5s" and 8 s gives "8s".
    std::snprintf(buf, sizeof(buf), "%.9gs", duration<double>(d).count());
  } else if (d >= milliseconds(1)) {
    std::snprintf(buf, sizeof(buf), "%.6gms", duration<double, std::milli>(d).count());
  } else {
    std::snprintf(buf, sizeof(buf), "%lldns", static_cast<long long>(d.count()));
  }
  return buf;
}

}  // namespace signaling
