/*
 * Exercises the session id codec from outside: it encodes records, decodes them again and feeds in
 * damaged, foreign or hand-built ids to pin down the exact error texts. The parameterized tests
 * run once without a block key and once for each AES key size, on a codec that SetUp creates anew
 * for each test. To judge the byte format, a second implementation of the base64, HMAC and AES-CTR
 * steps, built directly on OpenSSL, takes ids apart and also forges ones with a valid MAC. The
 * last tests cover pooled records, text that is not UTF-8 and parallel use of one codec.
 */
#include "session/session_id.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace signaling::session {
namespace {

// Both keys have 32 bytes, one of the recommended lengths, and differ in content, so a MAC made
// under one must fail under the other.
const std::string kHashKey = "0123456789abcdef0123456789abcdef";
const std::string kOtherHashKey = "fedcba9876543210fedcba9876543210";

// The result depends only on n, so separate codecs and aesCtr can derive the same key. The letters
// wrap after Z: 32 gives A to Z followed by ABCDEF. Zero gives an empty key, which turns
// encryption off.
std::string blockKeyOfSize(std::size_t n) {
  std::string key;
  for (std::size_t i = 0; i < n; ++i) key.push_back(static_cast<char>('A' + i % 26));
  return key;
}

SessionIdData makeData(std::uint64_t sid, std::int64_t created, std::string backend) {
  SessionIdData data;
  data.set_sid(sid);
  data.set_created(created);
  data.set_backend_id(std::move(backend));
  return data;
}

// Uses EXPECT because the ASSERT macros only compile in functions that return void.
std::unique_ptr<SessionIdCodec> mustCodec(const std::string& hash_key, const std::string& block_key) {
  auto codec = NewSessionIdCodec(hash_key, block_key);
  EXPECT_TRUE(codec.ok()) << (codec.ok() ? "" : codec.error().Text());
  return std::move(codec).value();
}

// Independent helpers for checking the exact byte format.
std::string base64UrlDecode(std::string_view text) {
  std::string std_text(text);
  // EVP_DecodeBlock knows only the standard alphabet, so the two URL-safe characters are mapped
  // back first; the loop below then restores the padding to a multiple of four.
  std::replace(std_text.begin(), std_text.end(), '-', '+');
  std::replace(std_text.begin(), std_text.end(), '_', '/');
  while (std_text.size() % 4 != 0) std_text.push_back('=');
  std::string out(std_text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(std_text.data()),
                          static_cast<int>(std_text.size()));
  EXPECT_GE(n, 0);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so these must be cut off. For example
  // "AA" becomes "AA==", n is 3, pad is 2, and one byte remains.
  std::size_t pad = std::count(std_text.begin(), std_text.end(), '=');
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string base64UrlEncode(std::string_view raw) {
  // Each started group of 3 bytes takes 4 characters, and the extra byte holds the NUL that
  // EVP_EncodeBlock writes but does not count in n. For 12 raw bytes that is 16 + 1.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// Recomputes the MAC at the end of an id: the purpose, a "|" and the signed bytes go through
// HMAC-SHA256, and only the first 10 of the 32 digest bytes are kept.
std::string mac10(std::string_view key, std::string_view purpose, std::string_view data) {
  std::string input = std::string(purpose) + "|" + std::string(data);
  unsigned char digest[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest, &len);
  return std::string(reinterpret_cast<char*>(digest), kSessionIdMacSize);
}

// CTR mode XORs the data with a key stream, so this one function both encrypts and decrypts. The
// output is as long as the input and there is no padding, hence no final call. Key sizes other
// than 16 and 24 select AES-256, so the key must then have 32 bytes.
std::string aesCtr(std::string_view key, std::string_view iv, std::string_view data) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ctr()
                             : key.size() == 24 ? EVP_aes_192_ctr()
                                                : EVP_aes_256_ctr();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size(), '\0');
  int len = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string reversed(std::string s) {
  std::reverse(s.begin(), s.end());
  return s;
}

void expectSameData(const SessionIdData& want, const SessionIdData& got) {
  EXPECT_EQ(want.sid(), got.sid());
  EXPECT_EQ(want.created(), got.created());
  EXPECT_EQ(want.backend_id(), got.backend_id());
}

// Creates a codec for each pair of key sizes. The {0, 16} row shows that a missing hash key is
// reported even when the block key is fine.
TEST(SessionIdCodecKeys, Sizes) {
  struct Case {
    std::size_t hash_size;
    std::size_t block_size;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {0, 0, "hash key is not set"},
      {0, 16, "hash key is not set"},
      {32, 0, ""},
      {64, 0, ""},
      {7, 0, ""},  // other sizes are only discouraged
      {32, 16, ""},
      {32, 24, ""},
      {32, 32, ""},
      {32, 1, "error creating cipher: invalid key size 1"},
      {32, 15, "error creating cipher: invalid key size 15"},
      {32, 17, "error creating cipher: invalid key size 17"},
      {32, 31, "error creating cipher: invalid key size 31"},
      {32, 33, "error creating cipher: invalid key size 33"},
      {32, 64, "error creating cipher: invalid key size 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "hash " << c.hash_size << " block " << c.block_size);
    auto codec = NewSessionIdCodec(std::string(c.hash_size, 'h'), blockKeyOfSize(c.block_size));
    if (c.error.empty()) {
      ASSERT_TRUE(codec.ok()) << codec.error().Text();
      // An accepted key pair must also work, so one record goes through a full round trip.
      auto id = (*codec)->EncodePublic(makeData(1, 2, "b"));
      ASSERT_TRUE(id.ok());
      auto data = (*codec)->DecodePublic(*id);
      ASSERT_TRUE(data.ok()) << data.error().Text();
      EXPECT_EQ(1u, (*data)->sid());
    } else {
      ASSERT_FALSE(codec.ok());
      EXPECT_EQ(c.error, codec.error().Text());
    }
  }
}

// Parameter: block key size (0 = ids are not encrypted).
class SessionIdCodecTest : public testing::TestWithParam<std::size_t> {
 protected:
  std::string blockKey() const { return blockKeyOfSize(GetParam()); }
  bool encrypted() const { return GetParam() != 0; }
  void SetUp() override { codec_ = mustCodec(kHashKey, blockKey()); }

  std::unique_ptr<SessionIdCodec> codec_;
};

// GoogleTest allows only letters, digits and underscores in these names. The size in bytes is
// turned into bits, so 16 becomes Aes128.
INSTANTIATE_TEST_SUITE_P(BlockKeys, SessionIdCodecTest, testing::Values(0, 16, 24, 32),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return info.param == 0 ? std::string("NoBlockKey")
                                                  : "Aes" + std::to_string(info.param * 8);
                         });

TEST_P(SessionIdCodecTest, RoundTrip) {
  // The records cover empty and default fields, the extremes of both integer types, a negative
  // time, multi-byte UTF-8 and a long backend id.
  const SessionIdData records[] = {
      makeData(1, 0, ""),
      makeData(42, 1700000000123456, "backend-1"),
      makeData(UINT64_MAX, INT64_MIN, "x"),
      makeData(7, -1, "bäckend-ü-€-😀"),
      makeData(3, 5, std::string(2000, 'b')),  // longer than the scratch buffer on the stack
  };
  for (const SessionIdData& want : records) {
    // Cut to 80 characters so that the 2000-byte backend id does not flood the failure output.
    SCOPED_TRACE(want.ShortDebugString().substr(0, 80));
    auto priv = codec_->EncodePrivate(want);
    ASSERT_TRUE(priv.ok()) << priv.error().Text();
    auto pub = codec_->EncodePublic(want);
    ASSERT_TRUE(pub.ok()) << pub.error().Text();
    // The two ids of one record differ because the purpose enters the MAC and public ids are
    // reversed before encoding.
    EXPECT_NE(*priv, *pub);
    EXPECT_EQ(std::string::npos, priv->find_first_not_of(
                                     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));

    auto got_priv = codec_->DecodePrivate(*priv);
    ASSERT_TRUE(got_priv.ok()) << got_priv.error().Text();
    expectSameData(want, **got_priv);
    auto got_pub = codec_->DecodePublic(*pub);
    ASSERT_TRUE(got_pub.ok()) << got_pub.error().Text();
    expectSameData(want, **got_pub);
    // Handing the records back lets later rounds decode into used ones, so leftovers from an
    // earlier record would show up in the comparison.
    codec_->Put(std::move(got_priv).value());
    codec_->Put(std::move(got_pub).value());
  }
}

// An id of the wrong kind is still well-formed base64 and long enough, so decoding gets as far as
// the MAC and fails there.
TEST_P(SessionIdCodecTest, WrongPurpose) {
  const SessionIdData data = makeData(12, 34, "backend");
  auto priv = codec_->EncodePrivate(data);
  auto pub = codec_->EncodePublic(data);
  ASSERT_TRUE(priv.ok() && pub.ok());

  auto as_public = codec_->DecodePublic(*priv);
  ASSERT_FALSE(as_public.ok());
  EXPECT_EQ("invalid hmac in session id", as_public.error().Text());
  auto as_private = codec_->DecodePrivate(*pub);
  ASSERT_FALSE(as_private.ok());
  EXPECT_EQ("invalid hmac in session id", as_private.error().Text());
}

// Replaces one character at a time with each other candidate. The alphabet also holds characters
// that are illegal in unpadded URL-safe base64, which is why two errors are possible. Where the
// last character has spare bits, the decoder must reject set ones; otherwise a changed text would
// yield the same bytes and pass the MAC check.
TEST_P(SessionIdCodecTest, AnyChangedCharacterFails) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=+/.";
  const SessionIdData data = makeData(99, 123456789, "backend");
  for (bool is_public : {false, true}) {
    auto id = is_public ? codec_->EncodePublic(data) : codec_->EncodePrivate(data);
    ASSERT_TRUE(id.ok());
    for (std::size_t pos = 0; pos < id->size(); ++pos) {
      for (char c : kAlphabet) {
        // Putting the same character back would leave the id valid.
        if (c == (*id)[pos]) continue;
        std::string changed = *id;
        changed[pos] = c;
        auto got = is_public ? codec_->DecodePublic(changed) : codec_->DecodePrivate(changed);
        ASSERT_FALSE(got.ok()) << (is_public ? "public " : "private ") << changed;
        const std::string& text = got.error().Text();
        EXPECT_TRUE(text == "invalid hmac in session id" ||
                    text.starts_with("invalid session id: illegal base64 data at input byte "))
            << text;
      }
    }
  }
}

// The expected texts fix the order of the checks: base64 first, then the length, then the MAC. 14
// characters give 10 bytes, which leaves nothing besides a MAC; 16 give 12 bytes and reach the MAC
// check. With a block key those 12 bytes are also too short for an IV, yet the MAC error must come
// first. "aQ" passes base64 because the low four bits of Q are zero, while those of b in "ab" are
// not.
TEST_P(SessionIdCodecTest, MalformedText) {
  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"", "no hmac found in session id"},
      {"AA", "no hmac found in session id"},
      {"aQ", "no hmac found in session id"},
      {"abcd", "no hmac found in session id"},
      {"AAAAAAAAAAAAAA", "no hmac found in session id"},  // exactly 10 bytes
      {"a", "invalid session id: illegal base64 data at input byte 0"},
      {"abcde", "invalid session id: illegal base64 data at input byte 4"},
      {"ab=c", "invalid session id: illegal base64 data at input byte 2"},
      {"abc$defg", "invalid session id: illegal base64 data at input byte 3"},
      {"abcd+efg", "invalid session id: illegal base64 data at input byte 4"},
      {"abc\ndefg", "invalid session id: illegal base64 data at input byte 3"},
      {"ab", "invalid session id: illegal base64 data at input byte 1"},  // unused bits set
      {"AAB", "invalid session id: illegal base64 data at input byte 2"},
      {"AAAAAAAAAAAAAAAA", "invalid hmac in session id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Both kinds must report the same error and offset, as offsets refer to the text and not to
    // the reversed bytes.
    for (bool is_public : {false, true}) {
      auto got = is_public ? codec_->DecodePublic(c.id) : codec_->DecodePrivate(c.id);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(c.error, got.error().Text());
    }
  }
}

