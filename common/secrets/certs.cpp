// Self-signed certificate and RSA key generation with OpenSSL 3.
#include "common/secrets/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/platform/config_file.h"
#include "common/platform/local_addresses.h"
#include "common/base/process_log.h"

namespace pv::certs {
namespace {

template <class T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, GENERAL_NAMES_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

// OpenSSL's queued error text (cleared afterwards), or `fallback` when none was queued.
std::string sslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string memText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// A random serial in [0, 2^128).
Result<BnPtr> randomSerial() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error{sslError("random source failed")};
  BnPtr bn(BN_bin2bn(raw, sizeof raw, nullptr));
  if (!bn) return Error{sslError("out of memory")};
  return bn;
}

// A SAN entry: an IP address (raw bytes) or a DNS name.
struct SanEntry {
  bool ip = false;
  std::string value;
};

// One host-list piece: IPv4 or IPv6 text as an IP entry (IPv4-mapped IPv6 in its 4-byte form, as
// TLS peers compare it), anything else, the empty piece too, as a DNS entry.
SanEntry classify(const std::string& piece) {
  std::optional<std::string> ip = IPAddressBytes(piece);
  if (!ip) return {false, piece};
  static constexpr std::string_view kMapped("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
  if (ip->size() == 16 && std::string_view(*ip).starts_with(kMapped)) ip->erase(0, kMapped.size());
  return {true, *ip};
}

bool addName(GENERAL_NAMES* names, const SanEntry& entry) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_STRING* value = entry.ip ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  if (name == nullptr || value == nullptr ||
      ASN1_STRING_set(value, entry.value.data(), static_cast<int>(entry.value.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_STRING_free(value);
    return false;
  }
  GENERAL_NAME_set0_value(name, entry.ip ? GEN_IPADD : GEN_DNS, value);
  if (sk_GENERAL_NAME_push(names, name) == 0) {
    GENERAL_NAME_free(name);
    return false;
  }
  return true;
}

// The SAN list of `hosts` split at every ",": all DNS names, then all IP addresses, each group
// in list order (the order other TLS stacks write them in).
std::vector<SanEntry> sanEntries(const std::string& hosts) {
  std::vector<SanEntry> dns, ips;
  for (size_t start = 0;;) {
    size_t comma = hosts.find(',', start);
    SanEntry e = classify(hosts.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    (e.ip ? ips : dns).push_back(std::move(e));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  dns.insert(dns.end(), ips.begin(), ips.end());
  return dns;
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Builds and signs the certificate for `key`; errors carry OpenSSL's text.
Result<X509Ptr> makeCertificate(EVP_PKEY* key, const BIGNUM* serial, const std::string& hosts) {
  X509Ptr cert(X509_new());
  if (!cert) return Error{sslError("out of memory")};
  X509* x = cert.get();
  time_t now = std::time(nullptr);
  X509_NAME* subject = X509_get_subject_name(x);
  bool ok = X509_set_version(x, X509_VERSION_3) == 1 && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr &&
            X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Hollin"), -1,
                                       -1, 0) == 1 &&
            X509_set_issuer_name(x, subject) == 1 &&
            X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, &now) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(x), 0, static_cast<long>(std::chrono::seconds(kValidFor).count()), &now) !=
                nullptr &&
            X509_set_pubkey(x, key) == 1;
  if (!ok) return Error{sslError("unable to fill the certificate")};

  // Key usage: digital signature and key encipherment, plus certificate signing for a CA.
  const char* usage = kIsCA ? "critical,digitalSignature,keyEncipherment,keyCertSign" : "critical,digitalSignature,keyEncipherment";
  ok = addExtension(x, NID_key_usage, usage) && addExtension(x, NID_ext_key_usage, "serverAuth") &&
       addExtension(x, NID_basic_constraints, kIsCA ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
       addExtension(x, NID_subject_key_identifier, "hash");
  if (!ok) return Error{sslError("unable to add an extension")};

  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return Error{sslError("out of memory")};
  for (const SanEntry& e : sanEntries(hosts)) {
    if (!addName(names.get(), e)) return Error{sslError("unable to add a subject alternative name")};
  }
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Error{sslError("unable to add the subject alternative names")};
  }
  if (X509_sign(x, key, EVP_sha256()) <= 0) return Error{sslError("signing failed")};
  return cert;
}

}  // namespace

void KeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Status Check(const std::string& certPath, const std::string& keyPath) {
  for (const std::string* p : {&certPath, &keyPath}) {
    // Only absence counts; a file that cannot be examined for another reason counts as present.
    std::error_code ec;
    (void)std::filesystem::status(*p, ec);
    if (ec == std::errc::no_such_file_or_directory) return Error{"stat " + *p + ": no such file or directory"};
  }
  return {};
}

Result<std::string> pemBlockForKey(const EVP_PKEY& key) {
  EVP_PKEY* k = const_cast<EVP_PKEY*>(&key);
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) return Error{"not an RSA key"};
  // i2d_PrivateKey of an RSA key is the PKCS #1 RSAPrivateKey structure.
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(k, &der);
  if (len <= 0) return Error{sslError("unable to encode the private key")};
  BioPtr bio(BIO_new(BIO_s_mem()));
  bool ok = bio && PEM_write_bio(bio.get(), "RSA PRIVATE KEY", "", der, len) > 0;
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  if (!ok) return Error{sslError("unable to write the PEM block")};
  std::string pem = memText(bio.get());
  return pem;
}

Result<KeyPtr> publicKey(const EVP_PKEY& key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(const_cast<EVP_PKEY*>(&key), &der);
  if (len <= 0) return Error{sslError("unable to encode the public key")};
  const unsigned char* p = der;
  KeyPtr pub(d2i_PUBKEY(nullptr, &p, len));
  OPENSSL_free(der);
  if (!pub) return Error{sslError("unable to decode the public key")};
  return pub;
}

Status Generate(const std::string& certPath, const std::string& keyPath, const std::string& hosts) {
  KeyPtr key(EVP_RSA_gen(kRsaBits));
  if (!key) {
    Error e{sslError("RSA key generation failed")};
    Logf("failed to generate private key: %s", e.text.c_str());
    return e;
  }
  auto serial = randomSerial();
  if (!serial.ok()) {
    Logf("failed to generate serial number: %s", serial.message().c_str());
    return serial.error();
  }
  auto cert = makeCertificate(key.get(), serial->get(), hosts);
  if (!cert.ok()) {
    Logf("Failed to create certificate: %s", cert.message().c_str());
    return cert.error();
  }
  BioPtr certBio(BIO_new(BIO_s_mem()));
  if (!certBio || PEM_write_bio_X509(certBio.get(), cert->get()) != 1) {
    Error e{sslError("unable to encode the certificate")};
    Logf("Failed to create certificate: %s", e.text.c_str());
    return e;
  }
  auto keyPem = pemBlockForKey(*key);
  if (!keyPem.ok()) {
    Logf("Failed to create certificate: %s", keyPem.message().c_str());
    return keyPem.error();
  }

  // Both files are written in full under temporary names first. The old key goes before the new
  // certificate takes its place, so that a start killed at any moment leaves both new files, or
  // a missing one that makes the next start generate both again; never a certificate beside a
  // key that does not belong to it.
  auto certStaged = StageFile(certPath, memText(certBio.get()), 0666, ModeRule::kLessProcessMask);
  if (!certStaged.ok()) {
    Log("failed to open " + certPath + " for writing: " + certStaged.message());
    return certStaged.error();
  }
  // A private key must not be readable by others, whatever the process mask.
  auto keyStaged = StageFile(keyPath, *keyPem, 0600, ModeRule::kExact);
  OPENSSL_cleanse(keyPem->data(), keyPem->size());
  if (!keyStaged.ok()) {
    DiscardStaged(*certStaged);
    Log("failed to open " + keyPath + " for writing:" + keyStaged.message());
    return keyStaged.error();
  }
  Status s = RemoveFile(keyPath);
  if (s.ok()) s = CommitStaged(*certStaged);
  if (!s.ok()) {
    DiscardStaged(*certStaged);
    DiscardStaged(*keyStaged);
    Log("failed to open " + certPath + " for writing: " + s.message());
    return s.error();
  }
  Log("written cert.pem");
  if (Status k = CommitStaged(*keyStaged); !k.ok()) {
    Log("failed to open " + keyPath + " for writing:" + k.message());
    return k.error();
  }
  Log("written key.pem");
  return {};
}

}  // namespace pv::certs
