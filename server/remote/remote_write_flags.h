// The server's remote-write options and the settings they give.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/flags.h"
#include "common/base/result.h"
#include "server/remote/remote_writer.h"

namespace pv::server {

inline constexpr std::int64_t kDefaultRemoteWriteQueueMiB = 64;
inline constexpr std::int64_t kMaxRemoteWriteQueueMiB = 1 << 20;

struct RemoteWriteFlags {
  std::string url, tokenFile, caFile;
  std::int64_t queueMiB = kDefaultRemoteWriteQueueMiB;
};

// Defines -remote-write-url, -remote-write-token-file, -remote-write-ca-file and
// -remote-write-queue (MiB).
void DefineRemoteWriteFlags(FlagSet& flags, RemoteWriteFlags* out);

// The settings the options give, the queue in `queueFolder`; an empty URL leaves remote write
// off (url stays empty). Errors (kInvalid), each naming its option: a URL that is not http:// or
// https:// with a host, or that carries a user name or password (credentials belong in the
// token file, not on a command line every local user can read); a queue size outside 1 to
// kMaxRemoteWriteQueueMiB; a token file that cannot be read or holds no token.
Result<RemoteWriteSettings> RemoteWriteSettingsFrom(const RemoteWriteFlags& flags, const std::string& queueFolder);

}  // namespace pv::server
