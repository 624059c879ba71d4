#pragma once

#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace signaling::log {

// Logger writes one line per call. Every line starts with the short name of
// the source file and the line number that logged it ("hub.cpp:42: ").
class Logger {
 public:
  virtual ~Logger() = default;

  // Printf formats like printf. A trailing line feed is not needed.
  void Printf(const char* file, int line, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void VPrintf(const char* file, int line, const char* format, va_list args);

  // Output receives a complete line including the prefix and line feed.
  virtual void Output(std::string_view line) = 0;
};

// StdLogger returns the process-wide logger that writes to standard error.
Logger& StdLogger();
std::shared_ptr<Logger> StdLoggerPtr();

// Formats like printf into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* format, va_list args);

// Quote returns the text in double quotes with control characters, quotes
// and backslashes escaped, like the "%q" verb of log formats.
std::string Quote(std::string_view text);

// A logger that keeps its lines in memory, for tests.
class MemoryLogger : public Logger {
 public:
  void Output(std::string_view line) override;
  std::string Text() const;
  bool Contains(std::string_view text) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string lines_;
};

}  // namespace signaling::log

// LOGF(logger, format, ...) logs through a Logger reference.
#define LOGF(logger, ...) (logger).Printf(__FILE__, __LINE__, __VA_ARGS__)
// SLOGF(format, ...) logs through the process-wide logger.
#define SLOGF(...) ::signaling::log::StdLogger().Printf(__FILE__, __LINE__, __VA_ARGS__)
