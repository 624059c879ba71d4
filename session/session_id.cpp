/*
 * Turns session data into signed text ids and back. encode serialises the data, encrypts it behind
 * a random IV if a block key is set, appends the leading bytes of an HMAC over all of that and
 * base64-encodes the result; decode undoes these steps in reverse order and checks the HMAC before
 * it decrypts or parses. Private and public ids share this path and differ in the name mixed into
 * the HMAC and in byte order, which is reversed for public ids. OpenSSL contexts and data objects
 * are recycled through pools guarded by mutexes, so the const methods can run on several threads.
 */
#include "session/session_id.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "log/log.h"
#include "session/random.h"

namespace signaling::session {

namespace {

// The bounds limit how many idle objects are kept, not how many are in use: when a pool is empty,
// a new object is made.
constexpr std::size_t kMacPoolSize = 64;
constexpr std::size_t kCipherPoolSize = 64;
constexpr std::size_t kDataPoolSize = 1024;
constexpr std::size_t kStackBufferSize = 512;

// Text of the most recent OpenSSL error of this thread, or fallback.
Error opensslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  // Drops what is left in the thread's error queue, so that a later failure does not report it.
  ERR_clear_error();
  if (code == 0) return Error(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return Error(text);
}

// Bytes of scratch space, on the stack unless an unusually long id needs more.
class ScratchBuffer {
 public:
  explicit ScratchBuffer(std::size_t size) {
    if (size > sizeof(stack_)) {
      // Neither this nor the stack array is initialised, so callers must write bytes before they
      // read them.
      heap_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      data_ = heap_.get();
    }
  }
  std::uint8_t* data() { return data_; }

 private:
  std::uint8_t stack_[kStackBufferSize];
  std::unique_ptr<std::uint8_t[]> heap_;
  // May point into the object itself, so a buffer has to stay where it was built.
  std::uint8_t* data_ = stack_;
};

// A bounded free list of OpenSSL objects; objects beyond the bound are freed.
template <typename T, void (*FreeFn)(T*)>
class ObjectPool {
 public:
  // With the full bound reserved up front, push_back in Put never allocates while the lock is
  // held.
  explicit ObjectPool(std::size_t limit) : limit_(limit) { items_.reserve(limit); }
  // Frees just the objects lying in the pool. A Lease refers to its pool, so it must end before
  // the pool does.
  ~ObjectPool() {
    for (T* item : items_) FreeFn(item);
  }
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  // Returns a pooled object or nullptr when the pool is empty.
  T* Get() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return nullptr;
    T* item = items_.back();
    items_.pop_back();
    return item;
  }

  void Put(T* item) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() < limit_) {
        items_.push_back(item);
        return;
      }
    }
    // Reached after the inner block has released the lock, so other threads don't wait while the
    // object is freed.
    FreeFn(item);
  }

 private:
  const std::size_t limit_;
  std::mutex mu_;
  std::vector<T*> items_;
};

// Holds an object taken from a pool and gives it back when done.
template <typename T, void (*FreeFn)(T*)>
class Lease {
 public:
  // The item may also be newly made instead of taken from the pool; returning it at the end of the
  // lease is how the pool fills.
  Lease(ObjectPool<T, FreeFn>& pool, T* item) : pool_(pool), item_(item) {}
  ~Lease() {
    if (item_ != nullptr) pool_.Put(item_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  T* get() const { return item_; }

 private:
  ObjectPool<T, FreeFn>& pool_;
  T* item_;
};

using MacPool = ObjectPool<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using CipherPool = ObjectPool<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts the alphabet at compile time: 'A' maps to 0, '-' to 62 and '_' to 63. Other bytes, '='
// and '+' among them, map to -1, which base64Decode treats as an error.
constexpr std::array<std::int8_t, 256> makeBase64Decoding() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kBase64Decoding = makeBase64Decoding();

// Unpadded URL-safe base64 (RFC 4648 section 5).
std::string base64Encode(const std::uint8_t* src, std::size_t n) {
  // Three bytes make 4 characters; a rest of 1 byte makes 2 and a rest of 2 makes 3. For n = 5
  // that is 4 + 3 = 7.
  std::string out((n / 3) * 4 + (n % 3 == 0 ? 0 : n % 3 + 1), '\0');
  char* dst = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
    *dst++ = kBase64Alphabet[(v >> 18) & 0x3f];
    *dst++ = kBase64Alphabet[(v >> 12) & 0x3f];
    *dst++ = kBase64Alphabet[(v >> 6) & 0x3f];
    *dst++ = kBase64Alphabet[v & 0x3f];
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t{src[i]} << 16;
    *dst++ = kBase64Alphabet[(v >> 18) & 0x3f];
    *dst++ = kBase64Alphabet[(v >> 12) & 0x3f];
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8);
    *dst++ = kBase64Alphabet[(v >> 18) & 0x3f];
    *dst++ = kBase64Alphabet[(v >> 12) & 0x3f];
    *dst++ = kBase64Alphabet[(v >> 6) & 0x3f];
  }
  return out;
}

