/*
 * Runs IPv4 TCP on non-blocking sockets, so waiting happens in poll() and not inside the socket
 * calls; a name lookup in StartConnect can still block. An outgoing connection takes two steps:
 * StartConnect begins the handshake, and WaitConnected must then confirm it before data is
 * exchanged. An incoming one comes from TcpListener::Accept already connected. Reads and single
 * sends pass through ByteResult, which gives a byte count or a code for end of stream, try later
 * or failure.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "SocketPlatform.h"

namespace halden::net {
namespace {

using Clock = std::chrono::steady_clock;

// A passed deadline gives 0, since poll() takes a negative value as "wait forever". Part
// milliseconds are cut off, so 0.9 ms left also gives 0.
int MillisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// poll() that resumes after a signal with the time that is left.
int PollOne(int fd, short events, int timeoutMs, short* revents) {
  // Fixed once before the loop, so signals cannot stretch the wait: with 100 ms and a signal after
  // 40, the second poll() gets about 60. A negative timeout waits without limit and ignores this
  // deadline.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeoutMs < 0 ? -1 : MillisUntil(deadline));
    if (r >= 0) {
      *revents = p.revents;
      return r;
    }
    if (errno != EINTR) return -1;
  }
}

// F_SETFL replaces the status flags as a set, so the present ones are read first and kept.
bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// RFC 6761: names under "invalid" never resolve, and resolvers should say so
// without asking anyone.
bool InReservedInvalidDomain(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view tld = "invalid";
  // The dot check keeps the match on a whole label: "a.invalid" has '.' at index 9-7-1 = 1 and
  // matches, while "notinvalid" has 't' at index 2 and does not.
  return host == tld || (host.size() > tld.size() && host.ends_with(tld) && host[host.size() - tld.size() - 1] == '.');
}

std::string Reason(int err) { return std::strerror(err); }

// Must run directly after the socket call, while errno is still that call's. An interrupted call
// counts as "would block", so the caller simply tries again.
long ByteResult(ssize_t r) {
  if (r > 0) return static_cast<long>(r);
  if (r == 0) return kEndOfStream;
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? kWouldBlock : kError;
}

}  // namespace

TcpSocket::~TcpSocket() {
  if (handle_ >= 0) ::close(handle_);
}

bool TcpSocket::WaitConnected(Clock::time_point deadline, std::string& error) {
  short revents = 0;
  const int r = PollOne(handle_, POLLOUT, MillisUntil(deadline), &revents);
  if (r <= 0) {
    error = r == 0 ? "no answer in time" : Reason(errno);
    return false;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // A failed handshake also ends the poll, so the outcome has to be read from SO_ERROR. If
  // getsockopt itself fails, err is still 0 and errno gives the reason.
  if (::getsockopt(handle_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    error = Reason(err != 0 ? err : errno);
    return false;
  }
  sockaddr_in peer{};
  socklen_t peerLen = sizeof peer;
  // Succeeds only on a connected socket, so it confirms that there really is a peer.
  if (::getpeername(handle_, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    error = Reason(errno);
    return false;
  }
  const int one = 1;
  ::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

void TcpSocket::LimitSilentPeer(std::chrono::milliseconds limit) {
  const int one = 1;
  // These options take whole seconds: a limit of 6000 ms gives 2, so after 2 quiet seconds three
  // probes follow 2 seconds apart. Limits under 3000 ms would give 0 and are raised to 1.
  const int probeSeconds = std::max(1, static_cast<int>(limit.count() / 3000));
  const int probes = 3;
  // Keepalive covers an idle connection; this one, in milliseconds, covers sent data that the peer
  // does not acknowledge.
  const unsigned userTimeout = static_cast<unsigned>(limit.count());
  ::setsockopt(handle_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(handle_, IPPROTO_TCP, TCP_KEEPIDLE, &probeSeconds, sizeof probeSeconds);
  ::setsockopt(handle_, IPPROTO_TCP, TCP_KEEPINTVL, &probeSeconds, sizeof probeSeconds);
  ::setsockopt(handle_, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(handle_, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

WaitResult TcpSocket::WaitReadable(int timeoutMs) {
  short revents = 0;
  const int r = PollOne(handle_, POLLIN, timeoutMs, &revents);
  if (r < 0) return WaitResult::Error;
  if (r == 0) return WaitResult::Timeout;
  return WaitResult::Ready;  // data, end of stream or an error: the next read tells which
}

// The bytes stay queued, so the next Receive returns them again.
long TcpSocket::Peek(void* buf, std::size_t n) {
  return ByteResult(::recv(handle_, buf, n, MSG_PEEK | MSG_DONTWAIT));
}

long TcpSocket::Receive(void* buf, std::size_t n) { return ByteResult(::recv(handle_, buf, n, MSG_DONTWAIT)); }

// Returns n once the system has taken every byte. On kError part of the data may already be out,
// and the result does not say how much.
long TcpSocket::SendAll(const void* buf, std::size_t n, std::chrono::milliseconds sendLimit) {
  const auto* p = static_cast<const unsigned char*>(buf);
  std::size_t done = 0;
  const auto deadline = Clock::now() + sendLimit;
  while (done < n) {
    // MSG_NOSIGNAL turns a send to a closed connection into an error return instead of a SIGPIPE,
    // which would end the process by default.
    const ssize_t r = ::send(handle_, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      short revents = 0;
      // The time limit counts only here, when the send buffer is full; each wait gets what is left
      // of the one deadline.
      if (PollOne(handle_, POLLOUT, MillisUntil(deadline), &revents) <= 0) return kError;
      continue;
    }
    return kError;
  }
  return static_cast<long>(n);
}

// May take fewer than n bytes; the caller keeps the rest and sends it later.
long TcpSocket::SendSome(const void* buf, std::size_t n) {
  return ByteResult(::send(handle_, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT));
}

// Ends both directions and wakes a thread polling this socket, but leaves the descriptor open
// until the destructor, so its number cannot be reused meanwhile.
void TcpSocket::Shutdown() { ::shutdown(handle_, SHUT_RDWR); }

std::uint16_t TcpSocket::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

bool IsDottedIPv4(const std::string& host) {
  in_addr addr{};
  return ::inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

// Returns dotted text, or an empty string with the error set. Dotted input comes back unchanged
// without a lookup.
std::string ResolveIPv4(const std::string& host, std::string& error) {
  in_addr addr{};
  if (host.empty()) {
    error = "no address";
    return {};
  }
  if (::inet_pton(AF_INET, host.c_str(), &addr) == 1) return host;
  if (InReservedInvalidDomain(host)) {
    error = "the name is under the reserved domain \"invalid\"";
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    // getaddrinfo reports through its own codes; errno counts only with EAI_SYSTEM.
    error = rc == EAI_SYSTEM ? Reason(errno) : ::gai_strerror(rc);
    return {};
  }
  // Copied out before the list is freed. The AF_INET hint is what makes this cast valid.
  addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

std::unique_ptr<TcpSocket> StartConnect(const std::string& host, std::uint16_t port, std::string& error) {
  const std::string address = ResolveIPv4(host, error);
  if (address.empty()) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = Reason(errno);
    return nullptr;
  }
  // Owns the descriptor from here on, so the early return below closes it.
  auto socket = std::make_unique<TcpSocket>(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    error = Reason(errno);  // failed at once (refused, no route): nothing to wait for
    return nullptr;
  }
  return socket;
}

TcpListener::TcpListener(const std::string& address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + address);
  handle_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(handle_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(handle_, 16) != 0 ||
      !SetNonBlocking(handle_)) {
    // Taken before close(), which may overwrite errno. The destructor does not run when a
    // constructor throws, so the handle is closed by hand.
    const std::string why = std::strerror(errno);
    ::close(handle_);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + why);
  }
  // With port 0 the system picks a free one; reading the address back gives the real number.
  socklen_t len = sizeof addr;
  ::getsockname(handle_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

TcpListener::~TcpListener() {
  if (handle_ >= 0) ::close(handle_);
}

// Null means that no connection is waiting or that accept failed. The flags are given here because
// on Linux an accepted socket does not inherit them.
std::unique_ptr<TcpSocket> TcpListener::Accept() {
  const int fd = ::accept4(handle_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<TcpSocket>(fd);
}

void NameThisThread(const char* name) {
  char shortName[16] = {};  // the system takes at most 15 characters
  // Copies at most 15 characters, so the zeroed sixteenth ends the string. A longer name would be
  // refused, not shortened.
  std::strncpy(shortName, name, sizeof shortName - 1);
  ::pthread_setname_np(::pthread_self(), shortName);
}

}  // namespace halden::net
