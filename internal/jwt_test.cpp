/*
 * Exercises signing and verification end to end with keys generated at run time. A private key
 * signs a set of claims, its public half travels through PEM text and the public key parser, and
 * Parse receives it back from a key callback. The other tests give Parse claims, keys and token
 * shapes it must refuse, checking the error kind where one is fixed. Each test makes its own keys,
 * so the tests do not depend on their order.
 */
#include "internal/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace signaling::jwt {
namespace {

using namespace std::chrono_literals;

// An algorithm of no known family leaves the returned Key holding null. Otherwise the shared
// pointer owns the key and frees it with EVP_PKEY_free.
Key Generate(const std::string& alg) {
  EVP_PKEY* key = nullptr;
  switch (FamilyOf(alg)) {
    // The generator takes variadic arguments, so the bit count must have exactly the type size_t;
    // a plain int would be read back as the wrong type.
    case KeyFamily::kRsa: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}); break;
    case KeyFamily::kEcdsa:
      // The curve follows the algorithm, and what is left after ES256 and ES384 is ES512, whose
      // curve has 521 bits, not 512.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC",
                              alg == "ES256" ? "P-256" : alg == "ES384" ? "P-384" : "P-521");
      break;
    case KeyFamily::kEd25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    default: break;
  }
  return Key(key, EVP_PKEY_free);
}