TEST_P(SessionIdCodecTest, FreshIvPerEncoding) {
  const SessionIdData data = makeData(5, 6, "backend");
  for (bool is_public : {false, true}) {
    auto first = is_public ? codec_->EncodePublic(data) : codec_->EncodePrivate(data);
    auto second = is_public ? codec_->EncodePublic(data) : codec_->EncodePrivate(data);
    ASSERT_TRUE(first.ok() && second.ok());
    // With a block key a new IV changes the whole id; reusing one would repeat the CTR key stream
    // and reveal the XOR of two payloads. Without a block key nothing random enters, so equal
    // records give equal ids.
    if (encrypted()) {
      EXPECT_NE(*first, *second);
    } else {
      EXPECT_EQ(*first, *second);
    }
    for (const std::string& id : {*first, *second}) {
      auto got = is_public ? codec_->DecodePublic(id) : codec_->DecodePrivate(id);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      expectSameData(data, **got);
    }
  }
}

// Checks the byte format with independent HMAC, AES-CTR and base64 code.
TEST_P(SessionIdCodecTest, ByteFormat) {
  const SessionIdData records[] = {
      makeData(1, 0, ""),  // encodes to the two protobuf bytes 08 01
      makeData(300, 1700000000000000, "backend"),
  };
  for (const SessionIdData& data : records) {
    const std::string proto = data.SerializeAsString();
    for (bool is_public : {false, true}) {
      SCOPED_TRACE(is_public ? "public" : "private");
      const std::string purpose(is_public ? kPublicSessionName : kPrivateSessionName);
      auto id = is_public ? codec_->EncodePublic(data) : codec_->EncodePrivate(data);
      ASSERT_TRUE(id.ok());
      std::string raw = base64UrlDecode(*id);
      EXPECT_EQ(*id, base64UrlEncode(raw));  // unpadded URL-safe base64
      // The encoder reverses before base64, so the reversal is undone after decoding, which puts
      // the IV in front and the MAC at the end again.
      if (is_public) raw = reversed(raw);

      const std::size_t iv_size = encrypted() ? kSessionIdIvSize : 0;
      // For the first record this is 0 + 2 + 10 = 12 bytes without a block key and 16 + 2 + 10 =
      // 28 with one.
      ASSERT_EQ(iv_size + proto.size() + kSessionIdMacSize, raw.size());
      // The signed part is the IV plus the encrypted payload, so the MAC is computed over the
      // ciphertext and can be checked before anything is decrypted.
      const std::string signed_part = raw.substr(0, raw.size() - kSessionIdMacSize);
      EXPECT_EQ(mac10(kHashKey, purpose, signed_part), raw.substr(signed_part.size()));
      if (encrypted()) {
        const std::string iv = raw.substr(0, kSessionIdIvSize);
        EXPECT_EQ(proto, aesCtr(blockKey(), iv, signed_part.substr(kSessionIdIvSize)));
      } else {
        EXPECT_EQ(proto, signed_part);
      }
    }
  }
  // Sid 1, Created 0, no backend: two protobuf bytes plus the MAC (and IV).
  EXPECT_EQ(2u, records[0].ByteSizeLong());
}

