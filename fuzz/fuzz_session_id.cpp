// Decodes arbitrary text as public and private session ids, and arbitrary
// payloads wrapped in correctly signed ids so that the decryption and
// protobuf stages are reached too. Every decoded record with a non-empty
// encoding must survive an encode/decode round trip unchanged.
#include <google/protobuf/stubs/logging.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/session_id.h"

namespace {

using signaling::session::NewSessionIdCodec;
using signaling::session::SessionIdCodec;
using signaling::session::SessionIdData;

const std::string kHashKey = "fuzz-hash-key-0123456789abcdef01";
const std::string kBlockKey = "fuzz-block-key-0";

struct Codecs {
  std::unique_ptr<SessionIdCodec> plain;
  std::unique_ptr<SessionIdCodec> encrypted;
};

const Codecs& codecs() {
  static const Codecs c = [] {
    google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 in records is logged otherwise
    Codecs c;
    c.plain = std::move(NewSessionIdCodec(kHashKey, "")).value();
    c.encrypted = std::move(NewSessionIdCodec(kHashKey, kBlockKey)).value();
    return c;
  }();
  return c;
}

std::string base64Url(std::string_view raw) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3f]);
  return out;
}

std::string sign(std::string_view purpose, const std::string& signed_part) {
  std::string input = std::string(purpose) + "|" + signed_part;
  unsigned char digest[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kHashKey.data(), static_cast<int>(kHashKey.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest, &len);
  return signed_part + std::string(reinterpret_cast<char*>(digest), signaling::session::kSessionIdMacSize);
}

void checkRoundTrip(const SessionIdCodec& codec, const SessionIdData& data, bool is_public) {
  // A record with only default values (Sid 0, which the hub never hands out)
  // encodes to an empty payload, and such ids are rejected by design.
  if (data.ByteSizeLong() == 0) return;
  auto id = is_public ? codec.EncodePublic(data) : codec.EncodePrivate(data);
  if (!id.ok()) return;  // e.g. a backend id that is not UTF-8
  auto again = is_public ? codec.DecodePublic(*id) : codec.DecodePrivate(*id);
  if (!again.ok() || (*again)->sid() != data.sid() || (*again)->created() != data.created() ||
      (*again)->backend_id() != data.backend_id()) {
    std::abort();
  }
  codec.Put(std::move(again).value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const Codecs& c = codecs();
  const std::uint8_t mode = bytes[0];
  const SessionIdCodec& codec = (mode & 1) != 0 ? *c.encrypted : *c.plain;
  const bool is_public = (mode & 2) != 0;
  const bool signed_payload = (mode & 4) != 0;
  std::string_view rest(reinterpret_cast<const char*>(bytes + 1), size - 1);

  std::string id;
  if (signed_payload) {
    std::string raw = sign(is_public ? signaling::session::kPublicSessionName
                                     : signaling::session::kPrivateSessionName,
                           std::string(rest));
    if (is_public) raw.assign(raw.rbegin(), raw.rend());
    id = base64Url(raw);
  } else {
    id.assign(rest);
  }

  auto data = is_public ? codec.DecodePublic(id) : codec.DecodePrivate(id);
  if (!data.ok()) {
    if (data.error().Text().empty()) std::abort();
    return 0;
  }
  checkRoundTrip(codec, **data, is_public);
  codec.Put(std::move(data).value());
  return 0;
}
