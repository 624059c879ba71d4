/*
 * Builds the map that SortByCountry consults when it decides which proxies count as near. Keys and
 * values go through the same trimming, upper-casing and check against the known codes, so the map
 * holds nothing but valid continents. Bad entries are logged and dropped; an error is returned
 * only when the options themselves cannot be read.
 */
#include "sfu/proxy/selection.h"

#include <cctype>

#include "internal/strings.h"

namespace signaling::sfu::proxy {

namespace {

std::string Upper(std::string s) {
  // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
  // the cast first.
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

bool IsContinentCode(const std::string& code) {
  static const std::set<std::string> kCodes{"AF", "AN", "AS", "EU", "NA", "OC", "SA"};
  return kCodes.count(code) != 0;
}

Result<ContinentsMap> LoadContinentOverrides(const config::Config& config, log::Logger& logger) {
  ContinentsMap result;
  auto options = config::GetStringOptions(config, "continent-overrides", false);
  if (!options.ok()) return options.error();
  for (const auto& [key, value] : *options) {
    std::string continent = Upper(std::string(TrimSpace(key)));
    if (!IsContinentCode(continent)) {
      LOGF(logger, "Ignore unknown continent %s", continent.c_str());
      continue;
    }
    std::vector<std::string> values;
    for (const auto& piece : SplitEntries(value, ",")) {
      std::string v = Upper(std::string(TrimSpace(piece)));
      if (v.empty()) continue;
      if (!IsContinentCode(v)) {
        LOGF(logger, "Ignore unknown continent %s for override %s", v.c_str(), continent.c_str());
        continue;
      }
      values.push_back(v);
    }
    if (values.empty()) {
      LOGF(logger, "No valid values found for continent override %s, ignoring", continent.c_str());
      continue;
    }
    std::string joined = "[";
    for (size_t i = 0; i < values.size(); ++i) joined += (i ? " " : "") + values[i];
    joined += "]";
    LOGF(logger, "Mapping users on continent %s to %s", continent.c_str(), joined.c_str());
    // Assigns instead of merging: should two keys normalise to the same continent, the one visited
    // later wins.
    result[continent] = std::move(values);
  }
  return result;
}

}  // namespace signaling::sfu::proxy
