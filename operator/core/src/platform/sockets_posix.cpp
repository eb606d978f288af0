// POSIX sockets, single-descriptor polls and eventfd behind sockets.h.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "name_lookup.h"
#include "native_handle_posix.h"
#include "sockets.h"

namespace halden::net {

namespace {

using Clock = std::chrono::steady_clock;

int Fd(const std::unique_ptr<TNativeHandle>& h) { return h->fd.Get(); }

// Takes a failed call's -1 as well: the listener and the wake event wrap first and then test
// Valid(), while StartConnect and Accept test the descriptor before they come here.
std::unique_ptr<TNativeHandle> Own(int fd) {
  auto h = std::make_unique<TNativeHandle>();
  h->fd.Reset(fd);
  return h;
}

// Rounds down to whole milliseconds: 1.9 ms left gives 1. A deadline already passed gives 0, since
// a negative number would make poll() wait without end.
int MillisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The one timed wait of this file: poll() on one descriptor until the
// deadline (none: no limit), resuming after a signal with the time left.
int PollUntil(int fd, short events, std::optional<Clock::time_point> deadline, short* revents) {
  // Returns poll()'s own result: 1 when ready, 0 on time-out, -1 with the reason in errno. revents
  // is written only when the result is not negative. A deadline already passed still gets one
  // check without waiting.
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, deadline ? MillisUntil(*deadline) : -1);
    if (r >= 0) {
      *revents = p.revents;
      return r;
    }
    if (errno != EINTR) return -1;
  }
}

