// AES-256-GCM sealing through OpenSSL EVP, bcrypt through libxcrypt, tokens from RAND_bytes.
#include "common/secrets/basicauth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "common/base/base64.h"
#include "common/base/process_log.h"
#include "common/json/records.h"
#include "common/base/text.h"

namespace pv {
namespace {

// Seals tokens and hashes passwords for storage, and checks credentials against the stored forms.
// Encrypt and Decrypt work on raw bytes laid out as nonce, ciphertext and tag; the Encoded pair
// wraps them in base64 and the marker. HashPassword and CompareHashAndPassword share bcryptWith,
// so both cut the password at the same length. The markers tell clear values from processed ones,
// which lets HashClearPasswords run again over the same list. No state is kept between calls
// beyond OpenSSL's per-thread error queue, which is emptied after a failure.
constexpr std::size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
// bcrypt reads no further than this many password bytes.
constexpr std::size_t kBcryptMaxPassword = 72;
constexpr std::string_view kTokenAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890-";

// One text for short, altered and wrongly keyed input, so the error does not tell which it was.
const Error kAuthFailed{"cipher: message authentication failed"};

// Freeing the context also wipes the key schedule it holds, on every return path.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// initGcm hands OpenSSL a bare pointer without a length, and AES-256 reads 32 bytes from it. A
// shorter key would be read past its end, so both Encrypt and Decrypt call this first.
Status checkKey(std::string_view key) {
  if (key.size() != kKeySize) return Error{"crypto/aes: invalid key size " + std::to_string(key.size())};
  return {};
}

Status randomBytes(unsigned char* out, std::size_t n) {
  if (n == 0) return {};
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    // Errors stay queued on the thread; one left here could be reported later by an unrelated
    // OpenSSL call.
    ERR_clear_error();
    return Error{"crypto/rand: the secure random source failed"};
  }
  return {};
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Sets up `ctx` for AES-256-GCM with a 12-byte nonce, for sealing or opening.
bool initGcm(EVP_CIPHER_CTX* ctx, bool seal, std::string_view key, const unsigned char* nonce) {
  auto init = seal ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // Three steps in a fixed order: choose the cipher, set the nonce length, then give key and
  // nonce. The nonce is read with the length in force at that moment.
  return init(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
         init(ctx, nullptr, nullptr, bytes(key), nonce) == 1;
}

// crypt_rn over a heap crypt_data (32 KiB, too large for request threads' stacks). Returns the
// output text, or "" when libxcrypt refuses the setting.
std::string bcryptWith(std::string_view password, const char* setting) {
  // The copy supplies the terminating NUL that a string_view may lack. The cut also keeps long
  // input under libxcrypt's own limit, so a 1000-byte password is hashed by its first 72 bytes
  // instead of being refused.
  std::string pw(password.substr(0, kBcryptMaxPassword));
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  // libxcrypt reports failure either as null or as a text starting with '*', which no valid hash
  // does.
  std::string result = (out != nullptr && out[0] != '*') ? out : "";
  // The work area and the copy hold password material. OPENSSL_cleanse is not optimized away, as a
  // plain memset before a free may be.
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  return result;
}

}  // namespace

bool IsBcryptHash(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

bool IsHashed(std::string_view stored) { return stored.starts_with(kHashMarker); }
bool IsEncrypted(std::string_view stored) { return stored.starts_with(kCryptMarker); }

Result<std::string> Encrypt(std::string_view plaintext, std::string_view key) {
  if (Status s = checkKey(key); !s.ok()) return s.error();
  // One buffer holds the whole result. A 5-byte plaintext gives 33 bytes: nonce at 0 to 11,
  // ciphertext at 12 to 16, tag at 17 to 32.
  std::string sealed(kNonceSize + plaintext.size() + kTagSize, '\0');
  unsigned char* nonce = bytes(sealed);
  if (Status s = randomBytes(nonce, kNonceSize); !s.ok()) return s.error();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  // GCM adds no padding, so the ciphertext is as long as the plaintext and the tag's place is
  // known beforehand. The tag can be read only after the final step.
  if (!ctx || !initGcm(ctx.get(), true, key, nonce) ||
      EVP_EncryptUpdate(ctx.get(), nonce + kNonceSize, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nonce + kNonceSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, nonce + kNonceSize + plaintext.size()) != 1) {
    ERR_clear_error();
    return Error{"cipher: sealing failed"};
  }
  return sealed;
}

Result<std::string> Decrypt(std::string_view sealed, std::string_view key) {
  if (Status s = checkKey(key); !s.ok()) return s.error();
  if (sealed.size() < kNonceSize) return Error{"ciphertext too short"};
  if (sealed.size() < kNonceSize + kTagSize) return kAuthFailed;
  // For 33 sealed bytes this takes 5 bytes from offset 12. With exactly 28 bytes the body is
  // empty, which is the seal of an empty text.
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // Copied because the control call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string clear(body.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  // The update step writes clear text before anything is authenticated; only the final step
  // compares the tag. The buffer must therefore not leave this function unless every step
  // succeeded.
  bool ok = ctx && initGcm(ctx.get(), false, key, bytes(sealed)) &&
            EVP_DecryptUpdate(ctx.get(), bytes(clear), &len, bytes(body), static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), bytes(clear) + len, &tail) == 1;
  ERR_clear_error();
  if (!ok) {
    // Wipes output that failed authentication before its memory is released.
    OPENSSL_cleanse(clear.data(), clear.size());
    return kAuthFailed;
  }
  return clear;
}

Result<std::string> DecryptEncoded(std::string_view stored, std::string_view key) {
  if (IsEncrypted(stored)) stored.remove_prefix(kCryptMarker.size());
  auto sealed = Base64Decode(stored);
  if (!sealed.ok()) return Error{sealed.message(), ErrorKind::kInvalid};
  auto clear = Decrypt(*sealed, key);
  if (!clear.ok()) return Error{clear.message(), ErrorKind::kFailed};
  return clear;
}

Result<std::string> EncryptEncoded(std::string_view clear, std::string_view key) {
  auto sealed = Encrypt(clear, key);
  if (!sealed.ok()) return sealed.error();
  return std::string(kCryptMarker) + Base64Encode(*sealed);
}

std::string GenerateSecureToken(std::size_t length) {
  std::string token(length, '\0');
  if (Status s = randomBytes(bytes(token), length); !s.ok()) Fatal("Unable to generate a secure token: " + s.message());
  // The random bytes are replaced in place. The cast matters: a negative char would give a wrong
  // index.
  for (char& c : token) c = kTokenAlphabet[static_cast<unsigned char>(c) % kTokenAlphabet.size()];
  return token;
}

Result<std::string> HashPassword(std::string_view password, int cost) {
  if (cost < 4 || cost > 31) return Error{"bcrypt: cost " + std::to_string(cost) + " is outside the allowed range (4,31)"};
  // crypt_rn reads a C string: a NUL would silently shorten the password.
  if (password.find('\0') != std::string_view::npos) return Error{"bcrypt: password contains a NUL byte"};
  unsigned char salt[16];
  if (Status s = randomBytes(salt, sizeof salt); !s.ok()) return s.error();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Writes the version, the cost and the salt as text, for example "$2a$04$" and 22 characters for
  // cost 4.
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(salt), sizeof salt,
                       setting, sizeof setting) == nullptr) {
    return Error{"bcrypt: unable to make a salt"};
  }
  std::string hash = bcryptWith(password, setting);
  // 60 is 7 characters of version and cost, 22 of salt and 31 of hash.
  if (hash.size() != 60 || !hash.starts_with("$2a$")) return Error{"bcrypt: hashing failed"};
  return hash;
}

