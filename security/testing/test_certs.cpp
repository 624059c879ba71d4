/*
 * Gives tests a temporary directory, file helpers and certificates made by running the openssl
 * tool. MakeCA comes first, since MakeCert signs with the files it returns. Everything they write,
 * including intermediate files, lands in the given directory and goes away with its TempDir.
 */
#include "security/testing/test_certs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace signaling::security::testing {

namespace {

// The number in the error is the raw status from std::system, not the exit code: on Linux an exit
// code of 1 shows as 256. The tool's own output is discarded, so the command is repeated in the
// message.
Status Run(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  if (rc != 0) return Error("command failed (" + std::to_string(rc) + "): " + command);
  return Ok();
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "signaling-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer. On failure
  // path_ stays empty and the destructor removes nothing.
  char* dir = ::mkdtemp(pattern.data());
  path_ = dir ? dir : std::string();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

Result<CertFiles> MakeCA(const std::string& dir, const std::string& name) {
  CertFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  // -nodes leaves the key unencrypted, so no passphrase is asked for.
  auto status = Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
                    name + " -keyout " + files.key + " -out " + files.cert);
  if (!status.ok()) return status.error();
  return files;
}

Result<CertFiles> MakeCert(const std::string& dir, const std::string& name, const CertFiles& ca) {
  CertFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  std::string csr = dir + "/" + name + ".csr";
  // The names and usages go into a separate file because they are applied when the CA signs,
  // through -extfile, not in the request.
  std::string ext = dir + "/" + name + ".ext";
  auto written = WriteFile(ext,
                           "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                           "extendedKeyUsage=serverAuth,clientAuth\n");
  if (!written.ok()) return written.error();
  auto status = Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name +
                    " -keyout " + files.key + " -out " + csr);
  if (!status.ok()) return status.error();
  status = Run("openssl x509 -req -in " + csr + " -CA " + ca.cert + " -CAkey " + ca.key +
               " -CAcreateserial -days 2 -extfile " + ext + " -out " + files.cert);
  if (!status.ok()) return status.error();
  return files;
}

Status WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // One check is enough: a failed open or write leaves the stream in a failed state, and close
  // comes first so that errors while flushing are included.
  if (!out) return Error("write " + path + ": " + std::strerror(errno));
  return Ok();
}

Status ReplaceFile(const std::string& path, const std::string& content) {
  // The temporary name lies in the same directory, so the rename stays on one file system and a
  // reader sees either the old content or the new, not a part of it.
  std::string tmp = path + ".tmp";
  if (auto status = WriteFile(tmp, content); !status.ok()) return status;
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return Error("rename " + tmp + ": " + ec.message());
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  // For an empty file this marks ss as failed, but str() still returns an empty string, so the
  // result is a success.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace signaling::security::testing