// An upper bound: 7 characters give 3 + 2 = 5, which is exact, while 8 give 8 although 6 bytes are
// written.
std::size_t base64DecodedMaxSize(std::size_t n) { return n / 4 * 3 + 2; }

Error base64Error(std::size_t offset) {
  return Error(log::Sprintf("illegal base64 data at input byte %zu", offset));
}

// Decodes unpadded URL-safe base64 into dst (base64DecodedMaxSize bytes).
// Decoding is strict: a dangling character or non-zero unused bits in the
// last character are errors, so that every id has exactly one text form.
Result<std::size_t> base64Decode(std::string_view src, std::uint8_t* dst) {
  const std::size_t n = src.size();
  // A single leftover character holds 6 bits, less than a byte, so no encoding ends that way.
  if (n % 4 == 1) return base64Error(n - 1);
  std::uint8_t* out = dst;
  std::size_t i = 0;
  std::uint32_t v = 0;
  for (; i < n; ++i) {
    std::int8_t d = kBase64Decoding[static_cast<unsigned char>(src[i])];
    if (d < 0) return base64Error(i);
    v = (v << 6) | static_cast<std::uint32_t>(d);
    if (i % 4 == 3) {
      *out++ = static_cast<std::uint8_t>(v >> 16);
      *out++ = static_cast<std::uint8_t>(v >> 8);
      *out++ = static_cast<std::uint8_t>(v);
      // After the loop v then holds just the bits of the incomplete last group, which the switch
      // relies on.
      v = 0;
    }
  }
  switch (n % 4) {
    case 2:  // 12 bits: one byte, 4 unused bits
      // For "QQ", Q is 16, so v is 16 * 64 + 16 = 1040: the low 4 bits are zero and 1040 >> 4 is
      // 65. "QR" gives 1041 and is refused at offset 1.
      if ((v & 0x0f) != 0) return base64Error(n - 1);
      *out++ = static_cast<std::uint8_t>(v >> 4);
      break;
    case 3:  // 18 bits: two bytes, 2 unused bits
      // For "QUI" v is 66824: the low 2 bits are zero, v >> 10 is 65, and v >> 2 cut to a byte is
      // 66.
      if ((v & 0x03) != 0) return base64Error(n - 1);
      *out++ = static_cast<std::uint8_t>(v >> 10);
      *out++ = static_cast<std::uint8_t>(v >> 2);
      break;
    default:
      break;
  }
  return static_cast<std::size_t>(out - dst);
}

// Reports whether s is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF), as protobuf requires of string fields.
bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // Bytes 0x80 to 0xbf only continue a sequence, and 0xf8 and above start none.
      return false;
    }
    // Checked before the loop, so that a sequence cut off at the end of s is not read past it.
    if (end - p < len) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3f);
    }
    // The bytes C0 80 decode to 0, below the two-byte minimum of 0x80, so they are overlong. ED A0
    // 80 decodes to 0xd800, a surrogate.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    p += len;
  }
  return true;
}

}  // namespace

// NewSessionIdCodec sets the keys and algorithms before the codec exists, and the methods here
// leave them alone. The mutable pools have their own locks, so the const methods need no further
// locking. A null cipher means that ids are signed but not encrypted.
struct SessionIdCodec::Impl {
  std::string hash_key;
  std::string block_key;
  EVP_MAC* mac = nullptr;        // HMAC, fetched once
  EVP_CIPHER* cipher = nullptr;  // AES-n-CTR, or nullptr without a block key
  mutable MacPool mac_pool{kMacPoolSize};
  mutable CipherPool cipher_pool{kCipherPoolSize};

