// epoll behind sockets.h's TPoller: level-triggered, so a member
// that was not fully served is reported again on the next wait. Waits count
// microseconds where the kernel can (a simulator's reply due in 300 us).
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "native_handle_posix.h"
#include "sockets.h"

namespace halden::net {
namespace {

bool Control(int epollFd, int op, int fd, std::uint64_t key, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  return ::epoll_ctl(epollFd, op, fd, &ev) == 0;
}

std::uint32_t Interest(bool readable, bool writable) {
  // Hang-ups and errors are always reported; RDHUP as readable lets the
  // caller read the end of stream.
  return (readable ? EPOLLIN | EPOLLRDHUP : 0u) | (writable ? EPOLLOUT : 0u);
}

// Kernels before 5.11 have no epoll_pwait2; they wait in whole milliseconds.
std::atomic<bool> kernelCountsMicroseconds{true};

int WaitFor(int epollFd, std::vector<epoll_event>& ready, std::chrono::microseconds timeout) {
  const int size = static_cast<int>(ready.size());
  if (kernelCountsMicroseconds.load(std::memory_order_relaxed)) {
    const auto us = std::max<std::int64_t>(0, timeout.count());
    const timespec limit{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    const int n = ::epoll_pwait2(epollFd, ready.data(), size, timeout.count() < 0 ? nullptr : &limit, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    kernelCountsMicroseconds.store(false, std::memory_order_relaxed);
  }
  const int ms = timeout.count() < 0
                     ? -1
                     : static_cast<int>(std::min<std::int64_t>(
                           std::chrono::ceil<std::chrono::milliseconds>(timeout).count(), 1 << 30));
  return ::epoll_wait(epollFd, ready.data(), size, ms);
}

}  // namespace

TPoller::TPoller() : handle_(std::make_unique<TNativeHandle>()) {
  handle_->fd.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!handle_->fd.Valid()) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

TPoller::~TPoller() = default;

bool TPoller::Add(const TTcpSocket& socket, std::uint64_t key, bool readable, bool writable) {
  return Control(handle_->fd.Get(), EPOLL_CTL_ADD, socket.handle_->fd.Get(), key,
                 Interest(readable, writable));
}

bool TPoller::Add(const TWakeEvent& event, std::uint64_t key) {
  return Control(handle_->fd.Get(), EPOLL_CTL_ADD, event.handle_->fd.Get(), key, EPOLLIN);
}

bool TPoller::Add(const TTcpListener& listener, std::uint64_t key) {
  return Control(handle_->fd.Get(), EPOLL_CTL_ADD, listener.handle_->fd.Get(), key, EPOLLIN);
}

bool TPoller::Watch(const TTcpSocket& socket, std::uint64_t key, bool readable, bool writable) {
  return Control(handle_->fd.Get(), EPOLL_CTL_MOD, socket.handle_->fd.Get(), key,
                 Interest(readable, writable));
}

void TPoller::Remove(const TTcpSocket& socket) {
  epoll_event ev{};  // ignored, but kernels before 2.6.9 wanted one
  ::epoll_ctl(handle_->fd.Get(), EPOLL_CTL_DEL, socket.handle_->fd.Get(), &ev);
}

int TPoller::Wait(std::vector<TEvent>& events, std::chrono::microseconds timeout, std::size_t maxEvents) {
  std::vector<epoll_event> ready(maxEvents == 0 ? 1 : maxEvents);
  const int n = WaitFor(handle_->fd.Get(), ready, timeout);
  events.clear();
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; ++i) {
    const std::uint32_t e = ready[static_cast<std::size_t>(i)].events;
    events.push_back({ready[static_cast<std::size_t>(i)].data.u64,
                      (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0,
                      (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0});
  }
  return n;
}

}  // namespace halden::net
