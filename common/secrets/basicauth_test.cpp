// Tests of sealed tokens, bcrypt hashes, token generation and the credential check.
#include "common/secrets/basicauth.h"

#include <gtest/gtest.h>

#include <set>

#include "common/base/base64.h"
#include "common/json/records.h"

namespace pv {
namespace {

// Checks the sealing, hashing and credential functions through their public interface. Nonces,
// salts and tokens are random, so the tests compare sizes, prefixes, error texts and round trips
// instead of fixed outputs. Two 32-byte keys that differ stand for the right and the wrong key.
// Nearly all bcrypt calls use cost 4, the lowest allowed, to stay quick. The credential tests
// share one user list, hashed once for the suite.
const std::string kKey(32, 'k');
const std::string kOtherKey(32, 'q');

// The near misses are a marker without its closing brace, a lower-case marker and a marker after a
// space. A marker with nothing behind it still counts.
TEST(Markers, Recognition) {
  struct Case {
    std::string_view stored;
    bool hashed, encrypted;
  } cases[] = {
      {"{HASH}", true, false},      {"{HASH}$2a$x", true, false}, {"{hash}$2a$", false, false},
      {"{HASH", false, false},      {"{CRYPT}", false, true},     {"{CRYPT}abc", false, true},
      {"{CRYPT", false, false},     {"", false, false},           {" {HASH}", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHashed(c.stored), c.hashed) << c.stored;
    EXPECT_EQ(IsEncrypted(c.stored), c.encrypted) << c.stored;
  }
}

TEST(Seal, LayoutAndRoundTrip) {
  struct Case {
    std::string clear;
    // Sealed size is the text plus 28. Stored size is 7 for the marker plus 4 characters for every
    // 3 bytes begun: 28 bytes give 40 + 7 = 47, and 60 bytes give 80 + 7 = 87.
    size_t sealedBytes, storedChars;
  } cases[] = {
      {"", 28, 47},
      {std::string("a\0b", 3), 31, 7 + 44},
      {"abcdefghijklmnopqrstuvwxyzABCDEF", 60, 87},
  };
  for (const Case& c : cases) {
    auto sealed = Encrypt(c.clear, kKey);
    ASSERT_TRUE(sealed.ok()) << sealed.message();
    EXPECT_EQ(sealed->size(), c.sealedBytes);
    std::string stored = std::string(kCryptMarker) + Base64Encode(*sealed);
    EXPECT_EQ(stored.size(), c.storedChars);
    auto opened = DecryptEncoded(stored, kKey);
    ASSERT_TRUE(opened.ok()) << opened.message();
    EXPECT_EQ(*opened, c.clear);
  }
}

TEST(Seal, FreshNonceEveryTime) {
  auto a = Encrypt("same text", kKey), b = Encrypt("same text", kKey);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // Compares the nonces themselves, because sealing two texts under one key with a repeated nonce
  // breaks GCM.
  EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
}

TEST(Seal, WrongKeySizeIsRefused) {
  // 16 and 24 bytes are valid AES key sizes, but not for AES-256; 31 and 33 lie on either side of
  // the accepted size.
  for (size_t n : {0, 16, 24, 31, 33}) {
    std::string key(n, 'k');
    auto e = Encrypt("x", key);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.message(), "crypto/aes: invalid key size " + std::to_string(n));
    // 40 bytes are enough for nonce and tag, so the input's length cannot be what is refused.
    auto d = Decrypt(std::string(40, 'x'), key);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.message(), e.message());
  }
}

