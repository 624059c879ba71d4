/*
 * Parses INI text into sections of options and reads them back as strings, booleans or integers.
 * Section and option names ignore case: sections are compared that way, options are stored in
 * lower case. The typed getters build on GetString, which unfolds "%(name)s" references over the
 * raw value, and the Or variants turn an error into a fallback. Environment variables are expanded
 * only by the free functions at the end, after the references.
 */
#include "config/config.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log/log.h"

namespace signaling::config {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because tolower is undefined for negative char values other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Removes a trailing comment that starts with a blank or tab followed by
// ";" or "#".
std::string_view StripComment(std::string_view value) {
  // The blank before the mark is required, so "a;b ; note" becomes "a;b" and a value such as "x#1"
  // stays whole.
  for (size_t i = 0; i + 1 < value.size(); ++i) {
    if ((value[i] == ' ' || value[i] == '\t') && (value[i + 1] == ';' || value[i + 1] == '#')) {
      return Trim(value.substr(0, i));
    }
  }
  return value;
}

Error OptionNotFound(std::string_view option) {
  return Error(log::Sprintf("option not found: %.*s", static_cast<int>(option.size()), option.data()),
               kOptionNotFound);
}

Error SectionNotFound(std::string_view section) {
  return Error(log::Sprintf("section not found: %.*s", static_cast<int>(section.size()), section.data()),
               kSectionNotFound);
}

}  // namespace

// Options ahead of the first header go to the default section. The first line that can't be
// understood ends the parse with an error that gives its number, counted from 1.
Result<Config> Config::Parse(std::string_view text) {
  Config cfg;
  std::string current = std::string(kDefaultSection);
  std::string lastOption;
  bool haveLast = false;
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line may lack a newline; it then ends with the text.
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = Trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    ++lineNo;
    if (line.empty() || line[0] == '#' || line[0] == ';' || (line.size() >= 3 && EqualFold(line.substr(0, 3), "rem"))) {
      if (nl == text.size()) break;
      continue;
    }
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      std::string_view name = Trim(line.substr(1, line.size() - 2));
      if (name.empty()) {
        return Error(log::Sprintf("could not parse line %zu: empty section name", lineNo));
      }
      current = std::string(name);
      // Added at once, so that a section without options still exists. A repeated header continues
      // the earlier section.
      cfg.GetOrAddSection(current);
      // Keeps a continuation line from being attached to an option of the previous section.
      haveLast = false;
    } else {
      // The first separator wins: "a = b:c" gives "a" the value "b:c". A line that starts with a
      // separator has no name and is treated as a continuation.
      size_t sep = line.find_first_of("=:");
      if (sep != std::string_view::npos && sep > 0) {
        std::string_view name = Trim(line.substr(0, sep));
        std::string_view value = StripComment(Trim(line.substr(sep + 1)));
        cfg.Set(current, name, std::string(value));
        lastOption = Lower(name);
        haveLast = true;
      } else if (haveLast) {
        Section& s = cfg.GetOrAddSection(current);
        // lastOption is in lower case, like the keys Set stores, so this finds the existing value.
        // "a = 1" followed by a line "2" yields "1\n2"; blank and comment lines in between don't
        // end the value.
        std::string& v = s.values[lastOption];
        v.push_back('\n');
        v.append(StripComment(line));
      } else {
        return Error(log::Sprintf("could not parse line %zu: %.*s", lineNo, static_cast<int>(line.size()), line.data()));
      }
    }
    if (nl == text.size()) break;
  }
  return cfg;
}

Result<Config> Config::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error(log::Sprintf("open %s: %s", path.c_str(), std::strerror(errno)));
  }
  std::ostringstream buf;
  // For an empty file this sets the fail bit on buf, not on in, so the file loads as an empty
  // configuration.
  buf << in.rdbuf();
  if (in.bad()) {
    return Error(log::Sprintf("read %s: %s", path.c_str(), std::strerror(errno)));
  }
  return Parse(buf.str());
}

const Config::Section* Config::FindSection(std::string_view section) const {
  for (const auto& s : sections_) {
    if (EqualFold(s.name, section)) return &s;
  }
  return nullptr;
}

Config::Section& Config::GetOrAddSection(std::string_view section) {
  for (auto& s : sections_) {
    if (EqualFold(s.name, section)) return s;
  }
  // The spelling seen first is the one Sections reports.
  sections_.push_back(Section{std::string(section), {}, {}});
  return sections_.back();
}

