#include "TZqTcpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace halden {
namespace {

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

TUniqueFd OpenListener(const std::string& listenAddr, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, listenAddr.c_str(), &addr.sin_addr) != 1) {
    throw std::system_error(EINVAL, std::generic_category(),
                            "listen address '" + listenAddr + "' is not a dotted IPv4 address");
  }
  TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) ThrowErrno("socket");
  const int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ThrowErrno("bind");
  if (::listen(fd.Get(), SOMAXCONN) != 0) ThrowErrno("listen");
  return fd;
}

std::uint16_t BoundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) ThrowErrno("getsockname");
  return ntohs(addr.sin_port);
}

}  // namespace

// ---- TZqClientSocket ----

TZqClientSocket::TZqClientSocket(TUniqueFd fd) : fd_(std::move(fd)) {}

void TZqClientSocket::Disconnect() {
  if (connected_.exchange(false)) ::shutdown(fd_.Get(), SHUT_RDWR);
}

TZqClientSocket::TReceiveResult TZqClientSocket::ReceiveSome(std::size_t maxBytes) {
  const std::size_t old = buffer_.size();
  buffer_.resize(old + maxBytes);
  const ssize_t n = ::recv(fd_.Get(), buffer_.data() + old, maxBytes, MSG_DONTWAIT);
  buffer_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
  if (n > 0) return TReceiveResult::Data;
  if (n == 0) return TReceiveResult::EndOfStream;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return TReceiveResult::WouldBlock;
  return TReceiveResult::Error;
}

std::optional<std::string> TZqClientSocket::TakeUntil(std::string_view terminator) {
  const auto pos = buffer_.find(terminator);
  if (pos == std::string::npos) return std::nullopt;
  std::string text = buffer_.substr(0, pos);
  buffer_.erase(0, pos + terminator.size());
  return text;
}

std::string TZqClientSocket::TakeAll() { return std::exchange(buffer_, {}); }

bool TZqClientSocket::SendAll(std::string_view data, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!data.empty()) {
    const ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.Get(), POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

// ---- TZqTcpServer ----

TZqTcpServer::TZqTcpServer(const std::string& listenAddr, std::uint16_t port,
                           std::function<void()> onAccepted)
    : listenFd_(OpenListener(listenAddr, port)),
      port_(BoundPort(listenFd_.Get())),
      onAccepted_(std::move(onAccepted)) {
  acceptThread_ = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
}

TZqTcpServer::~TZqTcpServer() {
  acceptThread_.request_stop();
  stopEvent_.Signal();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<TZqClientRef> clients;
  {
    std::lock_guard lock(listMutex_);
    clients.swap(ClientSocketList);
    ++listVersion_;
  }
  for (const auto& client : clients) client->Disconnect();
}

void TZqTcpServer::AcceptLoop(std::stop_token stop) {
  ::pthread_setname_np(::pthread_self(), "ZqTcpAccept");
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listenFd_.Get(), POLLIN, 0}, {stopEvent_.Fd(), POLLIN, 0}};
    // The time limit only bounds how long a missed wake-up could delay the stop.
    if (::poll(fds, 2, 1000) <= 0) continue;
    if (fds[0].revents & POLLIN) AcceptPending();
  }
}

void TZqTcpServer::AcceptPending() {
  for (;;) {
    TUniqueFd fd(::accept4(listenFd_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.Valid()) {
      // Out of descriptors: the pending connection stays queued; wait a little
      // instead of waking at once for the same connection again.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return;
    }
    const int on = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    {
      std::lock_guard lock(listMutex_);
      ClientSocketList.push_back(std::make_shared<TZqClientSocket>(std::move(fd)));
      ++listVersion_;
    }
    if (onAccepted_) onAccepted_();
  }
}

std::size_t TZqTcpServer::Count() const {
  std::lock_guard lock(listMutex_);
  return ClientSocketList.size();
}

TZqClientRef TZqTcpServer::Client(std::size_t index) const {
  std::lock_guard lock(listMutex_);
  return index < ClientSocketList.size() ? ClientSocketList[index] : nullptr;
}

std::vector<TZqClientRef> TZqTcpServer::Clients() const {
  std::lock_guard lock(listMutex_);
  return ClientSocketList;
}

bool TZqTcpServer::Remove(const TZqClientSocket* client) {
  std::lock_guard lock(listMutex_);
  const auto it = std::find_if(ClientSocketList.begin(), ClientSocketList.end(),
                               [client](const TZqClientRef& c) { return c.get() == client; });
  if (it == ClientSocketList.end()) return false;
  ClientSocketList.erase(it);
  ++listVersion_;
  return true;
}

bool TZqTcpServer::ClientsIfChanged(std::vector<TZqClientRef>& clients, std::uint64_t& version) const {
  std::lock_guard lock(listMutex_);
  if (version == listVersion_) return false;
  clients = ClientSocketList;
  version = listVersion_;
  return true;
}

}  // namespace halden
