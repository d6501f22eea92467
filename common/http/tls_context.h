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

// A write-only BIO method whose data pointer is the socket's native handle: OpenSSL's records go
// straight to the kernel, without a signal when the peer is gone.
const BIO_METHOD* DirectBioMethod();

}  // namespace pv::frame