std::string PublicPem(const Key& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into memory the BIO owns, so the bytes are copied before BIO_free.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

const std::vector<std::string> kAlgorithms = {"RS256", "RS384", "RS512", "ES256", "ES384", "ES512", "EdDSA"};

VerifyOptions Options() {
  VerifyOptions o;
  o.algorithms = kAlgorithms;
  // The time claim cases depend on this value: an "exp" 30 seconds ago still passes, one 90
  // seconds ago does not.
  o.leeway = 60s;
  return o;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(JwtTest, SignAndVerifyEveryAlgorithm) {
  for (const auto& alg : kAlgorithms) {
    Key priv = Generate(alg);
    ASSERT_TRUE(priv) << alg;
    auto pub = ParsePublicKey(PublicPem(priv), FamilyOf(alg));
    // gtest evaluates the streamed text only on failure, so error() is not called on a good
    // result.
    ASSERT_TRUE(pub.ok()) << alg << ": " << pub.error().Text();
    boost::json::object claims{{"sub", "alice"}, {"iat", Now()}, {"exp", Now() + 60}};
    auto token = Sign(alg, claims, priv);
    ASSERT_TRUE(token.ok()) << alg;
    auto parsed = Parse(*token, Options(), [&](const Token&) -> Result<Key> { return *pub; });
    ASSERT_TRUE(parsed.ok()) << alg << ": " << parsed.error().Text();
    EXPECT_EQ(parsed->alg, alg);
    EXPECT_EQ(parsed->claims.at("sub").as_string(), "alice");

    // One changed character of the signature fails.
    std::string tampered = *token;
    // The third character from the end carries signature bits only. The final one can hold unused
    // bits: a 64-byte signature takes 86 characters, 516 bits for 512.
    char& last = tampered[tampered.size() - 3];
    last = last == 'A' ? 'B' : 'A';
    auto bad = Parse(tampered, Options(), [&](const Token&) -> Result<Key> { return *pub; });
    ASSERT_FALSE(bad.ok()) << alg;
    EXPECT_TRUE(bad.error().Is(kSignatureInvalid) || bad.error().Is(kMalformed)) << bad.error().Text();
  }
}

// Verification contexts are kept per key and reused: every token must still
// be checked against the key it is verified with, across more keys than are
// kept, for keys that come and go, and for the same key under two digests.
TEST(JwtTest, ReusedVerifiersNeverMixKeys) {
  // Each token is signed by the private half of its pub, and that private key is dropped after
  // signing.
  struct Signed {
    std::string alg;
    Key pub;
    std::string token;
  };
  std::vector<Signed> all;
  for (int i = 0; i < 12; ++i) {
    // For 0 to 11 this gives RS256 at 5 and 11, ES384 at 1, 3, 7 and 9, and ES256 at the six even
    // values, so every algorithm has several keys to mix up.
    const std::string alg = i % 6 == 5 ? "RS256" : i % 2 == 0 ? "ES256" : "ES384";
    Key priv = Generate(alg);
    auto pub = ParsePublicKey(PublicPem(priv), FamilyOf(alg));
    ASSERT_TRUE(pub.ok());
    auto token = Sign(alg, {{"sub", "user" + std::to_string(i)}}, priv);
    ASSERT_TRUE(token.ok());
    all.push_back({alg, *pub, *token});
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < all.size(); ++i) {
      for (size_t j = 0; j < all.size(); ++j) {
        // Only keys of the same algorithm are paired, so a refusal comes from the key itself and
        // not from its family.
        if (all[i].alg != all[j].alg) continue;
        auto parsed = Parse(all[i].token, Options(), [&](const Token&) -> Result<Key> { return all[j].pub; });
        EXPECT_EQ(parsed.ok(), i == j) << i << " with key " << j;
      }
    }
    // Keys go and new ones come (possibly at the same addresses).
    for (size_t i = 0; i < all.size(); i += 3) {
      // Letting go of the old key before generating the next makes a reused address possible.
      // Entries 0, 3, 6 and 9 are replaced, and the next round checks them beside the keys that
      // stayed.
      all[i].pub.reset();
      Key priv = Generate(all[i].alg);
      auto pub = ParsePublicKey(PublicPem(priv), FamilyOf(all[i].alg));
      ASSERT_TRUE(pub.ok());
      auto token = Sign(all[i].alg, {{"sub", "again"}}, priv);
      ASSERT_TRUE(token.ok());
      all[i].pub = *pub;
      all[i].token = *token;
    }
  }
}

TEST(JwtTest, TimeClaimsWithLeeway) {
  Key priv = Generate("ES256");
  auto pub = ParsePublicKey(PublicPem(priv), KeyFamily::kEcdsa);
  ASSERT_TRUE(pub.ok());
  auto keyFunc = [&](const Token&) -> Result<Key> { return *pub; };
  struct Case {
    const char* name;
    boost::json::object claims;
    std::string_view kind;  // empty: valid
  } cases[] = {
      {"fresh", {{"iat", Now()}, {"exp", Now() + 10}}, {}},
      {"expired within leeway", {{"iat", Now() - 100}, {"exp", Now() - 30}}, {}},
      {"expired beyond leeway", {{"iat", Now() - 200}, {"exp", Now() - 90}}, kExpired},
      {"issued in the future", {{"iat", Now() + 120}, {"exp", Now() + 300}}, kNotValidYet},
      {"issued slightly ahead", {{"iat", Now() + 30}, {"exp", Now() + 300}}, {}},
      {"not before in the future", {{"nbf", Now() + 120}}, kNotValidYet},
      {"exp of wrong type", {{"exp", "tomorrow"}}, kClaimsInvalid},
  };
  // The times were fixed when the table was built, so each one keeps at least 30 seconds from its
  // limit and a slow run does not change the outcome.
  for (auto& c : cases) {
    auto token = Sign("ES256", c.claims, priv);
    ASSERT_TRUE(token.ok());
    auto parsed = Parse(*token, Options(), keyFunc);
    if (c.kind.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().Text();
    } else {
      // Stops here on an accepted token, since the next line reads its error.
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_TRUE(parsed.error().Is(c.kind)) << c.name << ": " << parsed.error().Text();
    }
  }
}

TEST(JwtTest, RejectsWrongAlgorithmsKeysAndShapes) {
  Key rsa = Generate("RS256");
  auto rsaPub = ParsePublicKey(PublicPem(rsa), KeyFamily::kRsa);
  ASSERT_TRUE(rsaPub.ok());
  // A public key of another family is refused when parsing.
  EXPECT_FALSE(ParsePublicKey(PublicPem(rsa), KeyFamily::kEcdsa).ok());
  EXPECT_FALSE(ParsePublicKey("not a key", KeyFamily::kRsa).ok());

  auto token = Sign("RS256", {{"sub", "x"}}, rsa);
  ASSERT_TRUE(token.ok());
  VerifyOptions onlyEs = Options();
  onlyEs.algorithms = {"ES256"};
  // The callback would hand over the right key, so the refusal is due to the algorithm list alone.
  auto refused = Parse(*token, onlyEs, [&](const Token&) -> Result<Key> { return *rsaPub; });
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kUnverifiable));

  auto noKey = Parse(*token, Options(), [](const Token&) -> Result<Key> { return Error("no key found for issuer"); });
  ASSERT_FALSE(noKey.ok());
  // The callback's own text has to survive in the error that Parse returns.
  EXPECT_NE(noKey.error().Text().find("no key found for issuer"), std::string::npos);

  // "none" and malformed tokens.
  std::string none = Base64UrlEncode(R"({"alg":"none"})") + "." + Base64UrlEncode(R"({"sub":"x"})") + ".";
  // In turn: an empty signature part, two parts, four parts, and three parts with characters
  // outside the base64url alphabet.
  for (std::string bad : {none, std::string("a.b"), std::string("a.b.c.d"), std::string("!!.??.**")}) {
    auto r = Parse(bad, Options(), [&](const Token&) -> Result<Key> { return *rsaPub; });
    EXPECT_FALSE(r.ok()) << bad;
  }

  // Numbers beyond the range of double (and 0e400, which Boost.JSON reads as
  // NaN) have no value that could be written again: the header or claims
  // holding them are malformed.
  const std::string header = Base64UrlEncode(R"({"alg":"RS256"})");
  for (std::string bad : {Base64UrlEncode(R"({"alg":"RS256","x":-1e400})") + "." + Base64UrlEncode("{}"),
                          header + "." + Base64UrlEncode(R"({"sub":"x","n":[1807e1615]})"),
                          header + "." + Base64UrlEncode(R"({"userdata":{"a":{"b":1e309}}})"),
                          header + "." + Base64UrlEncode(R"({"n":0e400})")}) {
    // The third part decodes cleanly (to "sig"), so the malformed kind must come from the number
    // in the header or claims.
    auto r = Parse(bad + ".c2ln", Options(), [&](const Token&) -> Result<Key> { return *rsaPub; });
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().Is(kMalformed)) << r.error().Text();
  }
}

