// ICMP echo on the host system. The Linux version (icmp_posix.cpp) uses an
// ICMP datagram socket where the system allows unprivileged ones, otherwise a
// raw socket. Handles are plain integers; -1 is no handle.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

namespace halden {

struct TIpOptionInformation;

enum class TIcmpSocketKind { Datagram, Raw };

// An open echo socket of that kind, or -1 when the system refuses one.
int IcmpOpenSocket(TIcmpSocketKind kind);
bool IcmpCloseSocket(int handle);

// One echo request and the wait for its answer; see TIcmpLib::SendEcho.
// Returns the number of replies written to replyBuffer (0 or 1); on 0,
// error holds an IcmpStatus code.
std::uint32_t IcmpSendEchoOn(int handle, TIcmpSocketKind kind, std::uint32_t addr,
                             const void* requestData, std::uint16_t requestSize,
                             const TIpOptionInformation* options, void* replyBuffer,
                             std::uint32_t replySize, std::uint32_t timeoutMs,
                             std::stop_token stop, std::uint32_t& error);

// A dotted IPv4 address text (as inet_addr reads it) in network byte order;
// nothing when the text is no address.
std::optional<std::uint32_t> IcmpParseAddress(const std::string& text);

}  // namespace halden
