#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error.h"

namespace signaling::config {

// Kinds of errors returned by the reader.
inline constexpr std::string_view kSectionNotFound = "config.section_not_found";
inline constexpr std::string_view kOptionNotFound = "config.option_not_found";
inline constexpr std::string_view kReferenceTooDeep = "config.reference_too_deep";
inline constexpr std::string_view kValueTooLong = "config.value_too_long";

// Config is an INI-style configuration file. Section and option names are
// compared without regard to case. Options before the first section belong
// to "default", whose options serve only as targets of %(name)s references.
class Config {
 public:
  static constexpr std::string_view kDefaultSection = "default";
  static constexpr int kMaxReferenceDepth = 20;
  // Longest value that unfolding references may produce: a value that names
  // another one several times multiplies its length with every level.
  static constexpr size_t kMaxUnfoldedSize = 64 * 1024;

  static Result<Config> Parse(std::string_view text);
  static Result<Config> Load(const std::string& path);

  bool HasSection(std::string_view section) const;
  bool HasOption(std::string_view section, std::string_view option) const;
  // Sections in the order they first appeared ("default" included when set).
  std::vector<std::string> Sections() const;
  // Option names of a section followed by those of "default".
  Result<std::vector<std::string>> Options(std::string_view section) const;

  // GetString returns the value with references resolved (at most
  // kMaxReferenceDepth levels deep and kMaxUnfoldedSize bytes long).
  Result<std::string> GetString(std::string_view section, std::string_view option) const;
  // GetRawString returns the value as written.
  Result<std::string> GetRawString(std::string_view section, std::string_view option) const;
  Result<bool> GetBool(std::string_view section, std::string_view option) const;
  Result<int64_t> GetInt(std::string_view section, std::string_view option) const;

  // Convenience accessors: the default when the option is missing or cannot
  // be parsed.
  std::string GetStringOr(std::string_view section, std::string_view option, std::string_view fallback) const;
  bool GetBoolOr(std::string_view section, std::string_view option, bool fallback) const;
  int64_t GetIntOr(std::string_view section, std::string_view option, int64_t fallback) const;

  // Set adds or replaces an option (used by tests and generated defaults).
  void Set(std::string_view section, std::string_view option, std::string value);

 private:
  struct Section {
    std::string name;  // as written first
    std::vector<std::string> order;  // lower-case option names
    std::map<std::string, std::string> values;  // lower-case name -> value
  };
  const Section* FindSection(std::string_view section) const;
  Section& GetOrAddSection(std::string_view section);

  std::vector<Section> sections_;
};

// ParseBool accepts 1/t/true/y/yes/on and 0/f/false/n/no/off in any case.
Result<bool> ParseBool(std::string_view text);

// GetStringOptionWithEnv reads an option and replaces $(NAME) by the value
// of the environment variable NAME, or by the bare NAME when it is unset.
Result<std::string> GetStringOptionWithEnv(const Config& config, std::string_view section, std::string_view option);

// ExpandEnv performs the $(NAME) substitution on a text.
std::string ExpandEnv(std::string_view value);

// GetStringOptions returns all options of a section read with
// GetStringOptionWithEnv. A missing or empty section gives an empty map.
Result<std::map<std::string, std::string>> GetStringOptions(const Config& config, std::string_view section,
                                                            bool ignoreErrors);

}  // namespace signaling::config
