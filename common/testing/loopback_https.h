// The settings of an HTTPS frame for tests: loopback, a free port, a certificate of its own.
#pragma once

#include <filesystem>
#include <string>

#include "common/base/result.h"
#include "common/http/https_server.h"
#include "common/secrets/certs.h"

namespace pv::test {

// Settings for a server on 127.0.0.1 and a free port, with a fresh certificate and key made in
// `dir` (files `name`-cert.pem and `name`-key.pem); the other settings are the defaults.
inline Result<ServerSettings> LoopbackHttpsSettings(const std::filesystem::path& dir, const std::string& name) {
  ServerSettings s;
  s.port = 0;
  s.bindAddress = "127.0.0.1";
  s.certFile = (dir / (name + "-cert.pem")).string();
  s.keyFile = (dir / (name + "-key.pem")).string();
  if (Status made = certs::Generate(s.certFile, s.keyFile, "127.0.0.1"); !made.ok()) return made.error();
  return s;
}

}  // namespace pv::test
