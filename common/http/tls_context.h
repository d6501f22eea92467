// The TLS side of the HTTPS frame (internal to the frame).
#pragma once

#include <openssl/bio.h>

#include <boost/asio/ssl.hpp>
#include <memory>
#include <string>

#include "common/base/result.h"
#include "common/http/https_server.h"

namespace pv::frame {

// The last OpenSSL error of this thread as text, clearing the queue.
std::string OpenSslError();

// The server's TLS context from the settings' certificate and key. Errors: unreadable files
// ("open cert.pem: No such file or directory") and what OpenSSL reports, prefixed "tls: ".
Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(const ServerSettings& settings);

// Where the gathering BIO puts OpenSSL's records: appended to `bytes` while it holds less than
// `limit`; past that, a write is refused as "retry" until the owner has sent and cleared them.
struct RecordGather {
  std::string bytes;
  std::size_t limit = 256 << 10;
};

// A write-only BIO method whose data pointer is a RecordGather.
const BIO_METHOD* GatherBioMethod();

}  // namespace pv::frame