TEST(Open, ShortAndForeignInputs) {
  auto sealed = Encrypt("token", kKey);
  ASSERT_TRUE(sealed.ok());
  // The limits are 12 and 28 bytes: 11 is too short for a nonce, while 12 and 27 hold a nonce but
  // not a whole tag as well. The last case is intact and fails only through its key.
  struct Case {
    std::string input;
    std::string key;
    std::string error;
  } cases[] = {
      {"", kKey, "ciphertext too short"},
      {std::string(11, 'n'), kKey, "ciphertext too short"},
      {std::string(12, 'n'), kKey, "cipher: message authentication failed"},
      {std::string(27, 'n'), kKey, "cipher: message authentication failed"},
      {sealed->substr(0, 27), kKey, "cipher: message authentication failed"},
      {*sealed, kOtherKey, "cipher: message authentication failed"},
  };
  for (const Case& c : cases) {
    auto r = Decrypt(c.input, c.key);
    ASSERT_FALSE(r.ok()) << c.input.size();
    EXPECT_EQ(r.message(), c.error) << c.input.size();
  }
}

TEST(Open, AnyChangedByteFailsAuthentication) {
  auto sealed = Encrypt("a token worth keeping", kKey);
  ASSERT_TRUE(sealed.ok());
  // The 21-character text seals to 49 bytes, so the loop passes through the nonce (0 to 11), the
  // ciphertext (12 to 32) and the tag (33 to 48).
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string altered = *sealed;
    // Flipping a single bit is the smallest possible change.
    altered[i] ^= 0x01;
    auto r = Decrypt(altered, kKey);
    ASSERT_FALSE(r.ok()) << "byte " << i;
    EXPECT_EQ(r.message(), "cipher: message authentication failed");
  }
}

TEST(DecryptEncoded, MarkerOptionalAndErrorsPassedThrough) {
  auto sealed = Encrypt("clear token", kKey);
  ASSERT_TRUE(sealed.ok());
  std::string b64 = Base64Encode(*sealed);
  // A line break inside the base64, as wrapped text has it, must not matter.
  std::string wrapped = b64.substr(0, 20) + "\r\n" + b64.substr(20);
  for (const std::string& stored : {std::string(kCryptMarker) + b64, b64, std::string(kCryptMarker) + wrapped}) {
    auto r = DecryptEncoded(stored, kKey);
    ASSERT_TRUE(r.ok()) << stored << ": " << r.message();
    EXPECT_EQ(*r, "clear token");
  }
  // Callers tell text that is not base64 (kInvalid) from a seal that does not open (kFailed).
  struct Case {
    // "AAAA" is valid base64 for three zero bytes, hence too short rather than malformed. The
    // 39-byte seal encodes without padding, so replacing its last four characters alters just the
    // last three tag bytes. Positions in the base64 errors count from after a removed marker: in
    // "{CRYPT}ab!d" the '!' is at 2. An unrecognized marker stays in the text, so its brace fails
    // at 0.
    std::string stored, error;
    ErrorKind kind;
  } cases[] = {
      {"{CRYPT}", "ciphertext too short", ErrorKind::kFailed},
      {"", "ciphertext too short", ErrorKind::kFailed},
      {"{CRYPT}AAAA", "ciphertext too short", ErrorKind::kFailed},
      {"{CRYPT}" + b64.substr(0, b64.size() - 4) + "AAAA", "cipher: message authentication failed",
       ErrorKind::kFailed},
      {"{CRYPT}ab!d", "illegal base64 data at input byte 2", ErrorKind::kInvalid},
      {"{crypt}" + b64, "illegal base64 data at input byte 0", ErrorKind::kInvalid},  // the marker is case-sensitive
  };
  for (const Case& c : cases) {
    auto r = DecryptEncoded(c.stored, kKey);
    ASSERT_FALSE(r.ok()) << c.stored;
    EXPECT_EQ(r.message(), c.error) << c.stored;
    EXPECT_EQ(r.error().kind, c.kind) << c.stored;
  }
}

TEST(EncryptEncoded, OpensWithTheSameKeyOnly) {
  auto stored = EncryptEncoded("agent-token", kKey);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(IsEncrypted(*stored));
  EXPECT_EQ(DecryptEncoded(*stored, kKey).value(), "agent-token");
  EXPECT_FALSE(DecryptEncoded(*stored, std::string(32, 'x')).ok());
  // The key size error must come through the encoding layer as well.
  EXPECT_FALSE(EncryptEncoded("agent-token", "short").ok());
}

