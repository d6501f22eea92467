// Reading the remote-write options.
#include "server/remote/remote_write_flags.h"

#include "common/platform/config_file.h"

namespace pv::server {

// Ties the remote-write options to a plain struct and turns that struct into checked settings. The
// caller defines the flags, parses the command line and only then asks for the settings, so the
// struct must live until parsing is done. Checks run in a fixed order (URL, queue size, token
// file) and the first failure is the one reported.
void DefineRemoteWriteFlags(FlagSet& flags, RemoteWriteFlags* out) {
  flags.String("remote-write-url", "", "Push every result to this Prometheus remote-write endpoint (http:// or https://)",
               &out->url);
  flags.String("remote-write-token-file", "", "A file whose content is sent to the endpoint as a bearer token",
               &out->tokenFile);
  flags.String("remote-write-ca-file", "", "Certificates to check an https endpoint against (default: the system's)",
               &out->caFile);
  flags.Int("remote-write-queue", kDefaultRemoteWriteQueueMiB,
            "MiB of results the remote-write queue holds on disk while the endpoint is away", &out->queueMiB);
}

Result<RemoteWriteSettings> RemoteWriteSettingsFrom(const RemoteWriteFlags& flags, const std::string& queueFolder) {
  RemoteWriteSettings s;
  // With no URL the other options are not looked at, so a bad queue size or token file is not
  // reported.
  if (flags.url.empty()) return s;
  auto invalid = [](std::string text) { return Error{std::move(text), ErrorKind::kInvalid}; };
  const std::string& url = flags.url;
  std::size_t hostStart = 0;
  if (url.starts_with("http://")) hostStart = 7;
  else if (url.starts_with("https://")) hostStart = 8;
  else return invalid("-remote-write-url must begin with http:// or https://");
  const std::string authority = url.substr(hostStart, url.find_first_of("/?#", hostStart) - hostStart);
  if (authority.empty()) return invalid("-remote-write-url has no host");
  // Only the host part is searched, so an "@" in the path or query is accepted.
  if (authority.find('@') != std::string::npos)
    return invalid("-remote-write-url may not hold a user or password: put a token into -remote-write-token-file");
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return invalid("-remote-write-url may not hold blanks or control characters");
  if (flags.queueMiB < 1 || flags.queueMiB > kMaxRemoteWriteQueueMiB)
    return invalid("-remote-write-queue must be from 1 to " + std::to_string(kMaxRemoteWriteQueueMiB) + " MiB");
  if (!flags.tokenFile.empty()) {
    Result<std::string> token = ReadWholeFile(flags.tokenFile);
    if (!token.ok()) return invalid("-remote-write-token-file: " + token.message());
    // Editors end a file with a line break, so trailing breaks and blanks are cut; blanks inside
    // the token stay.
    std::string t = *token;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    if (t.empty()) return invalid("-remote-write-token-file: " + flags.tokenFile + " holds no token");
    // The token becomes part of a header line, which a line break inside it would split.
    for (unsigned char c : t)
      if (c < 0x20 || c == 0x7f) return invalid("-remote-write-token-file: the token holds a control character");
    s.bearerToken = std::move(t);
  }
  s.url = url;
  s.caFile = flags.caFile;
  s.queue.folder = queueFolder;
  // MiB to bytes: 64 becomes 67108864. The cast comes first, and the largest size, 2^20 MiB, gives
  // 2^40.
  s.queue.maxBytes = static_cast<std::uint64_t>(flags.queueMiB) << 20;
  return s;
}

}  // namespace pv::server