  mutable std::mutex data_mu;
  mutable std::vector<std::unique_ptr<SessionIdData>> data_pool;

  // The pools are destroyed after this body, and their contexts hold their own references to the
  // algorithms, so freeing mac and cipher first is fine. The keys are wiped before the strings
  // release their memory.
  ~Impl() {
    EVP_MAC_free(mac);
    EVP_CIPHER_free(cipher);
    OPENSSL_cleanse(hash_key.data(), hash_key.size());
    OPENSSL_cleanse(block_key.data(), block_key.size());
  }

  // A keyed HMAC-SHA256 state, reset and ready for input.
  EVP_MAC_CTX* newMacCtx() const {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    if (ctx == nullptr) return nullptr;
    // The parameter constructor takes a non-const pointer, hence a local array; the length 0
    // passed with it makes OpenSSL measure the string.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(hash_key.data()), hash_key.size(),
                     params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    return ctx;
  }

  EVP_CIPHER_CTX* newCipherCtx() const {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return nullptr;
    // Sets the key but no IV. crypt supplies the IV per call, so a pooled context does its key
    // setup once.
    if (EVP_EncryptInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(block_key.data()),
                            nullptr, nullptr) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      return nullptr;
    }
    return ctx;
  }

  // Writes the first kSessionIdMacSize bytes of
  // HMAC-SHA256(hash_key, name "|" data) to out.
  Status computeMac(std::string_view name, const std::uint8_t* data, std::size_t size,
                    std::uint8_t* out) const {
    EVP_MAC_CTX* ctx = mac_pool.Get();
    // Remembers where the context came from, since one from newMacCtx is already initialised and
    // needs no reset.
    bool reused = ctx != nullptr;
    if (!reused) {
      ctx = newMacCtx();
      if (ctx == nullptr) return opensslError("could not create hmac");
    }
    // From here on the context goes to the pool on the error returns too.
    Lease<EVP_MAC_CTX, EVP_MAC_CTX_free> lease(mac_pool, ctx);
    // A pooled state keeps its key; initialising without one resets it.
    if (reused && EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1) return opensslError("could not reset hmac");
    unsigned char digest[EVP_MAX_MD_SIZE];
    std::size_t digest_size = 0;
    // With the name in front of the data, an id made under one name fails the check under another.
    // The size test keeps the copy below from reading digest bytes that were not written.
    if (EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(name.data()), name.size()) != 1 ||
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>("|"), 1) != 1 ||
        EVP_MAC_update(ctx, data, size) != 1 ||
        EVP_MAC_final(ctx, digest, &digest_size, sizeof(digest)) != 1 ||
        digest_size < kSessionIdMacSize) {
      return opensslError("could not compute hmac");
    }
    std::copy_n(digest, kSessionIdMacSize, out);
    return Ok();
  }

  // AES-CTR with iv as initial counter block; encryption and decryption are
  // the same operation. in and out may be the same buffer.
  Status crypt(const std::uint8_t* iv, const std::uint8_t* in, std::size_t size,
               std::uint8_t* out) const {
    // EVP_EncryptUpdate takes its length as an int, so a larger size must not reach the cast
    // below.
    if (size > static_cast<std::size_t>(INT_MAX)) return Error("data too long");
    EVP_CIPHER_CTX* ctx = cipher_pool.Get();
    if (ctx == nullptr) {
      ctx = newCipherCtx();
      if (ctx == nullptr) return opensslError("could not create cipher context");
    }
    Lease<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> lease(cipher_pool, ctx);
    int written = 0;
    // Null cipher and key keep those already in the context, and the new IV restarts the key
    // stream. CTR mode adds no padding, so the output must be as long as the input.
    if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(size)) != 1 ||
        static_cast<std::size_t>(written) != size) {
      return opensslError("could not run cipher");
    }
    return Ok();
  }

  std::unique_ptr<SessionIdData> getData() const {
    {
      std::lock_guard lock(data_mu);
      if (!data_pool.empty()) {
        auto data = std::move(data_pool.back());
        data_pool.pop_back();
        return data;
      }
    }
    // Allocates after the lock is released; the object is as empty as a pooled one, which putData
    // has cleared.
    return std::make_unique<SessionIdData>();
  }

  void putData(std::unique_ptr<SessionIdData> data) const {
    if (!data) return;
    // Clearing on the way in, and before taking the lock, means that getData hands out no fields
    // of an earlier session. An object beyond the bound is freed by its unique_ptr.
    data->Clear();
    std::lock_guard lock(data_mu);
    if (data_pool.size() < kDataPoolSize) data_pool.push_back(std::move(data));
  }
};

