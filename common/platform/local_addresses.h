// The host's addresses and name, for the certificate's host list.
#pragma once

#include <optional>
#include <string>

namespace pv {

// Every non-loopback IPv4 unicast address of the local interfaces, in the order the system lists
// them, each in dotted decimal followed by ","; "" when the addresses cannot be listed.
// Thread-safe.
std::string getLocalIPs();

// The machine's host name; "" when it cannot be read. Thread-safe.
std::string LocalHostName();

// The bytes of an IPv4 (4 bytes) or IPv6 (16 bytes) address written as text in its standard
// form; nullopt for any other text.
std::optional<std::string> IPAddressBytes(const std::string& text);

// The certificate host list: getLocalIPs() immediately followed by LocalHostName().
std::string CertificateHostList();

}  // namespace pv