bool CompareHashAndPassword(std::string_view hash, std::string_view password) {
  // libxcrypt reads any other setting as a DES hash, which would accept far weaker matches.
  if (!IsBcryptHash(hash) || password.find('\0') != std::string_view::npos ||
      hash.find('\0') != std::string_view::npos) {
    return false;
  }
  // The stored hash serves as the setting: libxcrypt takes version, cost and salt from its front,
  // so the right password reproduces the whole text. The copy adds the terminating NUL.
  std::string computed = bcryptWith(password, std::string(hash).c_str());
  return !computed.empty() && ConstantTimeEquals(computed, hash);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The size test must come first, since CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool HashClearPasswords(std::vector<User>& users, int cost) {
  bool changed = false;
  for (User& user : users) {
    // Skipping marked values keeps a second run from hashing a hash, which would lock the user
    // out.
    if (user.Password.empty() || IsHashed(user.Password)) continue;
    auto hash = HashPassword(user.Password, cost);
    if (!hash.ok()) {
      Log("Failed to generate hash for password");
      continue;
    }
    user.Password = std::string(kHashMarker) + *hash;
    changed = true;
  }
  return changed;
}

bool validateCreds(const std::vector<User>& users, std::string_view username, std::string_view password) {
  for (const User& user : users) {
    if (user.Username != username) continue;
    std::string_view stored = user.Password;
    if (IsHashed(stored)) stored.remove_prefix(kHashMarker.size());
    // A wrong password does not end the search, so a later entry with the same name can still
    // match.
    if (CompareHashAndPassword(stored, password)) return true;
  }
  return false;
}

bool validateCreds(std::string_view authType, const std::vector<User>& users, std::string_view username,
                   std::string_view password) {
  // The type is tested first, so other types cost no bcrypt work.
  return AsciiLower(authType) == "internal" && validateCreds(users, username, password);
}

}  // namespace pv