// A second codec with equal keys must read the ids, so decoding depends on no state of the codec
// that made them. The other codec shares the block key and differs in the hash key alone, which
// ties the failure to the MAC.
TEST_P(SessionIdCodecTest, SharedAndForeignKeys) {
  const SessionIdData data = makeData(8, 9, "backend");
  auto same = mustCodec(kHashKey, blockKey());
  auto other = mustCodec(kOtherHashKey, blockKey());
  auto priv = codec_->EncodePrivate(data);
  auto pub = codec_->EncodePublic(data);
  ASSERT_TRUE(priv.ok() && pub.ok());

  auto got = same->DecodePrivate(*priv);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  expectSameData(data, **got);
  got = same->DecodePublic(*pub);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  expectSameData(data, **got);

  auto foreign_priv = other->DecodePrivate(*priv);
  ASSERT_FALSE(foreign_priv.ok());
  EXPECT_EQ("invalid hmac in session id", foreign_priv.error().Text());
  auto foreign_pub = other->DecodePublic(*pub);
  ASSERT_FALSE(foreign_pub.ok());
  EXPECT_EQ("invalid hmac in session id", foreign_pub.error().Text());
}

// Ids with a valid MAC whose content is still unusable.
TEST_P(SessionIdCodecTest, AuthenticatedButInvalidContent) {
  // Signs arbitrary bytes with the codec's own hash key, so decoding gets past the MAC check and
  // reaches the checks behind it. No reversal is needed since these are private ids.
  auto makeId = [&](const std::string& signed_part) {
    return base64UrlEncode(signed_part + mac10(kHashKey, kPrivateSessionName, signed_part));
  };
  if (encrypted()) {
    // A signed part of 16 bytes would be an IV with no payload and is refused as well, so at least
    // 17 are needed.
    for (std::size_t n : {1, 15, 16}) {
      auto got = codec_->DecodePrivate(makeId(std::string(n, '\x01')));
      ASSERT_FALSE(got.ok());
      EXPECT_EQ("invalid session id: no iv found in data", got.error().Text());
    }
    // A payload that does not decrypt to protobuf.
    std::string iv(kSessionIdIvSize, '\x07');
    // Encrypted here so that the codec decrypts it back to three 0xff bytes. Each has the varint
    // continuation bit set, so the data ends in the middle of a protobuf tag.
    std::string signed_part = iv + aesCtr(blockKey(), iv, "\xff\xff\xff");
    auto got = codec_->DecodePrivate(makeId(signed_part));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ("invalid session id: cannot parse invalid wire-format data", got.error().Text());
  } else {
    auto got = codec_->DecodePrivate(makeId("\xff\xff\xff"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ("invalid session id: cannot parse invalid wire-format data", got.error().Text());
  }
}

// The short record has created 0 and no backend id, fields that are absent from its encoded bytes.
// Parsing alone would not overwrite them, so a reused record that was not cleared would still show
// 22 and the z characters.
TEST_P(SessionIdCodecTest, PooledRecordsAreReset) {
  auto long_id = codec_->EncodePrivate(makeData(11, 22, std::string(100, 'z')));
  auto short_id = codec_->EncodePrivate(makeData(33, 0, ""));
  ASSERT_TRUE(long_id.ok() && short_id.ok());
  for (int i = 0; i < 3; ++i) {
    auto first = codec_->DecodePrivate(*long_id);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(std::string(100, 'z'), (*first)->backend_id());
    codec_->Put(std::move(first).value());
    auto second = codec_->DecodePrivate(*short_id);
    ASSERT_TRUE(second.ok());
    expectSameData(makeData(33, 0, ""), **second);
    codec_->Put(std::move(second).value());
  }
  codec_->Put(nullptr);  // ignored
  auto kept = codec_->DecodePrivate(*long_id);
  ASSERT_TRUE(kept.ok());
  // A record that is never given back is simply freed with its owner.
}

// The byte 0xff cannot occur in UTF-8, so encoding must return an error instead of an id.
TEST_P(SessionIdCodecTest, InvalidUtf8IsNotEncoded) {
  auto id = codec_->EncodePublic(makeData(1, 2, "bad\xff"));
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(id.error().Text().starts_with("error marshaling data: ")) << id.error().Text();
}

TEST_P(SessionIdCodecTest, ConcurrentUse) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The sids do not repeat across threads: thread 0 uses 1 to 300, thread 1 starts at 301.
        // The backend id has 0 to 39 copies of a letter specific to the thread, so records mixed
        // up between threads are noticed.
        SessionIdData data = makeData(static_cast<std::uint64_t>(t * kRounds + i + 1), i,
                                      std::string(static_cast<std::size_t>(i % 40), 'a' + t));
        auto pub = codec_->EncodePublic(data);
        auto priv = codec_->EncodePrivate(data);
        if (!pub.ok() || !priv.ok()) {
          ++failures[t];
          continue;
        }
        auto a = codec_->DecodePublic(*pub);
        auto b = codec_->DecodePrivate(*priv);
        if (!a.ok() || !b.ok() || (*a)->sid() != data.sid() || (*b)->backend_id() != data.backend_id()) {
          ++failures[t];
          continue;
        }
        codec_->Put(std::move(a).value());
        codec_->Put(std::move(b).value());
      }
    });
  }
  // Joining comes before the counters are read, and it keeps the locals captured by reference
  // alive while the threads use them.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
}

}  // namespace
}  // namespace signaling::session
