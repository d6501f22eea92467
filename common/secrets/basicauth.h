// Secrets at rest: bcrypt password hashes, AES-256-GCM sealed tokens, token generation and the
// credential check over a user list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"

namespace pv {

struct User;  // common/records.h

// Markers in front of a stored password hash and a stored sealed token.
inline constexpr std::string_view kHashMarker = "{HASH}", kCryptMarker = "{CRYPT}";

// True when `stored` is at least 6 characters and starts with "{HASH}" (case counts).
bool IsHashed(std::string_view stored);
// True when `stored` is at least 7 characters and starts with "{CRYPT}" (case counts).
bool IsEncrypted(std::string_view stored);

// Seals `plaintext` with AES-256-GCM under the 32-byte `key` and a fresh 12-byte random nonce.
// Returns nonce | ciphertext | 16-byte tag (plaintext size + 28 bytes). Errors: a key that is not
// 32 bytes ("crypto/aes: invalid key size N"), a failing random source. Thread-safe.
Result<std::string> Encrypt(std::string_view plaintext, std::string_view key);

// Opens a value made by Encrypt. Errors: a key that is not 32 bytes; fewer than 12 bytes
// ("ciphertext too short"); altered data, another key or fewer than 28 bytes
// ("cipher: message authentication failed"). Thread-safe.
Result<std::string> Decrypt(std::string_view sealed, std::string_view key);

// Opens a stored token: drops a leading "{CRYPT}", decodes standard base64 (line breaks skipped)
// and decrypts under `key`. Errors: ErrorKind::kInvalid with the base64 decoder's text unchanged
// when the text is not base64, ErrorKind::kFailed with Decrypt's text when it does not open.
// Thread-safe.
Result<std::string> DecryptEncoded(std::string_view stored, std::string_view key);

// The stored form of a clear token: "{CRYPT}" and the standard base64 of its seal under `key`.
// Errors: Encrypt's. Thread-safe.
Result<std::string> EncryptEncoded(std::string_view clear, std::string_view key);

// A token of `length` characters from the 63-character token alphabet, each the alphabet entry
// at (random byte mod 63). A failing secure random source logs and ends the process (exit 1):
// no token from a failed source is ever used. Thread-safe.
std::string GenerateSecureToken(std::size_t length);

// The bcrypt hash ("$2a$NN$" + 22 salt + 31 hash characters, no marker) of the first 72 bytes
// of `password` with a fresh 16-byte salt. Errors: a cost outside 4..31, a password holding a
// NUL byte, a failing random source or hashing facility. Cost 14 takes about a second. Thread-safe.
Result<std::string> HashPassword(std::string_view password, int cost = 14);

// True when `hash` has a bcrypt form ("$2a$", "$2b$" or "$2y$"), the only one compared.
bool IsBcryptHash(std::string_view hash);

// True when `password` (its first 72 bytes) matches the bcrypt `hash` ("$2a$", "$2b$" or "$2y$"
// form, cost taken from the hash). Anything else, including an empty hash, and any password
// holding a NUL byte, never matches.
// The final comparison runs in constant time. Thread-safe.
bool CompareHashAndPassword(std::string_view hash, std::string_view password);

// Equality of two byte strings in time that depends on their lengths only.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Brings clear passwords of `users` to their stored form "{HASH}" + bcrypt at `cost`; empty and
// already hashed passwords stay as they are. A password that fails to hash is logged ("Failed to
// generate hash for password") and left unchanged. Returns whether any password changed.
bool HashClearPasswords(std::vector<User>& users, int cost);

// The server's credential check: walks `users` in order; for each whose Username equals
// `username` byte for byte, strips "{HASH}" from its stored password when hashed and compares
// it with `password` as a bcrypt hash. True at the first match. Thread-safe for a list the
// caller holds steady (the server holds its configuration lock).
bool validateCreds(const std::vector<User>& users, std::string_view username, std::string_view password);

// The agent's form: false at once unless `authType`, lower-cased, is "internal"; otherwise as above.
bool validateCreds(std::string_view authType, const std::vector<User>& users, std::string_view username,
                   std::string_view password);

}  // namespace pv
