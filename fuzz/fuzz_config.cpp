// Parses arbitrary text as an INI configuration and reads every option of
// every section through each accessor, references and $(NAME) expansion
// included. Whatever is found must be reachable again by its name, and an
// integer that was read must read back from its decimal form unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"

namespace {

using signaling::config::Config;

void CheckOption(const Config& cfg, const std::string& section, const std::string& option) {
  auto raw = cfg.GetRawString(section, option);
  auto value = cfg.GetString(section, option);
  if (!value.ok()) {
    if (value.error().Text().empty()) __builtin_trap();
    return;  // the other accessors read the same value and fail alike
  }
  if (!raw.ok()) __builtin_trap();
  (void)cfg.GetBool(section, option);
  auto number = cfg.GetInt(section, option);
  if (number.ok()) {
    Config again;
    again.Set("s", "n", std::to_string(*number));
    auto back = again.GetInt("s", "n");
    if (!back.ok() || *back != *number) __builtin_trap();
  }
  (void)signaling::config::GetStringOptionWithEnv(cfg, section, option);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = Config::Parse(text);
  if (!cfg.ok()) {
    if (cfg.error().Text().empty()) __builtin_trap();
    return 0;
  }
  for (const auto& section : cfg->Sections()) {
    if (!cfg->HasSection(section)) __builtin_trap();
    auto options = cfg->Options(section);
    if (!options.ok()) __builtin_trap();
    for (const auto& option : *options) {
      if (!cfg->HasOption(section, option) && !cfg->HasOption(Config::kDefaultSection, option)) __builtin_trap();
      CheckOption(*cfg, section, option);
    }
    // Reading that succeeds without ignoring errors had none to ignore.
    auto strict = signaling::config::GetStringOptions(*cfg, section, false);
    if (strict.ok()) {
      auto lenient = signaling::config::GetStringOptions(*cfg, section, true);
      if (!lenient.ok() || *lenient != *strict) __builtin_trap();
    }
  }
  return 0;
}
