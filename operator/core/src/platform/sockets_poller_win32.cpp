// TPoller on Windows: the member list is kept here and handed to WSAPoll
// whole on every wait. Windows has no epoll; a wait costs time in proportion
// to the members (the vision port's clients), which is fine for dozens.
// Readiness is level-triggered as with epoll: a member that was not fully
// served is reported again on the next wait.
#include <algorithm>
#include <climits>
#include <system_error>

#include "native_handle_win32.h"
#include "sockets.h"

namespace halden::net {
namespace {

SHORT Interest(bool readable, bool writable) {
  // Hang-ups and errors are always reported.
  return static_cast<SHORT>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
}

// Adds a member, or changes one (only when it is there already).
bool Put(TPollerMembers& m, SOCKET s, std::uint64_t key, SHORT events, bool add) {
  std::lock_guard lock(m.mutex);
  const auto it = std::find_if(m.fds.begin(), m.fds.end(), [s](const WSAPOLLFD& p) { return p.fd == s; });
  if (add == (it != m.fds.end())) return false;  // epoll refuses a double add and a change of none
  if (add) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    try {
      m.fds.push_back(p);
      m.keys.push_back(key);
    } catch (const std::bad_alloc&) {
      if (m.fds.size() > m.keys.size()) m.fds.pop_back();
      return false;
    }
    return true;
  }
  it->events = events;
  m.keys[static_cast<std::size_t>(it - m.fds.begin())] = key;
  return true;
}

}  // namespace

TPoller::TPoller() : handle_(std::make_unique<TNativeHandle>()) {
  if (!EnsureWinsock()) throw std::system_error(WSASYSNOTREADY, std::system_category(), "WSAStartup");
  handle_->members = std::make_unique<TPollerMembers>();
}

TPoller::~TPoller() = default;

bool TPoller::Add(const TTcpSocket& socket, std::uint64_t key, bool readable, bool writable) {
  return Put(*handle_->members, socket.handle_->socket.Get(), key, Interest(readable, writable), true);
}

bool TPoller::Add(const TWakeEvent& event, std::uint64_t key) {
  return Put(*handle_->members, event.handle_->socket.Get(), key, POLLIN, true);
}

bool TPoller::Add(const TTcpListener& listener, std::uint64_t key) {
  return Put(*handle_->members, listener.handle_->socket.Get(), key, POLLIN, true);
}

bool TPoller::Watch(const TTcpSocket& socket, std::uint64_t key, bool readable, bool writable) {
  return Put(*handle_->members, socket.handle_->socket.Get(), key, Interest(readable, writable), false);
}

void TPoller::Remove(const TTcpSocket& socket) {
  TPollerMembers& m = *handle_->members;
  const SOCKET s = socket.handle_->socket.Get();
  std::lock_guard lock(m.mutex);
  const auto it = std::find_if(m.fds.begin(), m.fds.end(), [s](const WSAPOLLFD& p) { return p.fd == s; });
  if (it == m.fds.end()) return;
  m.keys.erase(m.keys.begin() + (it - m.fds.begin()));
  m.fds.erase(it);
}

int TPoller::Wait(std::vector<TEvent>& events, std::chrono::microseconds timeout, std::size_t maxEvents) {
  events.clear();
  TPollerMembers& m = *handle_->members;
  // The wait runs on a copy, so that members can change while it waits.
  std::vector<WSAPOLLFD> fds;
  std::vector<std::uint64_t> keys;
  {
    std::lock_guard lock(m.mutex);
    fds = m.fds;
    keys = m.keys;
  }
  // WSAPoll counts whole milliseconds.
  const int limit = timeout.count() < 0
                        ? -1
                        : static_cast<int>(std::min<std::int64_t>(
                              std::chrono::ceil<std::chrono::milliseconds>(timeout).count(), 1 << 30));
  if (PollAll(fds, limit) < 0) return -1;
  const std::size_t most = maxEvents == 0 ? 1 : maxEvents;
  for (std::size_t i = 0; i < fds.size() && events.size() < most; ++i) {
    const SHORT e = fds[i].revents;
    if (e == 0) continue;
    // A member that asked for nothing still hears of a hang-up or error, as with epoll.
    const bool readable = (e & (POLLIN | POLLHUP | POLLERR)) != 0;
    const bool writable = (e & (POLLOUT | POLLHUP | POLLERR)) != 0;
    if (!readable && !writable) continue;  // POLLNVAL: closed under the wait
    events.push_back({keys[i], readable, writable});
  }
  return static_cast<int>(events.size());
}

}  // namespace halden::net
