// The metric catalogue of both programs: every family registered once with
// its kind, labels and help text, and the Grafana dashboard asking only for
// families that exist.
#include "cmd/server/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/proxy/metrics.h"
#include "sfu/janus/metrics.h"

namespace signaling::cmd {
namespace {

// Checks a hand-written table of metric families against what the collectors describe and what a
// registry reports as registered, then checks the dashboard's queries against the same
// descriptions. RegisterProgram fills a registry, while ProgramCollectors and Descriptions give
// kind, help and labels by name for the same program. The dashboard tests gather PromQL from the
// JSON, reduce it to metric names with MetricNames and look those up in the merged descriptions of
// both programs. The enum values are bits, so kBoth is 1 | 2 = 3 and a mask test tells whether a
// program should have a family.
enum Program { kServer = 1, kProxy = 2, kBoth = 3 };

// One expected row of the catalogue. The string views point at literals, so they stay valid for
// the whole run.
struct Family {
  std::string_view name;
  std::string_view type;
  // Compared as a vector with the described label names, so the order counts as well as the names.
  std::vector<std::string> labels;
  std::string_view help;
  // A mask of Program bits, kept as int because it is tested with & against a single program.
  int programs;
};

// What dashboards and alerts read. The families of the connections to
// proxies are listed apart (kProxyConnectionFamilies).
const std::vector<Family>& Catalogue() {
  // Built on the first call and shared by reference afterwards. The tests search it linearly by
  // name, so the grouping of the rows matters only to readers.
  static const std::vector<Family> families = {
      // Backend integration.
      {"signaling_backend_current", "gauge", {}, "The current number of configured backends", kServer},
      {"signaling_backend_session_limit", "gauge", {"backend"}, "The session limit of a backend", kBoth},
      {"signaling_backend_session_limit_exceeded_total", "counter", {"backend"},
       "The number of times the session limit exceeded", kBoth},
      {"signaling_backend_client_requests_total", "counter", {"backend"},
       "The total number of backend client requests", kBoth},
      {"signaling_backend_client_requests_duration", "histogram", {"backend"},
       "The duration of backend client requests in seconds", kBoth},
      {"signaling_backend_client_requests_errors_total", "counter", {"backend", "error"},
       "The total number of backend client requests that had an error", kBoth},
      {"signaling_http_client_pool_connections", "gauge", {"host"},
       "The current number of HTTP client connections per host", kBoth},
      // Hub, sessions and rooms.
      {"signaling_client_countries_total", "counter", {"country"}, "The total number of connections by country",
       kServer},
      {"signaling_hub_rooms", "gauge", {"backend"}, "The current number of rooms per backend", kServer},
      {"signaling_hub_sessions", "gauge", {"backend", "clienttype"}, "The current number of sessions per backend",
       kServer},
      {"signaling_hub_sessions_total", "counter", {"backend", "clienttype"},
       "The total number of sessions per backend", kServer},
      {"signaling_hub_sessions_resume_total", "counter", {"backend", "clienttype"},
       "The total number of resumed sessions per backend", kServer},
      {"signaling_hub_sessions_resume_failed_total", "counter", {},
       "The total number of failed session resume requests", kServer},
      {"signaling_server_messages_total", "counter", {"type"}, "The total number of signaling messages", kServer},
      {"signaling_room_sessions", "gauge", {"backend", "room", "clienttype"},
       "The current number of sessions in a room", kServer},
      {"signaling_call_sessions", "gauge", {"backend", "room", "clienttype"},
       "The current number of sessions in a call", kServer},
      {"signaling_call_sessions_total", "counter", {"backend", "clienttype"},
       "The total number of sessions in a call", kServer},
      {"signaling_call_rooms_total", "counter", {"backend"}, "The total number of rooms with an active call",
       kServer},
      // Client connections.
      {"signaling_client_rtt", "histogram", {}, "The roundtrip time of WebSocket ping messages in milliseconds",
       kBoth},
      {"signaling_client_bytes_total", "counter", {"direction"},
       "The total number of bytes sent to or received by clients", kBoth},
      {"signaling_client_messages_total", "counter", {"direction"},
       "The total number of messages sent to or received by clients", kBoth},
      // Common services and cluster.
      {"signaling_throttle_delayed_total", "counter", {"action", "delay"}, "The total number of delayed requests",
       kBoth},
      {"signaling_throttle_bruteforce_total", "counter", {"action"},
       "The total number of rejected bruteforce requests", kBoth},
      {"signaling_grpc_clients", "gauge", {}, "The current number of GRPC clients", kServer},
      {"signaling_grpc_client_calls_total", "counter", {"method"}, "The total number of GRPC client calls", kServer},
      {"signaling_grpc_server_calls_total", "counter", {"method"}, "The total number of GRPC server calls", kServer},
      // Media layer, common to both kinds.
      {"signaling_mcu_publishers", "gauge", {"type"}, "The current number of publishers", kBoth},
      {"signaling_mcu_publishers_total", "counter", {"type"}, "The total number of created publishers", kBoth},
      {"signaling_mcu_subscribers", "gauge", {"type"}, "The current number of subscribers", kBoth},
      {"signaling_mcu_subscribers_total", "counter", {"type"}, "The total number of created subscribers", kBoth},
      {"signaling_mcu_nopublisher_total", "counter", {"type"},
       "The total number of subscribe requests where no publisher exists", kBoth},
      {"signaling_mcu_messages_total", "counter", {"type"}, "The total number of MCU messages", kBoth},
      // Janus media server.
      {"signaling_mcu_subscriber_streams", "gauge", {"type"}, "The current number of subscribed media streams",
       kBoth},
      {"signaling_mcu_publisher_streams", "gauge", {"type"}, "The current number of published media streams",
       kBoth},
      {"signaling_mcu_bandwidth", "gauge", {"direction"}, "The current bandwidth in bytes per second", kBoth},
      {"signaling_mcu_selected_candidate_total", "counter", {"origin", "type", "transport", "family"},
       "Total number of selected candidates", kBoth},
      {"signaling_mcu_peerconnection_state_total", "counter", {"state", "reason"},
       "Total number of PeerConnections states", kBoth},
      {"signaling_mcu_ice_state_total", "counter", {"state"}, "Total number of ICE connection states", kBoth},
      {"signaling_mcu_dtls_state_total", "counter", {"state"}, "Total number of DTLS connection states", kBoth},
      {"signaling_mcu_slow_link_total", "counter", {"media", "direction"}, "Total number of slow link events",
       kBoth},
      {"signaling_mcu_media_rtt", "histogram", {"media"}, "The roundtrip time of WebRTC media in milliseconds",
       kBoth},
      {"signaling_mcu_media_jitter", "histogram", {"media", "origin"}, "The jitter of WebRTC media in milliseconds",
       kBoth},
      {"signaling_mcu_media_codecs_total", "counter", {"media", "codec"}, "The total number of codecs", kBoth},
      {"signaling_mcu_media_nacks_total", "counter", {"media", "direction"}, "The total number of NACKs", kBoth},
      {"signaling_mcu_media_retransmissions_total", "counter", {"media"},
       "The total number of received retransmissions", kBoth},
      {"signaling_mcu_media_bytes_total", "counter", {"media", "direction"},
       "The total number of media bytes sent / received", kBoth},
      {"signaling_mcu_media_lost_total", "counter", {"media", "origin"}, "The total number of lost media packets",
       kBoth},
      // Proxy program.
      {"signaling_proxy_sessions", "gauge", {}, "The current number of sessions", kProxy},
      {"signaling_proxy_sessions_total", "counter", {}, "The total number of created sessions", kProxy},
      {"signaling_proxy_sessions_resumed_total", "counter", {}, "The total number of resumed sessions", kProxy},
      {"signaling_proxy_load", "gauge", {}, "The current load of the signaling proxy", kProxy},
      {"signaling_proxy_publishers", "gauge", {"type"}, "The current number of publishers", kProxy},
      {"signaling_proxy_publishers_total", "counter", {"type"}, "The total number of created publishers", kProxy},
      {"signaling_proxy_subscribers", "gauge", {"type"}, "The current number of subscribers", kProxy},
      {"signaling_proxy_subscribers_total", "counter", {"type"}, "The total number of created subscribers", kProxy},
      {"signaling_proxy_command_messages_total", "counter", {"type"}, "The total number of command messages",
       kProxy},
      {"signaling_proxy_payload_messages_total", "counter", {"type"}, "The total number of payload messages",
       kProxy},
      {"signaling_proxy_token_errors_total", "counter", {"reason"}, "The total number of token errors", kProxy},
  };
  return families;
}

// The server's families of its connections to proxies (media type "proxy"),
// with their kinds.
const std::map<std::string, std::string>& ProxyConnectionFamilies() {
  // The kinds are written by hand because no collector used here describes these families. The
  // catalogue test expects the names to be absent from both programs, and the dashboard test takes
  // the kinds from here.
  static const std::map<std::string, std::string> families = {
      {"signaling_mcu_backend_connections", "gauge"},
      {"signaling_mcu_backend_load", "gauge"},
      {"signaling_mcu_backend_usage", "gauge"},
      {"signaling_mcu_backend_bandwidth", "gauge"},
      {"signaling_mcu_no_backend_available_total", "counter"},
  };
  return families;
}

// The collectors each program registers: at start, then for its media layer
// of type "janus".
metrics::Collectors ProgramCollectors(Program program) {
  // Only builds a list and registers nothing. RegisterProgram does the registering by its own
  // calls, so the two functions must name the same collectors or the catalogue test compares
  // different sets.
  metrics::Collectors all = program == kServer ? ServerCollectors() : proxy::ProgramCollectors();
  // The common and janus collectors are appended for both programs, which is why the media
  // families in the catalogue are marked kBoth.
  const auto& common = sfu::GetCommonMetrics().Collectors();
  const auto& janus = sfu::janus::GetJanusMetrics().Collectors();
  all.insert(all.end(), common.begin(), common.end());
  all.insert(all.end(), janus.begin(), janus.end());
  return all;
}

// Indexes the descriptions by family name. A name met twice fails the running test, and the later
// description then replaces the earlier one.
std::map<std::string, metrics::Desc> Descriptions(const metrics::Collectors& collectors) {
  std::map<std::string, metrics::Desc> out;
  for (const auto& c : collectors) {
    for (auto& d : c->Describe()) {
      // EXPECT and not ASSERT, because a failing ASSERT does a plain return, which a function with
      // a result cannot contain.
      EXPECT_EQ(out.count(d.name), 0u) << d.name << " is described twice";
      out[d.name] = d;
    }
  }
  return out;
}

// Fills the program's registry the way the program does.
void RegisterProgram(Program program, metrics::Registry& registry) {
  // The two programs reach the same media families by different calls: the server names the media
  // type and passes its metric groups, the proxy registers the common and janus groups directly.
  if (program == kServer) {
    metrics::RegisterAll(registry, ServerCollectors());
    // A failure here leaves only this helper. The calling test goes on and then reports the
    // families that are not registered.
    ASSERT_TRUE(sfu::RegisterMediaMetrics("janus", ServerMediaMetricGroups(), registry).ok());
  } else {
    metrics::RegisterAll(registry, proxy::ProgramCollectors());
    sfu::RegisterCommonMetrics(registry);
    sfu::janus::RegisterJanusMetrics(registry);
  }
}

// Works in both directions. Every catalogue row must be registered or absent as its mask says, and
// every described media family must have a row.
TEST(MetricCatalogueTest, EachProgramRegistersItsFamiliesWithKindLabelsAndHelp) {
  for (Program program : {kServer, kProxy}) {
    SCOPED_TRACE(program == kServer ? "server" : "proxy");
    // A new registry for each program, so that the server's families cannot be mistaken for the
    // proxy's.
    metrics::Registry registry;
    RegisterProgram(program, registry);
    const auto descs = Descriptions(ProgramCollectors(program));
    for (const auto& f : Catalogue()) {
      SCOPED_TRACE(std::string(f.name));
      // For a kServer row and the proxy, 1 & 2 is 0, so the family must be absent. For a kBoth
      // row, 3 & 2 is 2, so it must be there.
      const bool expected = (f.programs & program) != 0;
      EXPECT_EQ(registry.IsRegistered(f.name), expected);
      // An absent family has no description to compare, so its row is finished here.
      if (!expected) continue;
      auto it = descs.find(std::string(f.name));
      // Guards the dereferences below. Being an ASSERT, it ends the whole test, and the remaining
      // rows are not checked.
      ASSERT_NE(it, descs.end());
      EXPECT_EQ(metrics::TypeName(it->second.type), f.type);
      EXPECT_EQ(it->second.help, f.help);
      EXPECT_EQ(it->second.labelNames, f.labels);
    }
    // Nothing beyond the catalogue under the media subsystem: the other
    // kind's families stay away.
    for (const auto& [name, desc] : descs) {
      // The reverse check covers only this prefix. A new family with another prefix passes without
      // a catalogue row.
      if (!name.starts_with("signaling_mcu_")) continue;
      bool listed = std::any_of(Catalogue().begin(), Catalogue().end(),
                                [&](const Family& f) { return f.name == name; });
      EXPECT_TRUE(listed) << name;
    }
    // Both programs were set up with the janus media type, so the families of proxy connections
    // must be missing from each registry.
    for (const auto& [name, kind] : ProxyConnectionFamilies()) EXPECT_FALSE(registry.IsRegistered(name)) << name;
  }
}

// Registers the same collectors twice in one registry and counts the TYPE lines of the text
// output, of which each family may have only one.
TEST(MetricCatalogueTest, RegisteringAgainExposesEachFamilyOnce) {
  for (Program program : {kServer, kProxy}) {
    metrics::Registry registry;
    RegisterProgram(program, registry);
    RegisterProgram(program, registry);  // a reload, a media layer built again
    // Unlabelled families show with their value at once; give every vector
    // a child so that all of them show.
    sfu::GetCommonMetrics().publishersCurrent->WithLabelValues("video");
    const std::string text = registry.Exposition();
    // Maps a family name to the number of TYPE lines seen for it.
    std::map<std::string, int> types;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // The prefix "# TYPE " has 7 characters, so the name starts at index 7 and runs to the next
      // space. For "# TYPE signaling_hub_rooms gauge" that space is at 26, which gives substr(7,
      // 19), the name alone.
      if (line.starts_with("# TYPE ")) ++types[line.substr(7, line.find(' ', 7) - 7)];
    }
    // Looks for one family by name first, because the loop below would also pass if no TYPE line
    // had been found. A missing name reads as 0 and fails.
    EXPECT_EQ(types["signaling_mcu_publishers"], 1);
    for (const auto& [name, count] : types) EXPECT_EQ(count, 1) << name;
    // Clears the child again, so that the next program and later tests do not find a value left
    // over in the shared vector.
    sfu::GetCommonMetrics().publishersCurrent->Reset();
  }
}

// ---------------------------------------------------------------------------
// The Grafana dashboard.

// MetricNames returns the metric names a PromQL expression selects: the
// identifiers that are not functions, keywords, label names (in braces or
// after by/without/on/ignoring/group_*), durations, numbers or strings.
std::vector<std::string> MetricNames(std::string_view expr) {
  // Aggregation operators may be followed by their by/without clause
  // before the parenthesis, so they count as keywords.
  static const std::set<std::string_view> kKeywords = {
      "by",    "without", "on",     "ignoring", "group_left", "group_right", "bool",         "and",
      "or",    "unless",  "offset", "inf",      "nan",        "Inf",         "NaN",          "sum",
      "min",   "max",     "avg",    "group",    "stddev",     "stdvar",      "count",        "count_values",
      "topk",  "bottomk", "quantile"};
  // The parenthesis after these words holds label names, not an expression, so it is skipped
  // whole. They are in kKeywords too, but this set is asked first.
  static const std::set<std::string_view> kLabelLists = {"by", "without", "on", "ignoring", "group_left",
                                                         "group_right"};
  // Keeps the order of the expression and any repeats. The callers compare it as a list or look up
  // each entry.
  std::vector<std::string> names;
  // The colon is allowed in Prometheus metric names. The cast is needed because std::isalpha is
  // undefined for a negative char value.
  auto isStart = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; };
  auto isPart = [&](char c) { return isStart(c) || std::isdigit(static_cast<unsigned char>(c)); };
  // Returns the index just after the closing character. Quoted text on the way is jumped over, so
  // a closing brace inside a label value does not end the selector.
  auto skipTo = [&](size_t i, char close) {
    while (i < expr.size() && expr[i] != close) {
      if (expr[i] == '"' || expr[i] == '\'') {
        // Steps past the opening quote and remembers it. A backslash takes the next character with
        // it, so an escaped quote does not end the string, and the increment after this block
        // steps over the closing quote.
        char q = expr[i++];
        while (i < expr.size() && expr[i] != q) i += expr[i] == '\\' ? 2 : 1;
      }
      ++i;
    }
    // With no closing character this lies beyond the end of the expression. The main loop tests i
    // against the size and simply stops.
    return i + 1;
  };
  size_t i = 0;
  // Each branch moves i forward by at least one, so the scan ends for every input, including
  // malformed expressions.
  while (i < expr.size()) {
    char c = expr[i];
    // Text in quotes can look like identifiers and must not reach the name branch.
    if (c == '"' || c == '\'' || c == '`') {
      i = skipTo(i + 1, c);
    } else if (c == '{') {
      // Skips the label matchers, whose label names would otherwise be taken for metrics.
      i = skipTo(i + 1, '}');
    } else if (c == '[') {
      // Skips the range, as in [5m] or [$__rate_interval].
      i = skipTo(i + 1, ']');
    } else if (c == '$') {  // a dashboard variable
      // The variable's name is consumed with the dollar sign. Otherwise the word after it would be
      // reported as a metric.
      ++i;
      while (i < expr.size() && isPart(expr[i])) ++i;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      while (i < expr.size() && (isPart(expr[i]) || expr[i] == '.')) ++i;
    } else if (isStart(c)) {
      // Words inside numbers never start here: the branch above takes 2e3 or 5m as a whole, so
      // neither e3 nor m becomes a name.
      size_t start = i;
      while (i < expr.size() && isPart(expr[i])) ++i;
      std::string_view word = expr.substr(start, i - start);
      // Looks ahead without moving i, because PromQL allows spaces between a word and its
      // parenthesis.
      size_t next = i;
      while (next < expr.size() && std::isspace(static_cast<unsigned char>(expr[next]))) ++next;
      // A word directly before a parenthesis is a function or operator. In "sum by (le) (x)" the
      // word sum is not, which is why the aggregation operators are listed as keywords.
      const bool call = next < expr.size() && expr[next] == '(';
      if (kLabelLists.count(word)) {
        // For "by (le) (rate(x))" next is at the first parenthesis, and the scan continues after
        // "le)". Without a parenthesis, as with a bare group_left, only the word itself is
        // dropped.
        if (call) i = skipTo(next + 1, ')');
      } else if (!call && !kKeywords.count(word)) {
        // Copies the word, since it is a view into the caller's expression.
        names.emplace_back(word);
      }
    } else {
      // Spaces, operators and parentheses are passed one at a time, so the content of nested calls
      // is scanned like the rest.
      ++i;
    }
  }
  return names;
}

