// Winsock 2 behind sockets.h. Every socket is non-blocking; waits use
// WSAPoll, except the connect's, which uses select: WSAPoll on Windows before
// 10 (2004) never reports a refused non-blocking connect, select's exception
// set does. The wake event is a UDP socket on 127.0.0.1 connected to itself,
// so that the same WSAPoll that waits on the sockets waits on it too.
#include "native_handle_win32.h"
// Winsock's extensions after winsock2.h.
#include <iphlpapi.h>
#include <mstcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <system_error>
#include <thread>

#include "name_lookup.h"
#include "sockets.h"

namespace halden::net {

bool EnsureWinsock() {
  // Started once, never cleaned up: sockets may be in use until the process ends.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

namespace {

using Clock = std::chrono::steady_clock;

// Not in mingw-w64's headers: the Windows SDK's value of TCP_MAXRT, the
// seconds a sent segment may stay unacknowledged before the connection ends.
constexpr int kTcpMaxRt = 5;
// Windows sends this many keep-alive probes before it gives up (fixed since
// Vista; only Windows 10 lets a program choose).
constexpr int kKeepAliveProbes = 10;

SOCKET Sock(const std::unique_ptr<TNativeHandle>& h) { return h->socket.Get(); }

std::unique_ptr<TNativeHandle> Own(SOCKET s) {
  auto h = std::make_unique<TNativeHandle>();
  h->socket.Reset(s);
  return h;
}

// The texts the POSIX side gives (strerror, gai_strerror) for the Winsock
// codes a connection or a listener meets, so that the log and the link's
// status read the same on both systems.
const char* PosixText(int err) {
  switch (err) {
    case WSAEADDRINUSE:
      return "Address already in use";
    case WSAEADDRNOTAVAIL:
      return "Cannot assign requested address";
    case WSAECONNREFUSED:
      return "Connection refused";
    case WSAECONNRESET:
      return "Connection reset by peer";
    case WSAECONNABORTED:
      return "Software caused connection abort";
    case WSAETIMEDOUT:
      return "Connection timed out";
    case WSAENETUNREACH:
      return "Network is unreachable";
    case WSAENETDOWN:
      return "Network is down";
    case WSAEHOSTUNREACH:
      return "No route to host";
    case WSAEACCES:
      return "Permission denied";
    case WSAEMFILE:
      return "Too many open files";
    case WSAENOBUFS:
      return "No buffer space available";
    case WSAEINVAL:
      return "Invalid argument";
    case WSAENOTCONN:
      return "Transport endpoint is not connected";
    case WSAESHUTDOWN:
      return "Cannot send after transport endpoint shutdown";
    case WSAEAFNOSUPPORT:
      return "Address family not supported by protocol";
    case WSAHOST_NOT_FOUND:
      return "Name or service not known";
    case WSATRY_AGAIN:
      return "Temporary failure in name resolution";
    case WSANO_RECOVERY:
      return "Non-recoverable failure in name resolution";
    case WSANO_DATA:
      return "No address associated with hostname";
    default:
      return nullptr;
  }
}

// The text for a Winsock code: the POSIX one where there is one, else the
// system's, without the full stop and line end it comes with.
std::string Reason(int err) {
  if (const char* posix = PosixText(err)) return posix;
  const std::string reason = SystemMessage(static_cast<DWORD>(err)).value_or(std::string());
  return reason.empty() ? "Winsock error " + std::to_string(err) : reason;
}

// Winsock codes in a std::system_error, with the system's text.
class TWinsockCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "winsock"; }
  std::string message(int code) const override { return Reason(code); }
};

const std::error_category& WinsockCategory() {
  static const TWinsockCategory category;
  return category;
}

[[noreturn]] void ThrowLastError(const std::string& what) {
  throw std::system_error(::WSAGetLastError(), WinsockCategory(), what);
}

// Whether a TCP socket of any program listens on `port`, on any address of
// either family.
bool SomeoneListensOn(std::uint16_t port) {
  for (const ULONG family : {AF_INET, AF_INET6}) {
    std::vector<char> table;
    DWORD size = 0;
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 3 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
      table.resize(size);
      status = ::GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (status != NO_ERROR) continue;
    auto listens = [port](const auto& rows, DWORD count) {
      return std::any_of(rows, rows + count, [port](const auto& row) {
        return ntohs(static_cast<u_short>(row.dwLocalPort)) == port;
      });
    };
    if (family == AF_INET) {
      const auto* v4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
      if (listens(v4->table, v4->dwNumEntries)) return true;
    } else {
      const auto* v6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
      if (listens(v6->table, v6->dwNumEntries)) return true;
    }
  }
  return false;
}

// Windows refuses a port that another socket holds exclusively with
// WSAEACCES, the code it also gives for a port it reserves (an excluded port
// range): a listener on the port tells the first apart.
[[noreturn]] void ThrowBindError(const std::string& where, std::uint16_t port) {
  int err = ::WSAGetLastError();
  if (err == WSAEACCES && SomeoneListensOn(port)) err = WSAEADDRINUSE;
  throw std::system_error(err, WinsockCategory(), "cannot bind " + where);
}

int MillisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// The one WSAPoll on one socket of this file, until the deadline (none: no limit).
int PollUntil(SOCKET s, SHORT events, std::optional<Clock::time_point> deadline, SHORT* revents) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  const int r = ::WSAPoll(&p, 1, deadline ? MillisUntil(*deadline) : -1);
  if (r == SOCKET_ERROR) return -1;
  *revents = p.revents;
  return r;
}

