// The client over one libcurl easy handle per call.
#include "common/client/https_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "common/base/base64.h"
#include "common/base/text.h"

namespace pv::client {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  Answer* answer = nullptr;
  Clock::time_point start;
  bool tlsSeen = false;
};

// The peer's public key as "sha256//<base64>", read from the open TLS connection.
void readTls(Transfer& t) {
  t.tlsSeen = true;
  const curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(t.curl, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
    return;
  SSL* ssl = static_cast<SSL*>(info->internals);
  t.answer->tls = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), X509_free);
  if (!cert) return;
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  unsigned char* der = nullptr;
  int length = key ? i2d_PUBKEY(key, &der) : -1;
  if (length <= 0) return;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  bool hashed = EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (hashed)
    t.answer->peerKey = "sha256//" + Base64Encode(std::string_view(reinterpret_cast<char*>(digest), digestLength));
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (!t.tlsSeen) readTls(t);
  if (line.starts_with("HTTP/")) {
    t.answer->headers.clear();  // a new header block (after a 1xx) replaces the one before
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends a header block; the last block (after any 1xx) is the answer's.
    t.answer->headersAfter = Clock::now() - t.start;
    t.answer->answered = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t.answer->headers[AsciiLower(line.substr(0, colon))] = std::string(TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  Answer& a = *t.answer;
  Clock::time_point now = Clock::now();
  if (a.bytes == 0) a.firstByteAfter = now - t.start;
  a.lastByteAfter = now - t.start;
  a.bytes += static_cast<std::int64_t>(size * n);
  if (t.request->keepBody) a.body.append(data, size * n);
  if (t.request->stopAt != Clock::time_point{} && now >= t.request->stopAt) {
    a.stopped = true;
    return 0;  // ends the transfer
  }
  return size * n;
}

// Called by the library at least once a second, even while nothing arrives.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  return t.request->cancel && t.request->cancel->load() ? 1 : 0;
}

// Winsock reports a refusal under its own number.
#ifdef _WIN32
constexpr long kConnectionRefused = 10061;  // WSAECONNREFUSED
#else
constexpr long kConnectionRefused = ECONNREFUSED;
#endif

CallFailure failureOf(CURLcode rc, long osErrno) {
  switch (rc) {
    case CURLE_OK: return CallFailure::kNone;
    case CURLE_COULDNT_CONNECT:
      return osErrno == kConnectionRefused ? CallFailure::kRefused : CallFailure::kUnreachable;
    case CURLE_COULDNT_RESOLVE_HOST: return CallFailure::kUnresolved;
    case CURLE_OPERATION_TIMEDOUT: return CallFailure::kTimedOut;
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return CallFailure::kPinMismatch;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER: return CallFailure::kTLS;
    case CURLE_ABORTED_BY_CALLBACK: return CallFailure::kCancelled;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return CallFailure::kBroken;
    default: return CallFailure::kOther;
  }
}

}  // namespace

Answer Call(const Request& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Answer answer;
  Transfer t;
  t.curl = curl_easy_init();
  t.request = &request;
  t.answer = &answer;
  if (!t.curl) {
    answer.error = curl_easy_strerror(CURLE_FAILED_INIT);
    answer.failure = CallFailure::kOther;
    return answer;
  }
  curl_slist* headers = nullptr;
  bool typed = false;
  for (const std::string& h : request.headers) {
    headers = curl_slist_append(headers, h.c_str());
    typed = typed || EqualFold(std::string_view(h).substr(0, 13), "Content-Type:");
  }
  // A body goes out without a Content-Type unless the caller names one: the library would
  // otherwise label it a form, which a JSON endpoint refuses.
  if (!typed) headers = curl_slist_append(headers, "Content-Type:");
  CURL* curl = t.curl;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Only web addresses: an address from a request must not reach local files or other schemes.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, request.verifyPeer ? 1L : 0L);  // programs present self-signed certificates
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, request.verifyPeer ? 2L : 0L);
  if (request.verifyPeer && !request.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
  if (!request.pinnedKey.empty()) curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, request.pinnedKey.c_str());
  if (request.tls12Only)
    curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  // An empty proxy and "*" for the no-proxy list: no environment variable can route a call
  // through a proxy.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!request.localAddress.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + request.localAddress).c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, request.pathAsIs ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);  // fewer callbacks on fast streams
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  if (request.cancel) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }

  t.start = Clock::now();
  CURLcode rc = curl_easy_perform(curl);
  answer.endedAfter = Clock::now() - t.start;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  if (rc != CURLE_OK && !(answer.stopped && rc == CURLE_WRITE_ERROR)) {
    answer.error = curl_easy_strerror(rc);
    long osErrno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
    answer.failure = failureOf(rc, osErrno);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

}  // namespace pv::client
