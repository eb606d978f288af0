// The records and status codes of one ICMP echo, shared by the echo client
// and the platform's echo backends.
#pragma once

#include <cstdint>
#include <memory>

namespace halden {

// The echo facilities a system may grant, in the order TIcmpLib tries them.
enum class TIcmpSocketKind { Datagram, Raw };

// An open echo handle, opaque: only the platform layer knows what the system
// gave. It closes itself when dropped; null is no handle.
struct TIcmpNativeHandle;
struct TIcmpHandleCloser {
  void operator()(TIcmpNativeHandle* handle) const;
};
using TIcmpHandle = std::unique_ptr<TIcmpNativeHandle, TIcmpHandleCloser>;

// The reply record in its 32-bit layout (28 bytes).
struct TIpOptionInformation {
  std::uint8_t Ttl;
  std::uint8_t Tos;
  std::uint8_t Flags;
  std::uint8_t OptionsSize;
  std::uint32_t OptionsData;
};

struct TIcmpEchoReply {
  std::uint32_t Address;        // replying host, network byte order
  std::uint32_t Status;         // kIcmpSuccess or another kIcmp... status
  std::uint32_t RoundTripTime;  // milliseconds
  std::uint16_t DataSize;       // echoed bytes
  std::uint16_t Reserved;       // number of replies in the buffer (read by ParseReplies)
  std::uint32_t Data;           // offset of the echoed bytes in the reply buffer
  TIpOptionInformation Options;
};
static_assert(sizeof(TIcmpEchoReply) == 28);

// Status codes of a reply and of a failed echo: the values of the Windows
// echo functions, which TIcmpClient's users compare with.
inline constexpr std::uint32_t kIcmpSuccess = 0;
inline constexpr std::uint32_t kIcmpBufTooSmall = 11001;
inline constexpr std::uint32_t kIcmpDestNetUnreachable = 11002;
inline constexpr std::uint32_t kIcmpDestHostUnreachable = 11003;
inline constexpr std::uint32_t kIcmpDestProtUnreachable = 11004;
inline constexpr std::uint32_t kIcmpDestPortUnreachable = 11005;
inline constexpr std::uint32_t kIcmpTimedOut = 11010;
inline constexpr std::uint32_t kIcmpTtlExpiredTransit = 11013;
inline constexpr std::uint32_t kIcmpBadDestination = 11018;
inline constexpr std::uint32_t kIcmpGeneralFailure = 11050;

}  // namespace halden
