/*
 * Parses command-line flags against a list of FlagSpec and renders their help text. ParseFlags
 * first stores the default of every spec and then overwrites it, so ParsedFlags::Get finds a value
 * for each known name, given or not. A repeated flag keeps its last value.
 */
#include "cmd/server/flags.h"

#include "config/config.h"

namespace signaling::cmd {

std::string ParsedFlags::Get(const std::string& name) const {
  for (const auto& [n, v] : values) {
    if (n == name) return v;
  }
  return {};
}

bool ParsedFlags::GetBool(const std::string& name) const {
  auto v = config::ParseBool(Get(name));
  return v.ok() && *v;
}

Result<ParsedFlags> ParseFlags(const std::vector<FlagSpec>& specs, const std::vector<std::string>& args) {
  ParsedFlags out;
  for (const auto& spec : specs) out.values.emplace_back(spec.name, spec.defaultValue);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--") break;  // the rest are positional arguments, which we ignore
    // A lone "-" or a word without a dash ends the flags; parsing still succeeds.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    // The first "=" splits: "--a=b=c" gives the name "a" and the value "b=c".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      out.help = true;
      continue;
    }
    const FlagSpec* spec = nullptr;
    for (const auto& s : specs) {
      if (s.name == name) spec = &s;
    }
    if (!spec || name.empty()) return Error("flag provided but not defined: -" + name);
    if (spec->isBool) {
      if (!hasValue) value = "true";
      if (!config::ParseBool(value).ok()) {
        return Error("invalid boolean value \"" + value + "\" for -" + name);
      }
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return Error("flag needs an argument: -" + name);
      // Takes the next argument whatever it looks like: "-config -version" sets config to
      // "-version".
      value = args[++i];
    }
    for (auto& [n, v] : out.values) {
      if (n == name) v = value;
    }
  }
  return out;
}

std::string Usage(const std::string& program, const std::vector<FlagSpec>& specs) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& s : specs) {
    out += "  -" + s.name;
    if (!s.isBool) out += " string";
    out += "\n    \t" + s.usage;
    if (!s.isBool && !s.defaultValue.empty()) out += " (default \"" + s.defaultValue + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace signaling::cmd
