// A GET that reads a long answer body at the pace of the cipher and discards it: the speed test's
// download. The general client (https_client.h) reads one TLS record per system call pair; this
// one receives 256 KiB at a time under OpenSSL, so a fast stream costs few system calls.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/client/https_client.h"

namespace pv::client {

// GETs `url` (http or https only; anything else fails before connecting) on a connection of its
// own, with the extra `headers` ("Name: value"), within `limit` for the whole exchange
// (connection, TLS, answer and body). No proxy is ever used, the certificate is not verified,
// redirects are not followed. The body is counted (Answer::bytes), never kept.
//
// Answer::answered: the final header block (after any 1xx) arrived; headersAfter is the moment
// its blank line was read. Chunked, length-delimited and close-delimited bodies count the same
// (body bytes only). A body that ends early (connection cut, malformed framing, the limit) leaves
// Answer::error set with bytes and times of what arrived. Thread-safe.
Answer DownloadDiscarding(const std::string& url, const std::vector<std::string>& headers,
                          std::chrono::milliseconds limit);

}  // namespace pv::client
