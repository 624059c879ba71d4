#pragma once

// How proxies are ranked for a new stream: by load, by the country and
// continent of the session that asks, and by bandwidth use. The functions
// work on any list of candidates through accessors, so that the rules are
// tested without connections.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "geoip/geoip.h"
#include "internal/error.h"
#include "log/log.h"

namespace signaling::sfu::proxy {

// Continent -> further continents that count as near for its users.
using ContinentsMap = std::map<std::string, std::vector<std::string>>;

bool IsContinentCode(const std::string& code);

// LoadContinentOverrides reads [continent-overrides]; unknown continents are
// logged and skipped.
Result<ContinentsMap> LoadContinentOverrides(const config::Config& config, log::Logger& logger);

// SortByLoad orders by ascending load (equal loads keep no defined order).
template <typename T, typename LoadOf>
void SortByLoad(std::vector<T>& list, LoadOf loadOf) {
  std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) { return loadOf(a) < loadOf(b); });
}

// SortByCountry reorders the list for a session from the country (stable
// within each group): the proxies in that country first, then (when the
// country's continents are known and more than one proxy is left) those in
// a country on one of its continents or the continents the overrides map
// them to, then the others. Without a valid country the list is returned
// as it is.
template <typename T, typename CountryOf>
std::vector<T> SortByCountry(const std::vector<T>& list, const std::string& country, const ContinentsMap& overrides,
                             CountryOf countryOf) {
  if (country.empty() || !geoip::IsValidCountry(country)) return list;
  std::vector<T> result;
  std::vector<T> rest;
  for (const auto& c : list) {
    if (countryOf(c) == country) {
      result.push_back(c);
    } else {
      rest.push_back(c);
    }
  }
  auto continents = geoip::LookupContinents(country);
  if (!continents.empty() && rest.size() > 1) {
    std::set<std::string> near(continents.begin(), continents.end());
    for (const auto& c : continents) {
      if (auto it = overrides.find(c); it != overrides.end()) near.insert(it->second.begin(), it->second.end());
    }
    std::vector<T> others;
    for (const auto& c : rest) {
      const std::string theirs = countryOf(c);
      bool isNear = false;
      if (!theirs.empty() && geoip::IsValidCountry(theirs)) {
        for (const auto& cont : geoip::LookupContinents(theirs)) {
          if (near.count(cont) != 0) isNear = true;
        }
      }
      if (isNear) {
        result.push_back(c);
      } else {
        others.push_back(c);
      }
    }
    rest = std::move(others);
  }
  result.insert(result.end(), rest.begin(), rest.end());
  return result;
}

// SortByUsage keeps the candidates that reported a bandwidth (usageOf gives
// nullopt for the others) and orders them: those without a figure for the
// direction first, then by ascending use.
template <typename T, typename UsageOf>
std::vector<T> SortByUsage(const std::vector<T>& list, UsageOf usageOf) {
  std::vector<std::pair<std::optional<double>, T>> reported;
  for (const auto& c : list) {
    std::optional<std::optional<double>> usage = usageOf(c);
    if (usage) reported.emplace_back(*usage, c);
  }
  std::stable_sort(reported.begin(), reported.end(), [](const auto& a, const auto& b) {
    if (!a.first || !b.first) return !a.first && b.first.has_value();
    return *a.first < *b.first;
  });
  std::vector<T> result;
  for (auto& [u, c] : reported) result.push_back(std::move(c));
  return result;
}

}  // namespace signaling::sfu::proxy