TEST(Token, LengthAndAlphabet) {
  const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890-";
  EXPECT_EQ(GenerateSecureToken(0), "");
  std::string t = GenerateSecureToken(32);
  EXPECT_EQ(t.size(), 32u);
  // Two equal 32-character tokens would mean the source repeats itself.
  EXPECT_NE(t, GenerateSecureToken(32));
  // Enough characters that every one of the 63 shows up, and nothing else does.
  std::string many = GenerateSecureToken(20000);
  // 20000 characters give each of the 63 about 317 appearances on average, so a missing one is not
  // bad luck.
  std::set<char> seen(many.begin(), many.end());
  EXPECT_EQ(seen, std::set<char>(alphabet.begin(), alphabet.end()));
}

TEST(Bcrypt, HashFormAndComparison) {
  const std::string_view bcryptAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto h = HashPassword("secret", 4);
  ASSERT_TRUE(h.ok()) << h.message();
  EXPECT_TRUE(h->starts_with("$2a$04$")) << *h;
  ASSERT_EQ(h->size(), 60u);
  // Position 7 is just past "$2a$04$"; the 53 characters of salt and hash follow.
  EXPECT_EQ(h->find_first_not_of(bcryptAlphabet, 7), std::string::npos) << *h;
  auto h2 = HashPassword("secret", 4);
  ASSERT_TRUE(h2.ok());
  EXPECT_NE(*h, *h2);  // fresh salt
  EXPECT_TRUE(CompareHashAndPassword(*h, "secret"));
  // Both hashes differ and yet match, since each carries its own salt.
  EXPECT_TRUE(CompareHashAndPassword(*h2, "secret"));
  EXPECT_FALSE(CompareHashAndPassword(*h, "Secret"));
  EXPECT_FALSE(CompareHashAndPassword(*h, ""));
  // Other bcrypt version letters of the same hash are read too.
  EXPECT_TRUE(CompareHashAndPassword("$2b$" + h->substr(4), "secret"));
}

TEST(Bcrypt, DefaultCostIs14) {
  // Leaves the cost out on purpose, which makes this test much slower than those at cost 4.
  auto h = HashPassword("secret");
  ASSERT_TRUE(h.ok()) << h.message();
  EXPECT_TRUE(h->starts_with("$2a$14$")) << *h;
  EXPECT_EQ(h->size(), 60u);
}

TEST(Bcrypt, OnlyFirst72BytesCount) {
  std::string base(72, 'p');
  auto h = HashPassword(base + "first", 4);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(CompareHashAndPassword(*h, base + "second"));
  EXPECT_TRUE(CompareHashAndPassword(*h, base));
  // 71 bytes must not match, which shows that the 72nd byte still counts.
  EXPECT_FALSE(CompareHashAndPassword(*h, base.substr(1)));
  // Far beyond what libxcrypt itself would accept, still hashed by its first 72 bytes.
  EXPECT_TRUE(CompareHashAndPassword(*h, base + std::string(1000, 'z')));
}

TEST(Bcrypt, NonBcryptStoredValuesNeverMatch) {
  // crypt("pw", "ab") in the old DES form: libxcrypt would accept it if asked.
  const std::string des = "abzlUXK5ed5rs";
  // "$2a$" alone passes the prefix test and is refused only by libxcrypt, as it has no cost or
  // salt. The other values are stopped before any hashing.
  for (std::string_view hash : {std::string_view(""), std::string_view("$2a$"), std::string_view("pw"),
                                std::string_view(des), std::string_view("$1$salt$hash")}) {
    EXPECT_FALSE(CompareHashAndPassword(hash, "pw")) << hash;
  }
  // 3 and 32 are the first costs outside the range on each side.
  EXPECT_FALSE(HashPassword("pw", 3).ok());
  EXPECT_FALSE(HashPassword("pw", 32).ok());
  // The explicit length keeps the NUL and the 'b' in the string; without it the text would end at
  // 'a'.
  EXPECT_FALSE(HashPassword(std::string("a\0b", 3), 4).ok());
}

