#pragma once

// Certificates made by tests with the openssl tool, in a temporary
// directory removed with the object.

#include <string>
#include <vector>

#include "internal/error.h"

namespace signaling::security::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct CertFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key
};

// MakeCA writes a self-signed CA "<name>.crt" / "<name>.key" into dir.
Result<CertFiles> MakeCA(const std::string& dir, const std::string& name);
// MakeCert writes "<name>.crt" / "<name>.key" signed by ca, valid for
// 127.0.0.1 and localhost, usable by servers and clients.
Result<CertFiles> MakeCert(const std::string& dir, const std::string& name, const CertFiles& ca);

// WriteFile replaces a file's content directly (not atomically).
Status WriteFile(const std::string& path, const std::string& content);
// ReplaceFile writes a temporary file next to path and renames it over path.
Status ReplaceFile(const std::string& path, const std::string& content);
Result<std::string> ReadFile(const std::string& path);

}  // namespace signaling::security::testing
