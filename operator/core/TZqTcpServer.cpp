/*
 * Accepts TCP connections and buffers the bytes of each one. The accept thread wraps a socket in a
 * shared TZqClientSocket, appends it to ClientSocketList, raises listVersion_ and signals; a
 * consumer copies the list, reads with ReceiveSome, cuts out requests with TakeUntil and replies
 * through QueueSend and Flush. listMutex_ guards the list, but a client's buffers have no lock, so
 * one thread at a time must do its reading and sending.
 */
#include "TZqTcpServer.h"

#include <algorithm>
#include <utility>

namespace halden {

// ---- TZqClientSocket ----

TZqClientSocket::TZqClientSocket(std::unique_ptr<net::TcpSocket> socket) : socket_(std::move(socket)) {}

// The exchange lets only the first of several callers shut the socket down. The object itself
// stays, so references held elsewhere remain valid.
void TZqClientSocket::Disconnect() {
  if (connected_.exchange(false)) socket_->Shutdown();
}

TZqClientSocket::TReceiveResult TZqClientSocket::ReceiveSome(std::size_t maxBytes) {
  const std::size_t old = buffer_.size();
  buffer_.resize(old + maxBytes);
  const long n = socket_->Receive(buffer_.data() + old, maxBytes);
  // Cuts the buffer back to what arrived: 10 bytes held and 100 read leave 110; on end of stream,
  // would-block or error the 10 remain.
  buffer_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
  if (n > 0) return TReceiveResult::Data;
  if (n == net::kEndOfStream) return TReceiveResult::EndOfStream;
  if (n == net::kWouldBlock) return TReceiveResult::WouldBlock;
  return TReceiveResult::Error;
}

std::optional<std::string> TZqClientSocket::TakeUntil(std::string_view terminator) {
  const auto pos = buffer_.find(terminator);
  if (pos == std::string::npos) return std::nullopt;
  std::string text = buffer_.substr(0, pos);
  buffer_.erase(0, pos + terminator.size());
  return text;
}

// The fewest bytes the unfinished request can turn out to have. For abc#He and #Height the longest
// matching tail is #He, giving 6 - 3 = 3; long tails are tried first to get the least. An empty
// terminator returns early because size() - 1 would wrap.
std::size_t TZqClientSocket::LeastLengthBefore(std::string_view terminator) const {
  if (terminator.empty()) return 0;
  if (const auto pos = buffer_.find(terminator); pos != std::string::npos) return pos;
  const std::string_view text(buffer_);
  for (std::size_t tail = std::min(terminator.size() - 1, text.size()); tail > 0; --tail) {
    if (text.ends_with(terminator.substr(0, tail))) return text.size() - tail;
  }
  return text.size();
}

std::string TZqClientSocket::TakeAll() { return std::exchange(buffer_, {}); }

// Goes past outBuffer_, so it must not be used while queued bytes wait there: it would overtake
// them.
bool TZqClientSocket::SendAll(std::string_view data, std::chrono::milliseconds timeout) {
  return socket_->SendAll(data.data(), data.size(), timeout) == static_cast<long>(data.size());
}

bool TZqClientSocket::QueueSend(std::string_view data) {
  if (outSent_ > 0 && outSent_ == outBuffer_.size()) {
    outBuffer_.clear();
    outSent_ = 0;
  }
  outBuffer_.append(data);
  return Flush();
}

// True with bytes left means the socket is full: call again once it is writable. A count of 0 is a
// failure, so the loop cannot spin on it.
bool TZqClientSocket::Flush() {
  while (outSent_ < outBuffer_.size()) {
    const long n = socket_->SendSome(outBuffer_.data() + outSent_, outBuffer_.size() - outSent_);
    if (n == net::kWouldBlock) break;
    if (n <= 0) return false;
    outSent_ += static_cast<std::size_t>(n);
  }
  // With 70000 sent of 100000, the last 30000 move to the front; with 70000 of 200000 nothing
  // moves yet, as 130000 bytes would have to be copied.
  if (outSent_ == outBuffer_.size()) {
    outBuffer_.clear();
    outSent_ = 0;
  } else if (outSent_ > 64 * 1024 && outSent_ * 2 > outBuffer_.size()) {
    outBuffer_.erase(0, outSent_);  // keep the buffer from growing with what was sent
    outSent_ = 0;
  }
  return true;
}

// ---- TZqTcpServer ----

TZqTcpServer::TZqTcpServer(const std::string& listenAddr, std::uint16_t port,
                           std::function<void()> onAccepted, std::size_t maxClients)
    : listener_(listenAddr, port), onAccepted_(std::move(onAccepted)), maxClients_(maxClients) {
  acceptThread_ = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
}

// The join comes before the swap so that no client can be added after it. Clients still referenced
// elsewhere live on, but disconnected.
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
  platform::NameThisThread("ZqTcpAccept");
  net::WaitSet waitSet;
  const std::size_t listening = waitSet.Add(listener_);
  waitSet.Add(stopEvent_);
  while (!stop.stop_requested()) {
    // The time limit only bounds how long a missed wake-up could delay the stop.
    if (waitSet.Wait(std::chrono::seconds(1)) > 0 && waitSet.Ready(listening)) AcceptPending();
  }
}

void TZqTcpServer::AcceptPending() {
  while (auto socket = listener_.Accept()) {
    {
      std::lock_guard lock(listMutex_);
      if (ClientSocketList.size() >= maxClients_) {
        ++refused_;
        continue;  // closed here: the peer sees the end at once
      }
      socket->LimitSilentPeer(ClientSilenceLimit);
      socket->LimitSendBuffer(ClientSendBuffer);
      ClientSocketList.push_back(std::make_shared<TZqClientSocket>(std::move(socket)));
      ++listVersion_;
    }
    // Signalled after the list is changed and unlocked, so a woken reader finds the new client in
    // it.
    wakeEvent_.Signal();
    if (onAccepted_) onAccepted_();
  }
}

std::size_t TZqTcpServer::Count() const {
  std::lock_guard lock(listMutex_);
  return ClientSocketList.size();
}

// Remove may shift the indexes after a call of Count(), so one past the end gives null.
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

int TZqTcpServer::WaitForClients(const std::vector<TZqClientRef>& clients, std::chrono::microseconds timeout) {
  net::WaitSet waitSet;
  const std::size_t woken = waitSet.Add(wakeEvent_);
  for (const auto& client : clients)
    if (client && client->Connected()) waitSet.Add(client->Socket(), client->Unsent() > 0);
  const int ready = waitSet.Wait(timeout);
  if (ready > 0 && waitSet.Ready(woken)) wakeEvent_.Drain();
  return ready;
}

// List and version are copied under one lock so that they match; the caller keeps both between
// calls.
bool TZqTcpServer::ClientsIfChanged(std::vector<TZqClientRef>& clients, std::uint64_t& version) const {
  std::lock_guard lock(listMutex_);
  if (version == listVersion_) return false;
  clients = ClientSocketList;
  version = listVersion_;
  return true;
}

}  // namespace halden
