// The host's addresses and name, for the certificate's host list.
#pragma once

#include <string>

namespace pv {

// Every non-loopback IPv4 unicast address of the local interfaces, in the order the system lists
// them, each in dotted decimal followed by ","; "" when the addresses cannot be listed.
// Thread-safe.
std::string getLocalIPs();

// The machine's host name; "" when it cannot be read. Thread-safe.
std::string LocalHostName();

// The certificate host list: getLocalIPs() immediately followed by LocalHostName().
std::string CertificateHostList();

}  // namespace pv
