// The frame's TLS settings: protocol versions, suites, groups, ALPN, the certificate and key,
// and the write-only BIO that hands records straight to the socket.
#include "common/http/tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>


namespace pv::frame {

namespace ssl = boost::asio::ssl;

namespace {

constexpr const char* kTls12Ciphers = "ECDHE-RSA-AES256-GCM-SHA384:AES256-GCM-SHA384";
constexpr const char* kGroups = "P-521:P-384:P-256";

// Offers "http/1.1" when the client lists it; otherwise no ALPN at all, so an h2-only client
// still completes the handshake and is served HTTP/1.1.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *outlen = 8;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

Status checkReadable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Error{"open " + path + ": " + std::strerror(errno)};
  std::fclose(f);
  return Status::Ok();
}

// A write-only BIO that gathers OpenSSL's records for the writer, which hands them to the kernel
// in few large sends instead of one per record. Past its limit it refuses as "retry", so
// OpenSSL keeps the record and the writer sends what was gathered before writing again.
int gatherBioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  auto* gather = static_cast<RecordGather*>(BIO_get_data(b));
  if (gather->bytes.size() >= gather->limit) {
    BIO_set_retry_write(b);
    return -1;
  }
  gather->bytes.append(data, static_cast<std::size_t>(len));
  return len;
}

long gatherBioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

//END

}  // namespace

// The last OpenSSL error of this thread as text, clearing the queue.
std::string OpenSslError() {
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

// The whole TLS configuration in one place; Asio's context constructor throws, so it is caught here.
Result<std::shared_ptr<ssl::context>> MakeTlsContext(const ServerSettings& s) {
  try {
    ERR_clear_error();
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* h = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION) != 1) return Error{"tls: " + OpenSslError()};
    SSL_CTX_set_options(h, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_cipher_list(h, kTls12Ciphers) != 1) return Error{"tls: cipher suites: " + OpenSslError()};
    if (SSL_CTX_set1_groups_list(h, kGroups) != 1) return Error{"tls: groups: " + OpenSslError()};
    SSL_CTX_set_alpn_select_cb(h, selectAlpn, nullptr);
    // An encrypted key must fail, not wait for a pass phrase on the terminal.
    SSL_CTX_set_default_passwd_cb(h, [](char*, int, int, void*) { return 0; });
    if (Status st = checkReadable(s.certFile); !st.ok()) return st.error();
    if (Status st = checkReadable(s.keyFile); !st.ok()) return st.error();
    if (SSL_CTX_use_certificate_chain_file(h, s.certFile.c_str()) != 1)
      return Error{"tls: failed to load certificate " + s.certFile + ": " + OpenSslError()};
    if (SSL_CTX_use_PrivateKey_file(h, s.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return Error{"tls: failed to load private key " + s.keyFile + ": " + OpenSslError()};
    if (SSL_CTX_check_private_key(h) != 1) return Error{"tls: private key does not match public key"};
    return ctx;
  } catch (const std::exception& e) {
    return Error{std::string("tls: ") + e.what()};
  }
}

// The method is made once; OpenSSL keeps no state in it.
const BIO_METHOD* GatherBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pathvane record gatherer");
    if (m) {
      BIO_meth_set_write(m, gatherBioWrite);
      BIO_meth_set_ctrl(m, gatherBioCtrl);
    }
    return m;
  }();
  return method;
}

}  // namespace pv::frame
