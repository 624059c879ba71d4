/*
 * Verifies and creates compact JSON Web Tokens with RSA, ECDSA or Ed25519 signatures through
 * OpenSSL. Parse splits the text, decodes header and claims, checks the algorithm against the
 * caller's list, asks the caller's callback for the key, verifies the signature, and then checks
 * the time claims. Sign runs the other way, from claims to text. The key parsing functions build
 * the Key handles that both work with. Fetched digests are shared by the process, while prepared
 * verification contexts belong to one thread.
 */
#include "internal/jwt.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>

namespace signaling::jwt {

namespace {

// Takes the oldest entry of the thread's error queue and drops the rest. Call it right after the
// failing OpenSSL call, before anything else clears or fills the queue.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

const EVP_MD* DigestOf(std::string_view alg) {
  if (alg == "RS256" || alg == "ES256") return EVP_sha256();
  if (alg == "RS384" || alg == "ES384") return EVP_sha384();
  if (alg == "RS512" || alg == "ES512") return EVP_sha512();
  return nullptr;
}

// Size of r and s in an ES signature.
size_t EcCoordinateSize(std::string_view alg) {
  if (alg == "ES256") return 32;
  if (alg == "ES384") return 48;
  // P-521 numbers have 521 bits, which take 66 bytes: 65 bytes hold only 520.
  if (alg == "ES512") return 66;
  return 0;
}

Key Wrap(EVP_PKEY* key) { return Key(key, EVP_PKEY_free); }

bool KeyMatchesFamily(EVP_PKEY* key, KeyFamily family) {
  int id = EVP_PKEY_base_id(key);
  switch (family) {
    case KeyFamily::kRsa: return id == EVP_PKEY_RSA;
    case KeyFamily::kEcdsa: return id == EVP_PKEY_EC;
    case KeyFamily::kEd25519: return id == EVP_PKEY_ED25519;
    default: return false;
  }
}

// EVP_DecodeBlock counts padding as zero bytes, so the length is corrected afterwards. For a
// 32-byte key the text has 44 characters with one '=' at the end: n is 33, pad is 1 and 32 bytes
// remain.
Result<std::string> DecodeStdBase64(std::string_view text) {
  std::string out((text.size() / 4 + 1) * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || text.size() % 4 != 0) return Error("illegal base64 data");
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

KeyFamily FamilyOf(std::string_view alg) {
  if (alg == "RS256" || alg == "RS384" || alg == "RS512") return KeyFamily::kRsa;
  if (alg == "ES256" || alg == "ES384" || alg == "ES512") return KeyFamily::kEcdsa;
  if (alg == "EdDSA") return KeyFamily::kEd25519;
  return KeyFamily::kUnknown;
}

std::string Base64Encode(std::string_view data) {
  // Exact size with padding: 5 bytes give 4 * (7 / 3) = 8 characters. EVP_EncodeBlock also writes
  // a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Base64UrlEncode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One byte left gives two characters, the second with four zero bits at its end: "M" (0x4D)
  // becomes the values 19 and 16, that is "TQ".
  if (i + 1 == data.size()) {
    uint32_t v = byte(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (i + 2 == data.size()) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single leftover character carries 6 bits, too few for a byte, so no encoder yields this
  // length.
  if (text.size() % 4 == 1) return Error("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return Error("illegal base64 data");
    // acc is not cleared between bytes: old bits are shifted out at the top, and at most the 12
    // low bits matter. "TQ" gives 19 * 64 + 16 = 1232 with 12 bits, and 1232 >> 4 = 77 is "M"; the
    // last 4 bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Tries the general "BEGIN PUBLIC KEY" form first, and PKCS#1 only for RSA. The BIO reads pem in
// place, so pem must stay valid until the BIO is freed.
Result<Key> ParsePublicKey(std::string_view pem, KeyFamily family) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Error("out of memory");
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  if (!key && family == KeyFamily::kRsa) {
    // The first attempt has consumed the buffer and queued an error. Rewinding lets the second one
    // see the text from the start, and clearing makes OpenSslError report the second failure.
    BIO_reset(bio);
    ERR_clear_error();
    // "-----BEGIN RSA PUBLIC KEY-----" (PKCS#1).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    RSA* rsa = PEM_read_bio_RSAPublicKey(bio, nullptr, nullptr, nullptr);
    if (rsa) {
      key = EVP_PKEY_new();
      EVP_PKEY_assign_RSA(key, rsa);
    }
#pragma GCC diagnostic pop
  }
  BIO_free(bio);
  if (!key) return Error("invalid key: " + OpenSslError());
  // Wrapped before the type check, so that the early return releases the key.
  Key wrapped = Wrap(key);
  if (!KeyMatchesFamily(key, family)) return Error("key is of the wrong type");
  return wrapped;
}

Result<Key> ParseEd25519PublicKey(std::string_view text) {
  if (text.substr(0, 5) == "-----") return ParsePublicKey(text, KeyFamily::kEd25519);
  auto raw = DecodeStdBase64(text);
  if (!raw.ok()) return raw.error();
  if (raw->size() != 32) return Error("invalid Ed25519 public key size");
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
  if (!key) return Error("invalid key: " + OpenSslError());
  return Wrap(key);
}

Result<Key> ParsePrivateKey(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Error("out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return Error("invalid key: " + OpenSslError());
  return Wrap(key);
}

// Separates three outcomes: an absent or null claim gives an empty optional, a usable number gives
// its value, and anything else is an error. A fraction is cut toward zero, so 1700000000.9 becomes
// 1700000000.
Result<std::optional<int64_t>> NumericDate(const boost::json::object& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->value().is_null()) return std::optional<int64_t>();
  const auto& v = it->value();
  if (v.is_int64()) return std::optional<int64_t>(v.get_int64());
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<uint64_t>(INT64_MAX)) return Error("invalid type for claim " + std::string(name));
    return std::optional<int64_t>(static_cast<int64_t>(v.get_uint64()));
  }
  if (v.is_double()) {
    double d = v.get_double();
    // Casting a double outside the int64_t range is undefined, so the bound lies a little below
    // 2^63, which is about 9.223e18.
    if (!std::isfinite(d) || d > 9.2e18 || d < -9.2e18) return Error("invalid type for claim " + std::string(name));
    return std::optional<int64_t>(static_cast<int64_t>(d));
  }
  return Error("invalid type for claim " + std::string(name));
}

namespace {

// FetchedDigest is the digest of an algorithm, fetched from the provider
// once: an implicit fetch on every use costs as much as a verification.
const EVP_MD* FetchedDigest(std::string_view alg) {
  // Local statics are initialised once, even when threads race, and these are never freed. If a
  // fetch fails, the pointer stays null and verification with that digest returns false.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA2-384", nullptr);
  static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
  const EVP_MD* legacy = DigestOf(alg);
  if (legacy == EVP_sha256()) return sha256;
  if (legacy == EVP_sha384()) return sha384;
  if (legacy == EVP_sha512()) return sha512;
  return nullptr;
}

// PreparedVerifiers keeps verification contexts that are set up once per
// key on each thread and used for every token signed with that key. Each
// context holds a reference to its key, so a key's address cannot be taken
// by another key while its context is kept.
class PreparedVerifiers {
 public:
  PreparedVerifiers() = default;
  PreparedVerifiers(const PreparedVerifiers&) = delete;
  PreparedVerifiers& operator=(const PreparedVerifiers&) = delete;
  ~PreparedVerifiers() {
    for (auto& e : entries_) release(e);
  }

  // Returns a context owned by this cache: the caller must not free it and may use it only until a
  // later Get replaces its slot. Lookup goes by address, so the same PEM parsed again counts as
  // another key and takes another slot.
  EVP_PKEY_CTX* Get(EVP_PKEY* key, const EVP_MD* md, bool rsa) {
    for (auto& e : entries_) {
      if (e.key == key && e.md == md) return e.ctx;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (ctx == nullptr || EVP_PKEY_verify_init(ctx) != 1 ||
        (rsa && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) ||
        EVP_PKEY_CTX_set_signature_md(ctx, md) != 1) {
      EVP_PKEY_CTX_free(ctx);
      return nullptr;
    }
    // Slots are reused in turn: with eight of them, the ninth new pair of key and digest replaces
    // the first. The new context is complete by now, so a failed setup evicts nothing.
    Entry& e = entries_[next_++ % entries_.size()];
    release(e);
    // This reference pairs with EVP_PKEY_free in release, and may keep a key alive after its other
    // owners have dropped it.
    EVP_PKEY_up_ref(key);
    e = Entry{key, md, ctx};
    return ctx;
  }

 private:
  struct Entry {
    EVP_PKEY* key = nullptr;
    const EVP_MD* md = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
  };
  static void release(Entry& e) {
    EVP_PKEY_CTX_free(e.ctx);
    EVP_PKEY_free(e.key);
    e = Entry{};
  }
  std::array<Entry, 8> entries_{};
  size_t next_ = 0;
};

bool VerifySignature(std::string_view alg, EVP_PKEY* key, std::string_view signingInput, std::string_view signature) {
  // Declared outside the block because signature refers to it after the conversion.
  std::string der;
  if (FamilyOf(alg) == KeyFamily::kEcdsa) {
    size_t n = EcCoordinateSize(alg);
    // JWS puts r and s side by side at fixed width, 64 bytes in all for ES256 and 132 for ES512,
    // while EVP_PKEY_verify expects DER.
    if (signature.size() != 2 * n) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()), static_cast<int>(n), nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data() + n), static_cast<int>(n), nullptr);
    ECDSA_SIG_set0(sig, r, s);
    unsigned char* buf = nullptr;
    int len = i2d_ECDSA_SIG(sig, &buf);
    ECDSA_SIG_free(sig);
    if (len <= 0) return false;
    der.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
    signature = der;
  }
  if (FamilyOf(alg) != KeyFamily::kEd25519) {
    // Hash, then verify the digest with the key's prepared context.
    const EVP_MD* md = FetchedDigest(alg);
    if (md == nullptr) return false;
    // One cache per thread, because a context must not be used by two threads at once.
    thread_local PreparedVerifiers verifiers;
    EVP_PKEY_CTX* pctx = verifiers.Get(key, md, FamilyOf(alg) == KeyFamily::kRsa);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    // The result is compared with 1 because EVP_PKEY_verify returns 0 for a wrong signature and
    // may return a negative value for other errors.
    bool ok = pctx != nullptr &&
              EVP_Digest(signingInput.data(), signingInput.size(), digest, &digestSize, md, nullptr) == 1 &&
              EVP_PKEY_verify(pctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(), digest,
                              digestSize) == 1;
    // A failed check leaves entries in the thread's error queue, where later OpenSSL use, such as
    // SSL_get_error, would take them for its own.
    ERR_clear_error();
    return ok;
  }
  // Ed25519 signs the message itself, not a digest of it.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1;
  if (ok) {
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

// Boost.JSON reads a number beyond the range of double as infinity (and
// 0e400 as NaN), which have no JSON form: such a header or claim set could
// not be written again.
bool AllNumbersFinite(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_: return std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (const auto& e : v.get_array()) {
        if (!AllNumbersFinite(e)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (const auto& kv : v.get_object()) {
        if (!AllNumbersFinite(kv.value())) return false;
      }
      return true;
    default: return true;
  }
}

Result<boost::json::object> ParseObject(std::string_view encoded, const char* what) {
  auto raw = Base64UrlDecode(encoded);
  if (!raw.ok()) return Error(std::string("could not base64 decode ") + what, kMalformed);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*raw, ec);
  if (ec || !v.is_object() || !AllNumbersFinite(v)) {
    return Error(std::string("could not JSON decode ") + what, kMalformed);
  }
  return std::move(v.as_object());
}

}  // namespace

Result<Token> Parse(std::string_view token, const VerifyOptions& options, const KeyFunc& keyFunc) {
  size_t dot1 = token.find('.');
  // Skips the second search when the first failed, since npos + 1 wraps to 0. For "aa.bb.cc" dot1
  // is 2 and dot2 is 5: the claims are the 2 characters from 3, the signature starts at 6, and the
  // signed text is the first 5 characters.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot1 == std::string_view::npos || dot2 == std::string_view::npos ||
      token.find('.', dot2 + 1) != std::string_view::npos) {
    return Error("token contains an invalid number of segments", kMalformed);
  }
  Token out;
  auto header = ParseObject(token.substr(0, dot1), "header");
  if (!header.ok()) return header.error();
  out.header = std::move(*header);
  auto claims = ParseObject(token.substr(dot1 + 1, dot2 - dot1 - 1), "claims");
  if (!claims.ok()) return claims.error();
  out.claims = std::move(*claims);
  auto alg = out.header.find("alg");
  if (alg == out.header.end() || !alg->value().is_string()) return Error("token has no algorithm", kMalformed);
  out.alg = std::string(alg->value().get_string());
  bool accepted = false;
  // An empty list accepts nothing. The family check also refuses a listed name that this code
  // cannot verify.
  for (const auto& a : options.algorithms) accepted = accepted || a == out.alg;
  if (!accepted || FamilyOf(out.alg) == KeyFamily::kUnknown) {
    return Error("signing method " + out.alg + " is invalid", kUnverifiable);
  }
  // The callback sees header, claims and alg so that it can choose the key. The signature has not
  // been checked at this point, so it must not rely on the claims being genuine.
  auto key = keyFunc(out);
  if (!key.ok()) return Error::Wrap("error while executing keyfunc: ", key.error(), kUnverifiable);
  auto signature = Base64UrlDecode(token.substr(dot2 + 1));
  if (!signature.ok()) return Error("could not base64 decode signature", kMalformed);
  if (!VerifySignature(out.alg, key->get(), token.substr(0, dot2), *signature)) {
    return Error("signature is invalid", kSignatureInvalid);
  }

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(options.now.time_since_epoch()).count();
  const int64_t leeway = options.leeway.count();
  // The three dates are read before one is compared, so a malformed claim yields kClaimsInvalid
  // even if the token has also expired. Time errors are reported only after the signature has been
  // accepted.
  auto exp = NumericDate(out.claims, "exp");
  if (!exp.ok()) return Error("token has invalid claims: " + exp.error().Text(), kClaimsInvalid);
  auto nbf = NumericDate(out.claims, "nbf");
  if (!nbf.ok()) return Error("token has invalid claims: " + nbf.error().Text(), kClaimsInvalid);
  auto iat = NumericDate(out.claims, "iat");
  if (!iat.ok()) return Error("token has invalid claims: " + iat.error().Text(), kClaimsInvalid);
  // An absent claim sets no limit. With exp = 1000 and a leeway of 5, now = 1004 passes and 1005
  // is expired; with nbf = 1000, 995 passes and 994 is too early.
  if (*exp && now - leeway >= **exp) return Error("token has invalid claims: token is expired", kExpired);
  if (*nbf && now + leeway < **nbf) return Error("token has invalid claims: token is not valid yet", kNotValidYet);
  if (options.checkIssuedAt && *iat && now + leeway < **iat) {
    return Error("token has invalid claims: token used before issued", kNotValidYet);
  }
  return out;
}

Result<std::string> Sign(std::string_view alg, const boost::json::object& claims, const Key& key) {
  KeyFamily family = FamilyOf(alg);
  if (family == KeyFamily::kUnknown) return Error("unsupported algorithm " + std::string(alg));
  boost::json::object header{{"alg", alg}, {"typ", "JWT"}};
  std::string input = Base64UrlEncode(boost::json::serialize(header)) + "." +
                      Base64UrlEncode(boost::json::serialize(claims));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally and requires a null digest here.
  const EVP_MD* md = family == KeyFamily::kEd25519 ? nullptr : DigestOf(alg);
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  std::string sig;
  // ctx owns pctx, so only ctx is freed.
  bool ok = EVP_DigestSignInit(ctx, &pctx, md, nullptr, key.get()) == 1;
  if (ok && family == KeyFamily::kRsa) ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  // Without an output buffer this call only sets len to the largest possible size. The second call
  // sets the real length, which for ECDSA can be smaller, hence the second resize.
  if (ok) ok = EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Error("could not sign token: " + OpenSslError());
  if (family == KeyFamily::kEcdsa) {
    // DER to the fixed-size r||s form of JWS.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    if (!es) return Error("could not convert signature");
    size_t n = EcCoordinateSize(alg);
    std::string raw(2 * n, '\0');
    // Pads on the left with zeros, so for ES256 a value that needs only 31 bytes still fills its
    // 32, and s starts at offset n.
    BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n));
    BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data() + n), static_cast<int>(n));
    ECDSA_SIG_free(es);
    sig = std::move(raw);
  }
  return input + "." + Base64UrlEncode(sig);
}

}  // namespace signaling::jwt
