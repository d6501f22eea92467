// The self-signed TLS certificate and key that each program makes for itself.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/base/result.h"

namespace pv::certs {

inline constexpr int kRsaBits = 2048;
inline constexpr std::chrono::hours kValidFor{365 * 24};
inline constexpr bool kIsCA = true;

// Owning handle of an OpenSSL key.
struct KeyFree {
  void operator()(EVP_PKEY* k) const;
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Ok when both files exist. Errors: the first missing one, certificate first, as
// "stat <path>: no such file or directory". Any other outcome (even a permission failure)
// counts as present; no content is read. Thread-safe.
Status Check(const std::string& certPath, const std::string& keyPath);

// Makes a 2048-bit RSA key and a self-signed certificate (organisation "Hollin", random 128-bit
// serial, valid 365 days from now, CA, SAN entries from the ","-separated `hosts`: IP pieces as
// IP entries, every other piece, even an empty one, as a DNS entry) and writes the certificate
// PEM to `certPath` (mode 0666 less umask) and the key PEM to `keyPath` (mode 0600). Each file is
// written under a temporary name, synced and renamed into place, the old key removed first: an
// error or a kill at any point leaves both new files, or at least one missing (which Check
// reports, so the next start generates both). Logs each step's failure and "written cert.pem" /
// "written key.pem". Errors: the failed step's error, write and sync errors included.
// Thread-safe for distinct paths.
Status Generate(const std::string& certPath, const std::string& keyPath, const std::string& hosts);

// The key's PEM block of type "RSA PRIVATE KEY" holding its PKCS #1 DER form.
// Errors: the key cannot be encoded (for example it is not an RSA key).
Result<std::string> pemBlockForKey(const EVP_PKEY& key);

// A new key holding only the public half of `key`. Errors: the key cannot be encoded.
Result<KeyPtr> publicKey(const EVP_PKEY& key);

}  // namespace pv::certs
