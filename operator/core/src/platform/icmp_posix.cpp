// ICMP echo over Linux sockets. A datagram ICMP socket needs the caller's
// group in net.ipv4.ping_group_range; a raw socket needs CAP_NET_RAW. The
// datagram socket hands back only our own replies (the kernel picks the
// identifier); the raw socket sees every ICMP packet, IP header included, so
// replies are matched by identifier and sequence number.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "TIcmpEcho.h"
#include "icmp.h"
#include "native_handle_posix.h"

namespace halden {
namespace {

constexpr std::uint8_t kTypeEchoReply = 0;
constexpr std::uint8_t kTypeDestUnreachable = 3;
constexpr std::uint8_t kTypeEchoRequest = 8;
constexpr std::uint8_t kTypeTimeExceeded = 11;
constexpr std::size_t kIcmpHeaderSize = 8;
// Keeps a wait responsive to a stop request.
constexpr int kWaitSliceMs = 50;

// Shared by all handles and threads of the process, so that echoes under way at the same time
// differ in number. It wraps from 65535 to 0.
std::atomic<std::uint16_t> nextSequence{1};

// One's complement sum over big-endian 16-bit words. The checksum field itself must be zero while
// this runs. The bytes 08 00 00 00 00 01 00 01 add up to 0x0802 and give 0xF7FD.
std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  // The largest request here, 65543 bytes, cannot overflow the 32-bit sum, so the carries can wait
  // until the end.
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (size % 2) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// ICMP fields are big-endian; going byte by byte works on any host and at any alignment.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

std::uint32_t StatusForErrno(int err) {
  switch (err) {
    case ENETUNREACH: return kIcmpDestNetUnreachable;
    case EHOSTUNREACH: return kIcmpDestHostUnreachable;
    case ECONNREFUSED: return kIcmpDestPortUnreachable;
    case EACCES: return kIcmpBadDestination;  // e.g. broadcast
    default: return kIcmpGeneralFailure;
  }
}

std::uint32_t StatusForIcmpError(std::uint8_t type, std::uint8_t code) {
  // Checked first, because the codes below have their meaning only for destination unreachable.
  if (type == kTypeTimeExceeded) return kIcmpTtlExpiredTransit;
  switch (code) {
    case 0: return kIcmpDestNetUnreachable;
    case 1: return kIcmpDestHostUnreachable;
    case 2: return kIcmpDestProtUnreachable;
    case 3: return kIcmpDestPortUnreachable;
    // An unlisted code still says that the destination was not reached, so it is reported as the
    // host.
    default: return kIcmpDestHostUnreachable;
  }
}

// What one received packet means for the request (id, seq) we wait on.
struct TMatch {
  // False means the packet belongs to someone else or is too short to tell, and the wait goes on.
  bool matched = false;
  std::uint32_t status = kIcmpSuccess;
  std::uint8_t ttl = 0;
  const std::uint8_t* payload = nullptr;
  std::size_t payloadSize = 0;
};

TMatch MatchPacket(TIcmpSocketKind kind, const std::uint8_t* pkt, std::size_t size, std::uint16_t id,
                   std::uint16_t seq) {
  TMatch m;
  std::size_t offset = 0;
  if (kind == TIcmpSocketKind::Raw) {
    // 20 bytes is the shortest IPv4 header; below that the fields read next may not be there.
    if (size < 20) return m;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, and IP
    // options make it longer.
    offset = static_cast<std::size_t>(pkt[0] & 0x0f) * 4;
    // Only the raw socket delivers the IP header, so with a datagram socket the reported TTL stays
    // 0.
    m.ttl = pkt[8];
  }
  if (size < offset + kIcmpHeaderSize) return m;
  const std::uint8_t* icmp = pkt + offset;
  const std::size_t icmpSize = size - offset;
  if (icmp[0] == kTypeEchoReply) {
    // The datagram socket's kernel rewrites the identifier; it filters for us.
    if (Get16(icmp + 6) != seq || (kind == TIcmpSocketKind::Raw && Get16(icmp + 4) != id)) return m;
    m.matched = true;
    // Points into the caller's packet buffer, so it must be copied before the next receive.
    m.payload = icmp + kIcmpHeaderSize;
    m.payloadSize = icmpSize - kIcmpHeaderSize;
    return m;
  }
  if (kind == TIcmpSocketKind::Raw && (icmp[0] == kTypeDestUnreachable || icmp[0] == kTypeTimeExceeded)) {
    // The error quotes our request: its IP header, then its ICMP header.
    const std::uint8_t* quoted = icmp + kIcmpHeaderSize;
    const std::size_t quotedSize = icmpSize - kIcmpHeaderSize;
    // Routers may quote little more than the header, so each length is checked before the bytes
    // behind it are read.
    if (quotedSize < 20) return m;
    const std::size_t ihl = static_cast<std::size_t>(quoted[0] & 0x0f) * 4;
    if (quotedSize < ihl + kIcmpHeaderSize) return m;
    const std::uint8_t* orig = quoted + ihl;
    // Only an error about our own echo request counts; the raw socket also sees those caused by
    // other programs.
    if (orig[0] != kTypeEchoRequest || Get16(orig + 4) != id || Get16(orig + 6) != seq) return m;
    m.matched = true;
    m.status = StatusForIcmpError(icmp[0], icmp[1]);
  }
  return m;
}

}  // namespace

// Defined here because deleting needs the full type, which users of the public header do not see.
void TIcmpHandleCloser::operator()(TIcmpNativeHandle* handle) const { delete handle; }

TIcmpHandle IcmpOpen(TIcmpSocketKind kind) {
  const int type = kind == TIcmpSocketKind::Datagram ? SOCK_DGRAM : SOCK_RAW;
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
  // The null lets a caller try the other kind, as the two need different permissions.
  if (fd < 0) return nullptr;
  return TIcmpHandle(new TIcmpNativeHandle{TUniqueFd(fd), kind});
}

bool IcmpClose(TIcmpHandle handle) {
  if (!handle) return false;
  // The descriptor is released from its owner first, so that it is closed once and the result of
  // that close can be returned.
  return ::close(handle->fd.Release()) == 0;
}

std::optional<std::uint32_t> IcmpParseAddress(const std::string& text) {
  in_addr addr{};
  // inet_aton reports failure apart from the address, so the all-ones broadcast address is not
  // mistaken for an error. It also takes forms with fewer than four parts.
  if (::inet_aton(text.c_str(), &addr) == 0) return std::nullopt;
  return addr.s_addr;
}

std::uint32_t IcmpSendEchoOn(const TIcmpHandle& echoHandle, std::uint32_t addr, const void* requestData,
                             std::uint16_t requestSize, const TIpOptionInformation* options,
                             void* replyBuffer, std::uint32_t replySize, std::uint32_t timeoutMs,
                             std::stop_token stop, std::uint32_t& error) {
  // The buffer must hold the reply record, the whole payload and 8 bytes more: a 32-byte request
  // needs sizeof(TIcmpEchoReply) + 40. Checked before sending, so a refused call puts nothing on
  // the wire.
  if (!echoHandle || replyBuffer == nullptr ||
      replySize < sizeof(TIcmpEchoReply) + requestSize + kIcmpHeaderSize) {
    error = !echoHandle ? kIcmpGeneralFailure : kIcmpBufTooSmall;
    return 0;
  }
  const int fd = echoHandle->fd.Get();
  const TIcmpSocketKind kind = echoHandle->kind;
  // Only the low 16 bits of the process id fit the field.
  const std::uint16_t id = static_cast<std::uint16_t>(::getpid());
  const std::uint16_t seq = nextSequence.fetch_add(1);
  std::vector<std::uint8_t> request(kIcmpHeaderSize + requestSize, 0);
  request[0] = kTypeEchoRequest;
  Put16(&request[4], id);
  Put16(&request[6], seq);
  if (requestSize > 0) std::memcpy(&request[kIcmpHeaderSize], requestData, requestSize);
  // Computed last, over the finished header and payload, while its own field is still zero.
  Put16(&request[2], InternetChecksum(request.data(), request.size()));

  if (options != nullptr && options->Ttl != 0) {
    const int ttl = options->Ttl;
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr;
  const auto start = std::chrono::steady_clock::now();
  if (::sendto(fd, request.data(), request.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
               sizeof to) < 0) {
    error = StatusForErrno(errno);
    return 0;
  }

  // Counted from before the send and fixed for the whole wait, so packets of others cannot prolong
  // it.
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  std::array<std::uint8_t, 65536> packet{};
  for (;;) {
    // Rounded up, because a remainder of 0.3 ms cut to 0 would make poll return at once and the
    // loop spin.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A stop request is reported as a timeout as well. With timeoutMs at 0 the request is sent but
    // no answer is awaited.
    if (left.count() <= 0 || stop.stop_requested()) {
      error = kIcmpTimedOut;
      return 0;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kWaitSliceMs)));
    // An elapsed slice or an interrupted poll is no result; the head of the loop decides whether
    // to go on.
    if (ready <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // Does not block even after poll reported data, as another thread on the same handle may have
    // taken the packet.
    const ssize_t n = ::recvfrom(fd, packet.data(), packet.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      error = StatusForErrno(errno);  // a datagram socket reports ICMP errors here
      return 0;
    }
    const TMatch m = MatchPacket(kind, packet.data(), static_cast<std::size_t>(n), id, seq);
    if (!m.matched) continue;
    const auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    TIcmpEchoReply reply{};
    reply.Address = from.sin_addr.s_addr;
    // An ICMP error matched on a raw socket is returned as a reply too, with its status here, no
    // data, and the address of the host that reported it.
    reply.Status = m.status;
    reply.RoundTripTime = static_cast<std::uint32_t>(rtt.count());
    // Capped at what was sent, which is the size the buffer was checked for; a longer answer is
    // cut.
    reply.DataSize = static_cast<std::uint16_t>(std::min<std::size_t>(m.payloadSize, requestSize));
    reply.Reserved = 1;
    // An offset from the start of replyBuffer, not a pointer: the payload follows the record
    // directly.
    reply.Data = sizeof(TIcmpEchoReply);
    reply.Options.Ttl = m.ttl;
    auto* out = static_cast<std::uint8_t*>(replyBuffer);
    // Copied bytewise, so replyBuffer needs no particular alignment.
    std::memcpy(out, &reply, sizeof reply);
    if (reply.DataSize > 0) std::memcpy(out + sizeof reply, m.payload, reply.DataSize);
    return 1;
  }
}

}  // namespace halden
