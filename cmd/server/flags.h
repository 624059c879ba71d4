#pragma once

#include <string>
#include <vector>

#include "internal/error.h"

namespace signaling::cmd {

// A command-line flag in the style "-name value", "-name=value",
// "--name value" or, for booleans, "-name".
struct FlagSpec {
  std::string name;
  bool isBool = false;
  std::string defaultValue;
  std::string usage;
};

struct ParsedFlags {
  std::vector<std::pair<std::string, std::string>> values;  // name -> value
  bool help = false;
  std::string Get(const std::string& name) const;
  bool GetBool(const std::string& name) const;
};

// ParseFlags parses argv (without the program name). Unknown flags and
// missing values are errors.
Result<ParsedFlags> ParseFlags(const std::vector<FlagSpec>& specs, const std::vector<std::string>& args);

// Usage returns the help text for the flags.
std::string Usage(const std::string& program, const std::vector<FlagSpec>& specs);

}  // namespace signaling::cmd