SessionIdCodec::SessionIdCodec(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SessionIdCodec::~SessionIdCodec() = default;

Result<std::unique_ptr<SessionIdCodec>> NewSessionIdCodec(std::string_view hash_key,
                                                          std::string_view block_key) {
  // The hash key is required because each id carries an HMAC; an empty block key just turns
  // encryption off.
  if (hash_key.empty()) return Error("hash key is not set");

  auto impl = std::make_unique<SessionIdCodec::Impl>();
  impl->hash_key.assign(hash_key);
  impl->mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (impl->mac == nullptr) return Error::Wrap("error creating hmac: ", opensslError("HMAC not available"));

  if (!block_key.empty()) {
    const char* name = nullptr;
    switch (block_key.size()) {
      case 16:
        name = "AES-128-CTR";
        break;
      case 24:
        name = "AES-192-CTR";
        break;
      case 32:
        name = "AES-256-CTR";
        break;
      default:
        return Error::Wrap("error creating cipher: ",
                           Error(log::Sprintf("invalid key size %zu", block_key.size())));
    }
    impl->block_key.assign(block_key);
    impl->cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (impl->cipher == nullptr) {
      return Error::Wrap("error creating cipher: ", opensslError("AES-CTR not available"));
    }
    // Key the first cipher context now so that a broken key shows here.
    EVP_CIPHER_CTX* ctx = impl->newCipherCtx();
    if (ctx == nullptr) return Error::Wrap("error creating cipher: ", opensslError("invalid key"));
    impl->cipher_pool.Put(ctx);
  }

  // Making the first HMAC context here lets a failure show on creation instead of at the first id,
  // and the pool starts with one ready.
  EVP_MAC_CTX* mac_ctx = impl->newMacCtx();
  if (mac_ctx == nullptr) return Error::Wrap("error creating hmac: ", opensslError("invalid key"));
  impl->mac_pool.Put(mac_ctx);

  return std::unique_ptr<SessionIdCodec>(new SessionIdCodec(std::move(impl)));
}

Result<std::string> SessionIdCodec::encode(std::string_view name, const SessionIdData& data,
                                           bool reverse) const {
  if (!validUtf8(data.backend_id())) {
    return Error::Wrap("error marshaling data: ",
                       Error("string field session.SessionIdData.backend_id contains invalid UTF-8"));
  }
  // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray uses below, so data
  // must not change between the two calls.
  const std::size_t payload_size = data.ByteSizeLong();
  if (payload_size > static_cast<std::size_t>(INT_MAX)) {
    return Error::Wrap("error marshaling data: ", Error("message too large"));
  }
  const std::size_t iv_size = impl_->cipher != nullptr ? kSessionIdIvSize : 0;
  // The layout is IV, payload, HMAC, with no IV when there is no cipher. The payload is serialised
  // at its final place and encrypted there, so one buffer is enough.
  const std::size_t raw_size = iv_size + payload_size + kSessionIdMacSize;
  ScratchBuffer buffer(raw_size);
  std::uint8_t* raw = buffer.data();
  std::uint8_t* payload = raw + iv_size;

  std::uint8_t* end = data.SerializeWithCachedSizesToArray(payload);
  if (static_cast<std::size_t>(end - payload) != payload_size) {
    return Error::Wrap("error marshaling data: ", Error("message changed while serialising"));
  }

  if (impl_->cipher != nullptr) {
    // Each id needs a fresh IV: in CTR mode, repeating one under the same key repeats the key
    // stream. It also makes two ids of the same data differ.
    if (!FillRandom(std::span<std::uint8_t>(raw, kSessionIdIvSize))) {
      return Error::Wrap("error creating iv: ", opensslError("random source failed"));
    }
    if (Status st = impl_->crypt(raw, payload, payload_size, payload); !st) {
      return Error::Wrap("error encrypting data: ", st.error());
    }
  }

  const std::size_t signed_size = iv_size + payload_size;
  // The HMAC covers the IV and the encrypted payload, so decode can refuse a changed id without
  // decrypting it.
  if (Status st = impl_->computeMac(name, raw, signed_size, raw + signed_size); !st) {
    return Error::Wrap("error creating hmac: ", st.error());
  }

  // Reverses the whole buffer, which puts the HMAC at the front and the IV at the end. decode must
  // reverse again before it looks for either.
  if (reverse) std::reverse(raw, raw + raw_size);
  return base64Encode(raw, raw_size);
}

Result<std::unique_ptr<SessionIdData>> SessionIdCodec::decode(std::string_view name, std::string_view id,
                                                              bool reverse) const {
  ScratchBuffer buffer(base64DecodedMaxSize(id.size()));
  std::uint8_t* raw = buffer.data();
  Result<std::size_t> decoded = base64Decode(id, raw);
  if (!decoded) return Error::Wrap("invalid session id: ", decoded.error());
  const std::size_t raw_size = *decoded;

  if (reverse) std::reverse(raw, raw + raw_size);
  // Equality is refused too, as nothing would be left in front of the HMAC. The subtraction below
  // therefore can't wrap around.
  if (raw_size <= kSessionIdMacSize) return Error("no hmac found in session id");

  const std::size_t signed_size = raw_size - kSessionIdMacSize;
  std::uint8_t mac[kSessionIdMacSize];
  if (Status st = impl_->computeMac(name, raw, signed_size, mac); !st) {
    return Error::Wrap("error creating hmac: ", st.error());
  }
  // Constant time: every byte is compared whatever the first difference.
  if (CRYPTO_memcmp(mac, raw + signed_size, kSessionIdMacSize) != 0) {
    return Error("invalid hmac in session id");
  }

  std::uint8_t* payload = raw;
  std::size_t payload_size = signed_size;
  if (impl_->cipher != nullptr) {
    if (signed_size <= kSessionIdIvSize) {
      return Error::Wrap("invalid session id: ", Error("no iv found in data"));
    }
    payload = raw + kSessionIdIvSize;
    payload_size = signed_size - kSessionIdIvSize;
    // Decrypts in place, with the IV read from the front of the same buffer and left untouched.
    if (Status st = impl_->crypt(raw, payload, payload_size, payload); !st) {
      return Error::Wrap("invalid session id: ", st.error());
    }
  }

  std::unique_ptr<SessionIdData> data = impl_->getData();
  if (payload_size > static_cast<std::size_t>(INT_MAX) ||
      !data->ParseFromArray(payload, static_cast<int>(payload_size))) {
    // A failed parse may leave some fields set; putData clears them before the object is reused.
    impl_->putData(std::move(data));
    return Error::Wrap("invalid session id: ", Error("cannot parse invalid wire-format data"));
  }
  return data;
}

Result<PrivateSessionId> SessionIdCodec::EncodePrivate(const SessionIdData& data) const {
  return encode(kPrivateSessionName, data, false);
}

Result<PublicSessionId> SessionIdCodec::EncodePublic(const SessionIdData& data) const {
  return encode(kPublicSessionName, data, true);
}

Result<std::unique_ptr<SessionIdData>> SessionIdCodec::DecodePrivate(std::string_view id) const {
  return decode(kPrivateSessionName, id, false);
}

Result<std::unique_ptr<SessionIdData>> SessionIdCodec::DecodePublic(std::string_view id) const {
  return decode(kPublicSessionName, id, true);
}

// Gives an object from decode back for reuse. A caller that skips this loses nothing but the
// reuse, since the unique_ptr frees the object.
void SessionIdCodec::Put(std::unique_ptr<SessionIdData> data) const { impl_->putData(std::move(data)); }

std::string Fingerprint(std::string_view id) {
  unsigned char digest[32];
  unsigned int length = 0;
  if (EVP_Digest(id.data(), id.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 8) return "-";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace signaling::session
