/*
 * Exposes CPU time, memory, start time and descriptor counts of the running process, read anew
 * from /proc and the resource limits on each WriteText. The kFamilies table supplies names, help
 * and types both for Describe and for the output, and the values are matched to it by position. If
 * the stat line is absent or too short, the collector writes nothing at all.
 */
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/registry.h"

namespace signaling::metrics {

namespace {

// ok turns true only after the last field has been converted.
struct ProcessStats {
  bool ok = false;
  double cpuSeconds = 0;
  double virtualBytes = 0;
  double residentBytes = 0;
  double startTime = 0;
};

// Boot time in seconds since the epoch, from the "btime " line, whose six-character prefix is cut
// off. Gives 0 when there is no such line.
double bootTime() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

ProcessStats readStats() {
  ProcessStats stats;
  std::ifstream in("/proc/self/stat");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may contain blanks: parse after its ")".
  auto close = content.rfind(')');
  if (close == std::string::npos) return stats;
  // Skips the ")" and the blank after it, so that the state is the first field read.
  std::istringstream fields(content.substr(close + 2));
  // Field n of the stat line is therefore f[n - 3]: utime, field 14, is f[11]. The highest index
  // used is 21, hence the check for 22 entries.
  std::vector<std::string> f;  // f[0] is field 3 (state)
  for (std::string field; fields >> field;) f.push_back(field);
  if (f.size() < 22) return stats;
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
  // Both times are in clock ticks: at 100 ticks per second, 250 + 50 ticks make 3 seconds.
  stats.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;  // utime, stime
  // starttime counts ticks since boot, so the boot time turns it into epoch seconds.
  stats.startTime = bootTime() + std::stod(f[19]) / ticks;            // starttime
  stats.virtualBytes = std::stod(f[20]);                               // vsize
  stats.residentBytes = std::stod(f[21]) * pageSize;                   // rss in pages
  stats.ok = true;
  return stats;
}

double openFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  double count = 0;
  while (dirent* entry = readdir(dir)) {
    // Leaves out "." and "..", as descriptors are listed by number.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the descriptor of the listing itself
}

// Reports the soft limit, with 0 standing for both "unlimited" and a failed call.
double maxFds() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<double>(limit.rlim_cur);
}

// Hides the Family class of metrics.h inside this unnamed namespace. Outside it, the bare name
// would be ambiguous.
struct Family {
  const char* name;
  const char* help;
  MetricType type;
};

constexpr Family kFamilies[] = {
    {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::kCounter},
    {"process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge},
    {"process_open_fds", "Number of open file descriptors.", MetricType::kGauge},
    {"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge},
    {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.", MetricType::kGauge},
    {"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge},
};

class ProcessCollector : public Collector {
 public:
  std::vector<Desc> Describe() const override {
    std::vector<Desc> descs;
    for (const auto& f : kFamilies) descs.push_back(Desc{f.name, f.help, f.type, {}, {}});
    return descs;
  }

  void WriteText(std::string& out) const override {
    ProcessStats stats = readStats();
    if (!stats.ok) return;
    // Must keep the order of kFamilies, since the loop pairs the two by index.
    const double values[] = {stats.cpuSeconds, maxFds(), openFds(), stats.residentBytes, stats.startTime,
                             stats.virtualBytes};
    for (size_t i = 0; i < std::size(kFamilies); ++i) {
      const auto& f = kFamilies[i];
      out += "# HELP ";
      out += f.name;
      out += ' ';
      out += f.help;
      out += "\n# TYPE ";
      out += f.name;
      out += ' ';
      out += TypeName(f.type);
      out += '\n';
      out += f.name;
      out += ' ';
      out += FormatFloat(values[i]);
      out += '\n';
    }
  }
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

}  // namespace signaling::metrics