void Config::Set(std::string_view section, std::string_view option, std::string value) {
  Section& s = GetOrAddSection(section);
  std::string key = Lower(option);
  auto [it, inserted] = s.values.insert_or_assign(key, std::move(value));
  // A repeated option replaces the value but keeps its first place in the order.
  if (inserted) s.order.push_back(key);
}

bool Config::HasSection(std::string_view section) const { return FindSection(section) != nullptr; }

// Looks in the given section only, with no fallback to the default section.
bool Config::HasOption(std::string_view section, std::string_view option) const {
  const Section* s = FindSection(section);
  return s && s->values.count(Lower(option)) > 0;
}

std::vector<std::string> Config::Sections() const {
  std::vector<std::string> out;
  for (const auto& s : sections_) out.push_back(s.name);
  return out;
}

Result<std::vector<std::string>> Config::Options(std::string_view section) const {
  const Section* s = FindSection(section);
  if (!s) return SectionNotFound(section);
  // The section's own options come first. A name that is also in the default section appears
  // twice.
  std::vector<std::string> out = s->order;
  if (!EqualFold(section, kDefaultSection)) {
    if (const Section* d = FindSection(kDefaultSection)) {
      out.insert(out.end(), d->order.begin(), d->order.end());
    }
  }
  return out;
}

// An option that exists only in the default section is not found here; GetString uses that section
// just to resolve references.
Result<std::string> Config::GetRawString(std::string_view section, std::string_view option) const {
  const Section* s = FindSection(section);
  if (!s) return SectionNotFound(section);
  auto it = s->values.find(Lower(option));
  if (it == s->values.end()) return OptionNotFound(option);
  return it->second;
}

// Works in rounds on a copy of the value. With a = "%(b)s/x", b = "%(c)s" and c = "1", the first
// round gives "%(c)s/x", the second "1/x", and the third finds no reference and returns.
Result<std::string> Config::GetString(std::string_view section, std::string_view option) const {
  auto raw = GetRawString(section, option);
  if (!raw.ok()) return raw;
  std::string value = std::move(*raw);
  const Section* s = FindSection(section);
  const Section* d = FindSection(kDefaultSection);
  auto tooLong = [] {
    return Error(log::Sprintf("value too long while unfolding variables: more than %zu bytes", kMaxUnfoldedSize),
                 kValueTooLong);
  };
  for (int depth = 0;; ++depth) {
    size_t start = value.find("%(");
    if (start == std::string::npos) return value;
    // A cycle such as a = "%(a)s" never runs out of references, so the number of rounds is
    // limited.
    if (depth >= kMaxReferenceDepth) {
      return Error(log::Sprintf("possible cycle while unfolding variables: max depth of %d reached",
                                kMaxReferenceDepth),
                   kReferenceTooDeep);
    }
    // Replace every reference of this round; nested references are
    // resolved in the next round.
    std::string out;
    size_t pos = 0;
    bool replaced = false;
    while ((start = value.find("%(", pos)) != std::string::npos) {
      size_t end = value.find(")s", start + 2);
      if (end == std::string::npos) break;
      // For "%(ab)s" at position 0, end is 4, the name is the 2 characters from position 2, and
      // pos moves to 6.
      std::string name = Lower(std::string_view(value).substr(start + 2, end - start - 2));
      const std::string* target = nullptr;
      if (s) {
        auto it = s->values.find(name);
        if (it != s->values.end()) target = &it->second;
      }
      // An empty value counts as missing here: the default section is tried next, and if that is
      // empty too the reference fails.
      if ((!target || target->empty()) && d) {
        auto it = d->values.find(name);
        if (it != d->values.end()) target = &it->second;
      }
      if (!target || target->empty()) return OptionNotFound(name);
      // Checked before appending, since values that repeat references can grow many times over
      // within few rounds.
      if (out.size() + (start - pos) + target->size() > kMaxUnfoldedSize) return tooLong();
      out.append(value, pos, start - pos);
      out.append(*target);
      pos = end + 2;
      replaced = true;
    }
    out.append(value, pos, std::string::npos);
    if (replaced && out.size() > kMaxUnfoldedSize) return tooLong();
    value = std::move(out);
    // Only an unclosed "%(" is left, which stays as literal text; going on would end in the depth
    // error.
    if (!replaced) return value;
  }
}

// Case is ignored, so "Yes" is true. Empty text matches neither list and is an error.
Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "true", "y", "yes", "on"};
  static constexpr std::string_view kFalse[] = {"0", "f", "false", "n", "no", "off"};
  for (auto t : kTrue) {
    if (EqualFold(text, t)) return true;
  }
  for (auto f : kFalse) {
    if (EqualFold(text, f)) return false;
  }
  return Error(log::Sprintf("could not parse bool value: %.*s", static_cast<int>(text.size()), text.data()));
}