// The limit becomes a fixed point in time once, so that signals cannot stretch the wait. Negative
// gives none, which PollUntil hands to poll() as -1; 0 gives the present moment, hence a single
// check.
std::optional<Clock::time_point> DeadlineIn(int timeoutMs) {
  if (timeoutMs < 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

std::string Reason(int err) { return std::strerror(err); }

// A call cut short by a signal counts as blocked, not failed: the caller waits and tries again.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Must directly follow the recv, whose errno it reads. A recv of 0 bytes also returns 0 and would
// pass for the end of the stream, so callers ask for at least one byte.
TReadResult ReadResult(ssize_t r, std::size_t& got) {
  got = r > 0 ? static_cast<std::size_t>(r) : 0;
  if (r > 0) return TReadResult::Data;
  if (r == 0) return TReadResult::EndOfStream;
  return WouldBlock(errno) ? TReadResult::WouldBlock : TReadResult::Error;
}

long SendResult(ssize_t r) {
  if (r >= 0) return static_cast<long>(r);
  return WouldBlock(errno) ? kWouldBlock : kError;
}

// query is getsockname for the own port or getpeername for the other end's. The port comes back in
// host byte order, 0 when the query fails.
std::uint16_t PortOf(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (query(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

void SetNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// ---- TTcpSocket ----

TTcpSocket::TTcpSocket(std::unique_ptr<TNativeHandle> handle) : handle_(std::move(handle)) {}
// Defined here because the header only declares TNativeHandle, and the unique_ptr needs the full
// type to delete it.
TTcpSocket::~TTcpSocket() = default;

bool TTcpSocket::WaitConnected(Clock::time_point deadline, std::string& error) {
  short revents = 0;
  // A started connect makes the socket writable when it ends, whether it succeeded or failed; the
  // checks below tell which.
  const int r = PollUntil(Fd(handle_), POLLOUT, deadline, &revents);
  if (r <= 0) {
    error = r == 0 ? "no answer in time" : Reason(errno);
    return false;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // SO_ERROR holds the outcome of the connect. When the query itself fails, err is still 0 and
  // errno has the reason.
  if (::getsockopt(Fd(handle_), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    error = Reason(err != 0 ? err : errno);
    return false;
  }
  // No pending error does not prove a connection: a socket without a peer fails here.
  sockaddr_in peer{};
  socklen_t peerLen = sizeof peer;
  if (::getpeername(Fd(handle_), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    error = Reason(errno);
    return false;
  }
  SetNoDelay(Fd(handle_));
  NoteAddresses();
  return true;
}

void TTcpSocket::NoteAddresses() {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t localLen = sizeof local;
  socklen_t peerLen = sizeof peer;
  // Both queries must succeed before anything is stored, so addresses_ is never half filled.
  if (::getsockname(Fd(handle_), reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      ::getpeername(Fd(handle_), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
    return;
  addresses_ = {ntohl(local.sin_addr.s_addr), ntohs(local.sin_port), ntohl(peer.sin_addr.s_addr),
                ntohs(peer.sin_port)};
}

void TTcpSocket::LimitSilentPeer(std::chrono::milliseconds limit) {
  const int fd = Fd(handle_);
  const int one = 1;
  const int probes = 3;
  // A limit of 10000 ms gives 10000 / 1000 / 3 = 3 s: probing starts after 3 s of silence and
  // three probes go unanswered 3 s apart, about 12 s in all. Limits under 3 s would divide to 0,
  // which the system refuses, hence at least 1.
  const int probeSeconds = std::max(1, static_cast<int>(limit.count() / 1000 / probes));
  // Keep-alive probes cover only an idle connection; this limit, in milliseconds, covers sent data
  // that stays unacknowledged.
  const unsigned userTimeout = static_cast<unsigned>(limit.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &probeSeconds, sizeof probeSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &probeSeconds, sizeof probeSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

void TTcpSocket::LimitSendBuffer(std::size_t bytes) {
  // Capped so that a large size does not turn negative in the int.
  const int size = static_cast<int>(std::min<std::size_t>(bytes, 1 << 30));
  ::setsockopt(Fd(handle_), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

TWaitResult TTcpSocket::WaitReadable(int timeoutMs) {
  short revents = 0;
  const int r = PollUntil(Fd(handle_), POLLIN, DeadlineIn(timeoutMs), &revents);
  if (r < 0) return TWaitResult::Error;
  if (r == 0) return TWaitResult::Timeout;
  return TWaitResult::Ready;  // data, end of stream or an error: the next read tells which
}

TReadResult TTcpSocket::Peek(void* buf, std::size_t n, std::size_t& got) {
  return ReadResult(::recv(Fd(handle_), buf, n, MSG_PEEK | MSG_DONTWAIT), got);
}

TReadResult TTcpSocket::Receive(void* buf, std::size_t n, std::size_t& got) {
  return ReadResult(::recv(Fd(handle_), buf, n, MSG_DONTWAIT), got);
}

long TTcpSocket::SendAll(const void* buf, std::size_t n, std::chrono::milliseconds sendLimit) {
  const auto* p = static_cast<const unsigned char*>(buf);
  std::size_t done = 0;
  // One deadline serves the whole call and progress does not extend it. Once it has passed,
  // sending goes on only while each poll finds room at once.
  const auto deadline = Clock::now() + sendLimit;
  while (done < n) {
    const long r = SendSome(p + done, n - done);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    // A count of 0 ends up here too, so the loop cannot spin without progress.
    if (r != kWouldBlock) return kError;
    short revents = 0;
    if (PollUntil(Fd(handle_), POLLOUT, deadline, &revents) <= 0) return kError;
  }
  return static_cast<long>(n);
}

long TTcpSocket::SendSome(const void* buf, std::size_t n) {
  return SendResult(::send(Fd(handle_), buf, n, MSG_NOSIGNAL | MSG_DONTWAIT));
}

// The descriptor stays open until the destructor, so its number cannot pass to another file while
// a thread still waits on it.
void TTcpSocket::Shutdown() { ::shutdown(Fd(handle_), SHUT_RDWR); }

void TTcpSocket::ShutdownSend() { ::shutdown(Fd(handle_), SHUT_WR); }

void TTcpSocket::Abort() {
  const int fd = Fd(handle_);
  // Lingering on with zero seconds: closing the handle then resets the connection too, should the
  // disconnect below fail.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  // Disconnecting a TCP socket (connect to AF_UNSPEC) resets it now and drops
  // its send queue, instead of when the last holder closes the handle.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(fd, &unspecified, sizeof unspecified);
  ::shutdown(fd, SHUT_RDWR);
}

std::size_t TTcpSocket::UnacknowledgedBytes() const {
  int queued = 0;
  // A failed query also gives 0, so 0 alone does not prove that the peer has everything.
  if (::ioctl(Fd(handle_), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

// Asks the system each time and gives 0 once the connection is gone; Addresses() keeps the port.
std::uint16_t TTcpSocket::PeerPort() const { return PortOf(Fd(handle_), ::getpeername); }

// ---- names and connecting ----

bool IsDottedIPv4(const std::string& host) {
  in_addr addr{};
  return ::inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

std::string LookUpIPv4(const std::string& host, std::string& error) {
  addrinfo hints{};
  // IPv4 only, which the cast to sockaddr_in below relies on.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    error = rc == EAI_SYSTEM ? Reason(errno) : ::gai_strerror(rc);
    return {};
  }
  // Copied out before the list is freed. Only the first address is used.
  const in_addr addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

std::unique_ptr<TTcpSocket> StartConnect(const std::string& host, std::uint16_t port, std::string& error,
                                         std::size_t receiveBuffer) {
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
  // Owned from here on, so the failure return below closes the descriptor.
  auto socket = std::make_unique<TTcpSocket>(Own(fd));
  if (receiveBuffer > 0) {
    const int size = static_cast<int>(std::min<std::size_t>(receiveBuffer, 1 << 30));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // EINPROGRESS is the normal start of a non-blocking connect. The caller goes on with
  // WaitConnected, which also sets the no-delay option and notes the addresses.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    error = Reason(errno);  // failed at once (refused, no route): nothing to wait for
    return nullptr;
  }
  return socket;
}

// ---- TTcpListener ----

TTcpListener::TTcpListener(const std::string& address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    throw std::system_error(EINVAL, std::generic_category(),
                            "listen address '" + address + "' is not a dotted IPv4 address");
  // If a later step throws, the destructor body does not run, but the member handle_ is destroyed
  // and closes the socket.
  handle_ = Own(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!handle_->fd.Valid()) throw std::system_error(errno, std::generic_category(), "socket");
  // Lets a restarted program bind the port while old connections on it are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(Fd(handle_), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const std::string where = address + ":" + std::to_string(port);
  if (::bind(Fd(handle_), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot bind " + where);
  if (::listen(Fd(handle_), SOMAXCONN) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot listen on " + where);
  // Read back from the system, because a requested port 0 is replaced by a real one at bind.
  port_ = PortOf(Fd(handle_), ::getsockname);
}

TTcpListener::~TTcpListener() = default;

std::unique_ptr<TTcpSocket> TTcpListener::Accept() {
  const int fd = ::accept4(Fd(handle_), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // The waiting connection stays queued and wakes the poller again at once; the 10 ms pause
    // holds that to about 100 tries a second. Other failures return without a pause.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return nullptr;
  }
  SetNoDelay(fd);
  auto socket = std::make_unique<TTcpSocket>(Own(fd));
  // Accepted sockets never pass through WaitConnected, so their addresses are noted here.
  socket->NoteAddresses();
  return socket;
}

// ---- TWakeEvent ----

TWakeEvent::TWakeEvent() : handle_(Own(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))) {
  if (!handle_->fd.Valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
}

TWakeEvent::~TWakeEvent() = default;

void TWakeEvent::Signal() {
  // Adds to the event's counter, so signals merge: three before a Drain leave 3, and one read
  // clears them all.
  const std::uint64_t one = 1;
  // A full counter is still readable, so a failed write loses nothing.
  [[maybe_unused]] auto n = ::write(Fd(handle_), &one, sizeof one);
}

void TWakeEvent::Drain() {
  // The read takes the whole counter and sets it to 0; with nothing signalled it fails at once
  // instead of blocking. Drain before looking for work: a Signal that comes later then makes the
  // event ready again.
  std::uint64_t value = 0;
  [[maybe_unused]] auto n = ::read(Fd(handle_), &value, sizeof value);
}

}  // namespace halden::net
