/*
 * Formats printf-style messages into single prefixed lines and hands them to a logger's Output,
 * which writes to standard error or appends to memory. Printf forwards to VPrintf, which builds
 * the whole line before the one Output call, so implementations never see fragments. Quote makes
 * text fit on one line by escaping control characters.
 */
#include "log/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace signaling::log {

namespace {

std::string_view ShortFile(const char* file) {
  std::string_view f(file ? file : "???");
  auto pos = f.rfind('/');
  if (pos != std::string_view::npos) f.remove_prefix(pos + 1);
  return f;
}

class StderrLogger : public Logger {
 public:
  void Output(std::string_view line) override {
    // One write per line keeps lines of concurrent writers whole.
    const char* p = line.data();
    // A write may accept only part of the line, so the loop continues with the rest. An
    // interrupted call is retried; other errors drop what remains, since there is nowhere to
    // report them.
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
};

}  // namespace

std::string VSprintf(const char* format, va_list args) {
  char stack[512];
  va_list copy;
  // The first vsnprintf consumes its argument list, so it works on a copy and leaves args intact
  // for a second pass.
  va_copy(copy, args);
  int n = std::vsnprintf(stack, sizeof(stack), format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n excludes the terminator: 511 characters still fit the stack buffer, while 512 need the
  // second pass.
  if (static_cast<size_t>(n) < sizeof(stack)) return std::string(stack, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  // The extra byte lets vsnprintf put its terminator on the string's own trailing null.
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VSprintf(format, args);
  va_end(args);
  return out;
}

void Logger::VPrintf(const char* file, int line, const char* format, va_list args) {
  std::string out;
  out.reserve(128);
  out.append(ShortFile(file));
  out.push_back(':');
  out.append(std::to_string(line));
  out.append(": ");
  out.append(VSprintf(format, args));
  // A format that already ends in a line feed does not produce a blank line.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  Output(out);
}

void Logger::Printf(const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VPrintf(file, line, format, args);
  va_end(args);
}

std::shared_ptr<Logger> StdLoggerPtr() {
  static std::shared_ptr<Logger> logger = std::make_shared<StderrLogger>();
  return logger;
}

Logger& StdLogger() {
  // The reference stays valid because the static pointer in StdLoggerPtr keeps its own share of
  // the logger.
  static Logger& logger = *StdLoggerPtr();
  return logger;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // With a signed char, bytes from 0x80 up would be negative and pass the c < 0x20 test; as
  // unsigned they are copied unchanged, which keeps UTF-8 text readable.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

void MemoryLogger::Output(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.append(line);
}

std::string MemoryLogger::Text() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool MemoryLogger::Contains(std::string_view text) const {
  // Searches a copy taken by Text(), which locks mu_ itself. Holding mu_ here as well would lock a
  // non-recursive mutex twice.
  return Text().find(text) != std::string::npos;
}

void MemoryLogger::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace signaling::log