Result<bool> Config::GetBool(std::string_view section, std::string_view option) const {
  auto v = GetString(section, option);
  if (!v.ok()) return v.error();
  return ParseBool(Trim(*v));
}

Result<int64_t> Config::GetInt(std::string_view section, std::string_view option) const {
  auto v = GetString(section, option);
  if (!v.ok()) return v.error();
  std::string_view t = Trim(*v);
  if (t.empty()) return Error("could not parse integer value: empty");
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return Error(log::Sprintf("could not parse integer value: %s", v->c_str()));
  uint64_t acc = 0;
  // The negative range reaches one further than the positive one.
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return Error(log::Sprintf("could not parse integer value: %s", v->c_str()));
    uint64_t d = static_cast<uint64_t>(t[i] - '0');
    // Tests for overflow before multiplying. With acc at 922337203685477580, a positive number may
    // end in 7 but not in 8, while a negative one may end in 8.
    if (acc > (limit - d) / 10) return Error(log::Sprintf("integer value out of range: %s", v->c_str()));
    acc = acc * 10 + d;
  }
  // The magnitude of INT64_MIN doesn't fit in int64_t, so it can't be converted and negated like
  // the others.
  if (neg) return acc == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(acc);
  return static_cast<int64_t>(acc);
}

// The fallback covers every error, including a broken reference, but not an option that is present
// and empty.
std::string Config::GetStringOr(std::string_view section, std::string_view option, std::string_view fallback) const {
  auto v = GetString(section, option);
  return v.ok() ? std::move(*v) : std::string(fallback);
}

bool Config::GetBoolOr(std::string_view section, std::string_view option, bool fallback) const {
  auto v = GetBool(section, option);
  return v.ok() ? *v : fallback;
}

// Text that is no integer or is out of range also gives the fallback, without a report.
int64_t Config::GetIntOr(std::string_view section, std::string_view option, int64_t fallback) const {
  auto v = GetInt(section, option);
  return v.ok() ? *v : fallback;
}

// Replaces "$(NAME)", where NAME starts with a letter and goes on with letters, digits or
// underscores. Inserted text is not scanned again, so a variable's own "$(" stays as it is.
std::string ExpandEnv(std::string_view value) {
  std::string out;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t start = value.find("$(", pos);
    if (start == std::string_view::npos) break;
    size_t i = start + 2;
    bool valid = i < value.size() && std::isalpha(static_cast<unsigned char>(value[i]));
    size_t j = i;
    if (valid) {
      while (j < value.size() && (std::isalnum(static_cast<unsigned char>(value[j])) || value[j] == '_')) ++j;
      valid = j < value.size() && value[j] == ')';
    }
    if (!valid) {
      // Copies just the "$(" and resumes behind it, so that a valid reference nested further on is
      // still expanded.
      out.append(value.substr(pos, start + 2 - pos));
      pos = start + 2;
      continue;
    }
    out.append(value.substr(pos, start - pos));
    std::string name(value.substr(i, j - i));
    if (const char* env = std::getenv(name.c_str())) {
      out.append(env);
    } else {
      // An unset variable leaves its bare name: "$(FOO)" becomes "FOO". One that is set but empty
      // leaves nothing.
      out.append(name);
    }
    pos = j + 1;
  }
  out.append(value.substr(pos));
  return out;
}

Result<std::string> GetStringOptionWithEnv(const Config& config, std::string_view section, std::string_view option) {
  auto v = config.GetString(section, option);
  if (!v.ok()) return v;
  // Expanding last means a "$(" brought in by a reference is expanded, while a "%(" from the
  // environment is not unfolded.
  return ExpandEnv(*v);
}

Result<std::map<std::string, std::string>> GetStringOptions(const Config& config, std::string_view section,
                                                            bool ignoreErrors) {
  std::map<std::string, std::string> result;
  auto options = config.Options(section);
  // A missing section gives an empty map, not an error, whatever ignoreErrors says.
  if (!options.ok() || options->empty()) return result;
  for (const auto& option : *options) {
    if (!config.HasOption(section, option)) continue;  // only in "default"
    auto v = GetStringOptionWithEnv(config, section, option);
    if (!v.ok()) {
      // The option itself exists, so this code means that its value refers to a missing or empty
      // one. Such an option is left out even when errors count; a cycle or an oversized value is
      // then returned.
      if (ignoreErrors || v.error().Is(kOptionNotFound)) continue;
      return v.error();
    }
    result[option] = std::move(*v);
  }
  return result;
}

}  // namespace signaling::config