// Covers the forms that could yield false names: grouping clauses before and after the operand,
// variables, vector matching, modifiers and braces inside a label value.
TEST(DashboardTest, ExpressionParserFindsMetricNames) {
  struct Case {
    std::string_view expr;
    std::vector<std::string> names;
  };
  // In the fourth case rate is dropped as a call, [1m] as a range, "on (instance)" and "group_left
  // (job)" as label lists, bool as a keyword and 2e3 as a number, which leaves a_total and b.
  const Case cases[] = {
      {"sum(signaling_hub_sessions)", {"signaling_hub_sessions"}},
      {R"(sum by (backend, clienttype) (rate(signaling_hub_sessions_total{backend=~"$backend"}[$__rate_interval])))",
       {"signaling_hub_sessions_total"}},
      {"histogram_quantile(0.95, sum by (le) (rate(signaling_client_rtt_bucket[5m])))",
       {"signaling_client_rtt_bucket"}},
      {"rate(a_total[1m]) / on (instance) group_left (job) b > bool 2e3", {"a_total", "b"}},
      {"max without (instance) (c) + count by (x) (d)", {"c", "d"}},
      {R"(x{l="a}b{c"} offset 5m or y)", {"x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MetricNames(c.expr), c.names) << c.expr;
}

// Collects the PromQL of the dashboard: every "expr" of a panel target and
// every template variable's query.
void CollectExpressions(const boost::json::value& v, std::vector<std::string>& out) {
  // Walks the whole tree depth first, so the nesting of rows and panels does not matter. Scalars
  // end the recursion.
  if (v.is_object()) {
    const auto& o = v.as_object();
    for (const auto& [key, value] : o) {
      // Takes only strings under the key "expr". The queries of template variables have another
      // key and are added by the test below.
      if (key == "expr" && value.is_string()) out.emplace_back(value.as_string());
      CollectExpressions(value, out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) CollectExpressions(e, out);
  }
}

// Resolves every metric name used by the dashboard to a known family, then asks that a fixed list
// of families is among those used.
TEST(DashboardTest, QueriesUseOnlyRegisteredFamilies) {
  // The directory macro must expand to a string literal, because it is joined with the path at
  // compile time. The test therefore reads the source tree and does not depend on the working
  // directory.
  std::ifstream in(SIGNALING_SOURCE_DIR "/docs/grafana/signaling.json");
  ASSERT_TRUE(in) << "docs/grafana/signaling.json is missing";
  std::stringstream content;
  content << in.rdbuf();
  boost::system::error_code ec;
  // This overload reports a syntax error through ec and does not throw. The ASSERT that follows
  // keeps the test from walking a value that was not parsed.
  auto dashboard = boost::json::parse(content.str(), ec);
  ASSERT_FALSE(ec) << ec.message();

  std::vector<std::string> exprs;
  CollectExpressions(dashboard, exprs);
  // label_values(metric, label) of the template variables.
  if (const auto* templating = dashboard.as_object().if_contains("templating")) {
    for (const auto& var : templating->as_object().at("list").as_array()) {
      // The query of a variable is either a string or an object with a nested "query" string. Both
      // forms end up in text, and anything else leaves it empty and is passed over below.
      const auto* query = var.as_object().if_contains("query");
      std::string text;
      if (query && query->is_string()) text = query->as_string();
      if (query && query->is_object() && query->as_object().if_contains("query")) {
        text = query->as_object().at("query").as_string();
      }
      auto open = text.find("label_values(");
      if (open == std::string::npos) continue;
      auto comma = text.find(',', open);
      // The one-argument form label_values(label) has no comma and names no metric, so there is
      // nothing to check.
      if (comma == std::string::npos) continue;
      // "label_values(" has 13 characters. For "label_values(signaling_hub_rooms, backend)" open
      // is 0 and comma is 32, so 19 characters are taken. A comma inside a selector cuts the text
      // there, but the metric name before the brace is still found.
      exprs.push_back(text.substr(open + 13, comma - open - 13));
    }
  }
  // A lower bound on what was collected. If the walk found nothing, the loop over the expressions
  // would have nothing to fail on.
  ASSERT_GE(exprs.size(), 10u);

  std::map<std::string, std::string> kinds;  // name -> type
  // Merges both programs, since one dashboard shows the server and the proxy. Families they share
  // are simply written twice.
  for (Program program : {kServer, kProxy}) {
    for (const auto& [name, desc] : Descriptions(ProgramCollectors(program))) {
      kinds[name] = std::string(metrics::TypeName(desc.type));
    }
  }
  // The process collector is in neither program's list above, so its families are added
  // separately.
  for (const auto& d : metrics::NewProcessCollector()->Describe()) kinds[d.name] = std::string(metrics::TypeName(d.type));
  // Adds the hand-written kinds, as no collector gathered above describes these families.
  for (const auto& [name, kind] : ProxyConnectionFamilies()) kinds[name] = kind;

  // Holds family names with histogram suffixes removed, so that the list at the end can name a
  // histogram by its family.
  std::set<std::string> used;
  for (const auto& expr : exprs) {
    SCOPED_TRACE(expr);
    auto names = MetricNames(expr);
    // An expression without any metric name fails too. It would otherwise pass unnoticed, because
    // the loop below has no entries.
    EXPECT_FALSE(names.empty());
    for (const auto& name : names) {
      std::string family = name;
      for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
        // A suffix is removed only if the full name is unknown, so a family whose own name ends in
        // _count is kept. The name signaling_client_rtt_bucket is not described, becomes
        // signaling_client_rtt, and that must be a histogram.
        if (kinds.count(name) == 0 && name.ends_with(suffix)) {
          family = name.substr(0, name.size() - suffix.size());
          auto it = kinds.find(family);
          EXPECT_TRUE(it != kinds.end() && it->second == "histogram") << name;
        }
      }
      EXPECT_TRUE(kinds.count(family)) << "unknown metric " << name;
      // Looks for the function anywhere in the expression text, not only around this metric.
      if (name.ends_with("_bucket")) EXPECT_NE(expr.find("histogram_quantile"), std::string::npos) << name;
      used.insert(family);
    }
  }
  // The areas an operator looks at first.
  for (const char* name : {"signaling_hub_sessions", "signaling_hub_rooms", "signaling_server_messages_total",
                           "signaling_backend_client_requests_duration", "signaling_mcu_publishers",
                           "signaling_mcu_subscribers", "signaling_mcu_bandwidth", "signaling_mcu_backend_load",
                           "signaling_grpc_client_calls_total", "signaling_proxy_load"}) {
    // Uses in template variables count as well, because their metrics went through the same list
    // of expressions.
    EXPECT_TRUE(used.count(name)) << name << " has no panel";
  }
}

}  // namespace
}  // namespace signaling::cmd