TEST(JwtTest, Ed25519RawBase64Key) {
  Key priv = Generate("EdDSA");
  unsigned char raw[32];
  size_t len = sizeof(raw);
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(priv.get(), raw, &len), 1);
  unsigned char b64[64];
  // 32 bytes become 44 characters plus a terminating NUL, which fits into 64; the returned count
  // leaves out the NUL.
  int n = EVP_EncodeBlock(b64, raw, static_cast<int>(len));
  auto pub = ParseEd25519PublicKey(std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)));
  ASSERT_TRUE(pub.ok()) << pub.error().Text();
  auto token = Sign("EdDSA", {{"sub", "y"}}, priv);
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE(Parse(*token, Options(), [&](const Token&) -> Result<Key> { return *pub; }).ok());
  // Valid base64, but of the five bytes "short" instead of 32.
  EXPECT_FALSE(ParseEd25519PublicKey("c2hvcnQ=").ok());
}

TEST(JwtTest, Base64Url) {
  // Lengths 0 to 3 cover each padding case. The last string needs its explicit length to keep the
  // NUL, and its first bytes encode to "_", which standard base64 writes as "/".
  for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\xff\xfe\xfd\x00", 4)}) {
    auto d = Base64UrlDecode(Base64UrlEncode(s));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, s);
  }
  // A single character holds 6 bits, too few for a byte.
  EXPECT_FALSE(Base64UrlDecode("a").ok());
  // "+" and "/" belong to the standard alphabet, not the URL one.
  EXPECT_FALSE(Base64UrlDecode("a+b/").ok());
}

}  // namespace
}  // namespace signaling::jwt