TEST(ConstantTimeEquals, Cases) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("token", "token"));
  // The difference is in the last byte, so a comparison that stopped early would miss it.
  EXPECT_FALSE(ConstantTimeEquals("token", "tokem"));
  EXPECT_FALSE(ConstantTimeEquals("token", "token "));
  EXPECT_FALSE(ConstantTimeEquals("", "x"));
}

// Holds the user list that both credential tests read. It is built once for the suite because each
// entry with a real hash costs a bcrypt run; the tests must leave it unchanged, or they would
// depend on their order.
class ValidateCreds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto hash = [](std::string_view pw) {
      auto h = HashPassword(pw, 4);
      // EXPECT, not ASSERT: ASSERT returns without a value, which a lambda returning a string
      // cannot do.
      EXPECT_TRUE(h.ok());
      return h.ok() ? *h : std::string();
    };
    users_ = {
        {"alice", "{HASH}" + hash("first")},
        {"alice", "{HASH}" + hash("second")},  // same name: each is tried in turn
        {"bob", "{HASH}"},                     // the marker alone leaves an empty hash
        {"carol", "plain"},                    // never migrated
        {"dave", hash("unmarked")},            // bcrypt without the marker still compares
        {"erin", ""},
        {"Frank", "{HASH}" + hash("frank")},
    };
  }
  static std::vector<User> users_;
};
std::vector<User> ValidateCreds::users_;

TEST_F(ValidateCreds, ServerForm) {
  // Names compare with case and spaces intact, so "Alice", "frank" and "alice " find nobody. Bob's
  // stored value becomes empty once the marker is stripped, and neither an empty password nor the
  // marker itself matches it. Carol's clear password is refused even when typed correctly, because
  // only bcrypt forms are compared.
  struct Case {
    std::string_view user, password;
    bool ok;
  } cases[] = {
      {"alice", "first", true},   {"alice", "second", true}, {"alice", "third", false},
      {"Alice", "first", false},  {"bob", "", false},        {"bob", "{HASH}", false},
      {"carol", "plain", false},  {"dave", "unmarked", true}, {"erin", "", false},
      {"Frank", "frank", true},   {"frank", "frank", false}, {"nobody", "first", false},
      {"alice ", "first", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validateCreds(users_, c.user, c.password), c.ok) << c.user << "/" << c.password;
  EXPECT_FALSE(validateCreds(std::vector<User>{}, "alice", "first"));
}

TEST_F(ValidateCreds, AgentFormNeedsInternalAuthType) {
  struct Case {
    std::string_view authType;
    bool ok;
  } cases[] = {{"internal", true}, {"Internal", true}, {"INTERNAL", true}, {"none", false}, {"", false},
               {"internal ", false}};
  // The credentials are right in each case, so the type alone decides. Case is ignored but spaces
  // are not trimmed: "internal " is refused.
  for (const Case& c : cases) EXPECT_EQ(validateCreds(c.authType, users_, "alice", "second"), c.ok) << c.authType;
  EXPECT_FALSE(validateCreds("internal", users_, "alice", "wrong"));
}

TEST(HashClearPasswords, OnlyClearPasswordsAreHashed) {
  const std::string stored = std::string(kHashMarker) + HashPassword("kept", 4).value();
  std::vector<User> users{{"a", "clear"}, {"b", ""}, {"c", stored}};
  EXPECT_TRUE(HashClearPasswords(users, 4));
  ASSERT_TRUE(users[0].Password.starts_with(kHashMarker));
  EXPECT_TRUE(CompareHashAndPassword(users[0].Password.substr(kHashMarker.size()), "clear"));
  EXPECT_EQ(users[1].Password, "");
  // Hashing again would draw a new salt, so an unchanged text proves the entry was skipped.
  EXPECT_EQ(users[2].Password, stored);
  // The second run finds one marked entry more and the same empty one, so it reports no change.
  EXPECT_FALSE(HashClearPasswords(users, 4)) << "nothing left to hash";
}

}  // namespace
}  // namespace pv