std::optional<Clock::time_point> DeadlineIn(int timeoutMs) {
  if (timeoutMs < 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

int Length(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

TReadResult ReadResult(int r, std::size_t& got) {
  got = r > 0 ? static_cast<std::size_t>(r) : 0;
  if (r > 0) return TReadResult::Data;
  if (r == 0) return TReadResult::EndOfStream;
  switch (::WSAGetLastError()) {
    case WSAEWOULDBLOCK:
    case WSAEINTR:
      return TReadResult::WouldBlock;
    // Reading after this side's own shutdown: POSIX reads end of stream there.
    case WSAESHUTDOWN:
      return TReadResult::EndOfStream;
    // A reset (WSAECONNRESET, WSAECONNABORTED) is an error, as ECONNRESET is on POSIX.
    default:
      return TReadResult::Error;
  }
}

long SendResult(int r) {
  if (r >= 0) return static_cast<long>(r);
  const int err = ::WSAGetLastError();
  return err == WSAEWOULDBLOCK || err == WSAEINTR ? kWouldBlock : kError;
}

std::uint16_t PortOf(SOCKET s, int(WSAAPI* query)(SOCKET, sockaddr*, int*)) {
  sockaddr_in a{};
  int len = sizeof a;
  if (query(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

void SetNoDelay(SOCKET s) {
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

bool SetNonBlocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

// A socket no child process inherits (the equivalent of close-on-exec),
// non-blocking; invalid with the reason in WSAGetLastError when refused.
SOCKET NewSocket(int type, int protocol) {
  SOCKET s =
      ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    // Systems before Windows 7 SP1 do not know the flag.
    s = ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  if (s == INVALID_SOCKET) return s;
  if (!SetNonBlocking(s)) {
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(err);
    return INVALID_SOCKET;
  }
  return s;
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

// ---- TTcpSocket ----

TTcpSocket::TTcpSocket(std::unique_ptr<TNativeHandle> handle) : handle_(std::move(handle)) {}
TTcpSocket::~TTcpSocket() = default;

bool TTcpSocket::WaitConnected(Clock::time_point deadline, std::string& error) {
  const SOCKET s = Sock(handle_);
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  const int ms = MillisUntil(deadline);
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  const int r = ::select(0, nullptr, &writable, &failed, &limit);
  if (r <= 0) {
    error = r == 0 ? "no answer in time" : Reason(::WSAGetLastError());
    return false;
  }
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err != 0) {
    error = Reason(err != 0 ? err : ::WSAGetLastError());
    return false;
  }
  sockaddr_in peer{};
  int peerLen = sizeof peer;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    error = Reason(::WSAGetLastError());
    return false;
  }
  SetNoDelay(s);
  NoteAddresses();
  return true;
}

void TTcpSocket::NoteAddresses() {
  sockaddr_in local{};
  sockaddr_in peer{};
  int localLen = sizeof local;
  int peerLen = sizeof peer;
  if (::getsockname(Sock(handle_), reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      ::getpeername(Sock(handle_), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
    return;
  addresses_ = {ntohl(local.sin_addr.s_addr), ntohs(local.sin_port), ntohl(peer.sin_addr.s_addr),
                ntohs(peer.sin_port)};
}

void TTcpSocket::LimitSilentPeer(std::chrono::milliseconds limit) {
  const SOCKET s = Sock(handle_);
  // The POSIX side waits a third of the limit idle, then probes three times a
  // third apart; here the same idle time, and the system's ten probes spread
  // over the same span.
  const long long probeMs = std::max<long long>(1000, limit.count() / 3 / 1000 * 1000);
  tcp_keepalive keepAlive{};
  keepAlive.onoff = 1;
  keepAlive.keepalivetime = static_cast<u_long>(probeMs);
  keepAlive.keepaliveinterval = static_cast<u_long>(std::max<long long>(100, probeMs * 3 / kKeepAliveProbes));
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepAlive, sizeof keepAlive, nullptr, 0, &returned, nullptr, nullptr);
  // Unacknowledged data: whole seconds only, rounded up (TCP_USER_TIMEOUT on POSIX).
  const DWORD maxRetransmitSeconds = static_cast<DWORD>(std::max<long long>(1, (limit.count() + 999) / 1000));
  ::setsockopt(s, IPPROTO_TCP, kTcpMaxRt, reinterpret_cast<const char*>(&maxRetransmitSeconds),
               sizeof maxRetransmitSeconds);
}

void TTcpSocket::LimitSendBuffer(std::size_t bytes) {
  // 0 would mean "no buffer at all, send from the caller's memory" on Windows.
  const int size = static_cast<int>(std::clamp<std::size_t>(bytes, 1, 1 << 30));
  ::setsockopt(Sock(handle_), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

TWaitResult TTcpSocket::WaitReadable(int timeoutMs) {
  SHORT revents = 0;
  const int r = PollUntil(Sock(handle_), POLLIN, DeadlineIn(timeoutMs), &revents);
  if (r < 0) return TWaitResult::Error;
  if (r == 0) return TWaitResult::Timeout;
  return TWaitResult::Ready;  // data, end of stream or an error: the next read tells which
}

TReadResult TTcpSocket::Peek(void* buf, std::size_t n, std::size_t& got) {
  return ReadResult(::recv(Sock(handle_), static_cast<char*>(buf), Length(n), MSG_PEEK), got);
}

TReadResult TTcpSocket::Receive(void* buf, std::size_t n, std::size_t& got) {
  return ReadResult(::recv(Sock(handle_), static_cast<char*>(buf), Length(n), 0), got);
}

long TTcpSocket::SendAll(const void* buf, std::size_t n, std::chrono::milliseconds sendLimit) {
  const auto* p = static_cast<const unsigned char*>(buf);
  std::size_t done = 0;
  const auto deadline = Clock::now() + sendLimit;
  while (done < n) {
    const long r = SendSome(p + done, n - done);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    if (r != kWouldBlock) return kError;
    SHORT revents = 0;
    if (PollUntil(Sock(handle_), POLLOUT, deadline, &revents) <= 0) return kError;
  }
  return static_cast<long>(n);
}

long TTcpSocket::SendSome(const void* buf, std::size_t n) {
  // Windows raises no signal for a peer that went away.
  return SendResult(::send(Sock(handle_), static_cast<const char*>(buf), Length(n), 0));
}

void TTcpSocket::Shutdown() { ::shutdown(Sock(handle_), SD_BOTH); }

void TTcpSocket::ShutdownSend() { ::shutdown(Sock(handle_), SD_SEND); }

void TTcpSocket::Abort() {
  // A zero linger makes the close a reset that drops the send queue; only the
  // receiving side is shut now (to wake a waiting reader), since a send
  // shutdown would queue a normal close behind the data.
  const LINGER reset{1, 0};
  ::setsockopt(Sock(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  ::shutdown(Sock(handle_), SD_RECEIVE);
}

std::size_t TTcpSocket::UnacknowledgedBytes() const { return 0; }

std::uint16_t TTcpSocket::PeerPort() const { return PortOf(Sock(handle_), ::getpeername); }

// ---- names and connecting ----

bool IsDottedIPv4(const std::string& host) {
  EnsureWinsock();
  in_addr addr{};
  return ::inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

std::string LookUpIPv4(const std::string& host, std::string& error) {
  if (!EnsureWinsock()) {
    error = "Windows Sockets could not be started";
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // getaddrinfo returns a Winsock code; gai_strerror is not thread-safe here.
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    error = Reason(rc != 0 ? rc : WSAHOST_NOT_FOUND);
    if (res != nullptr) ::freeaddrinfo(res);
    return {};
  }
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
  const SOCKET s = NewSocket(SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    error = Reason(::WSAGetLastError());
    return nullptr;
  }
  auto socket = std::make_unique<TTcpSocket>(Own(s));
  if (receiveBuffer > 0) {
    const int size = static_cast<int>(std::min<std::size_t>(receiveBuffer, 1 << 30));
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  }
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      ::WSAGetLastError() != WSAEWOULDBLOCK) {
    error = Reason(::WSAGetLastError());  // failed at once (no route): nothing to wait for
    return nullptr;
  }
  return socket;
}

// ---- TTcpListener ----

TTcpListener::TTcpListener(const std::string& address, std::uint16_t port) {
  if (!EnsureWinsock()) throw std::system_error(WSASYSNOTREADY, WinsockCategory(), "WSAStartup");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    throw std::system_error(EINVAL, std::generic_category(),
                            "listen address '" + address + "' is not a dotted IPv4 address");
  handle_ = Own(NewSocket(SOCK_STREAM, IPPROTO_TCP));
  if (!handle_->socket.Valid()) ThrowLastError("socket");
  // Windows rebinds a port whose old connections linger without being asked
  // (what SO_REUSEADDR asks for on POSIX); its SO_REUSEADDR would instead let
  // another program take over the port. Exclusive use forbids that.
  const BOOL one = TRUE;
  ::setsockopt(Sock(handle_), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof one);
  const std::string where = address + ":" + std::to_string(port);
  if (::bind(Sock(handle_), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    ThrowBindError(where, port);
  if (::listen(Sock(handle_), SOMAXCONN) != 0) ThrowLastError("cannot listen on " + where);
  port_ = PortOf(Sock(handle_), ::getsockname);
}

TTcpListener::~TTcpListener() = default;

std::unique_ptr<TTcpSocket> TTcpListener::Accept() {
  const SOCKET s = ::accept(Sock(handle_), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const int err = ::WSAGetLastError();
    if (err == WSAEMFILE || err == WSAENOBUFS) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return nullptr;
  }
  auto socket = std::make_unique<TTcpSocket>(Own(s));
  // An accepted socket takes the listener's mode; said again so that it does
  // not depend on that.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (!SetNonBlocking(s)) return nullptr;
  SetNoDelay(s);
  socket->NoteAddresses();
  return socket;
}

// ---- TWakeEvent ----

// A datagram sent to itself: readable until drained, and a full receive
// queue is still readable, so a signal that cannot be queued loses nothing
// (the eventfd's full counter on POSIX). Connected to its own address, it
// takes datagrams from nobody else.
TWakeEvent::TWakeEvent() {
  if (!EnsureWinsock()) throw std::system_error(WSASYSNOTREADY, WinsockCategory(), "WSAStartup");
  handle_ = Own(NewSocket(SOCK_DGRAM, IPPROTO_UDP));
  if (!handle_->socket.Valid()) ThrowLastError("wake event socket");
  const SOCKET s = Sock(handle_);
  sockaddr_in self = Loopback(0);
  int len = sizeof self;
  if (::bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
    ThrowLastError("wake event on 127.0.0.1");
  // A datagram that found no receiver would make later reads fail with a
  // reset; it cannot happen here, and should never end the wait's socket.
  BOOL report = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

TWakeEvent::~TWakeEvent() = default;

void TWakeEvent::Signal() {
  const char one = 1;
  // A full queue is still readable, so a failed send loses nothing.
  ::send(Sock(handle_), &one, 1, 0);
}

void TWakeEvent::Drain() {
  char buf[64];
  while (::recv(Sock(handle_), buf, sizeof buf, 0) > 0) {
  }
}

int PollAll(std::vector<WSAPOLLFD>& fds, int ms) {
  for (auto& p : fds) p.revents = 0;
  if (fds.empty()) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return ms < 0 ? -1 : 0;
  }
  const int r = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
  return r == SOCKET_ERROR ? -1 : r;
}

}  // namespace halden::net
