// ICMP echo on the host system. The Linux version (icmp_posix.cpp) uses an
// ICMP datagram socket where the system allows unprivileged ones, otherwise a
// raw socket. An echo handle is opaque: only the backend defines
// TIcmpNativeHandle (a socket here; an IcmpCreateFile handle fits as well).
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

// The echo record, the status codes, the socket kinds and the opaque
// TIcmpHandle, which the core's public header gives its users.
#include "TIcmpEcho.h"

namespace halden {

// An open echo handle of that kind, or null when the system refuses one.
TIcmpHandle IcmpOpen(TIcmpSocketKind kind);
// Closes the handle; true when the system reports success (false for null).
bool IcmpClose(TIcmpHandle handle);

// One echo request and the wait for its answer; see TIcmpLib::SendEcho.
// Returns the number of replies written to replyBuffer (0 or 1); on 0,
// error holds an ICMP status code (kIcmp...).
std::uint32_t IcmpSendEchoOn(const TIcmpHandle& handle, std::uint32_t addr, const void* requestData,
                             std::uint16_t requestSize, const TIpOptionInformation* options,
                             void* replyBuffer, std::uint32_t replySize, std::uint32_t timeoutMs,
                             std::stop_token stop, std::uint32_t& error);

// A dotted IPv4 address text (as inet_addr reads it) in network byte order;
// nothing when the text is no address.
std::optional<std::uint32_t> IcmpParseAddress(const std::string& text);

}  // namespace halden
