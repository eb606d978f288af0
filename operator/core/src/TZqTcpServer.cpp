/*
 * Accepts TCP connections on a thread of its own and hands them out as shared client objects with
 * an input and an output buffer. The accept thread adds to ClientSocketList and signals; the
 * thread that serves the clients copies that list, receives into a client, cuts requests out with
 * TakeUntil and answers through Queue and Flush. FListMutex guards the list and its version only.
 * The client buffers and FWatched have no lock, so one thread at a time may use them. A client
 * taken off the list lives on while someone holds a reference.
 */
#include "TZqTcpServer.h"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

#include "sockets.h"
#include "system.h"

namespace halden {

// ---- TZqClientSocket ----

TZqClientSocket::TZqClientSocket(std::unique_ptr<net::TTcpSocket> socket) : socket_(std::move(socket)) {}
TZqClientSocket::~TZqClientSocket() = default;

std::uint16_t TZqClientSocket::PeerPort() const { return socket_->PeerPort(); }
std::uint32_t TZqClientSocket::PeerAddress() const { return socket_->Addresses().peerAddr; }

void TZqClientSocket::Disconnect() {
  // The exchange lets one caller shut the socket down, however many call. The socket object stays,
  // so a thread still using it does not lose it.
  if (connected_.exchange(false)) socket_->Shutdown();
}

bool TZqClientSocket::WaitReadable(int timeoutMs) {
  // An outcome other than a timeout counts as readable, so that the following receive can report
  // it.
  return socket_->WaitReadable(timeoutMs) != net::TWaitResult::Timeout;
}

TReadResult TZqClientSocket::ReceiveSome(std::size_t maxBytes) {
  const std::size_t old = buffer_.size();
  // Room is made behind the bytes already gathered and cut back to what came, so a read that
  // brings nothing leaves the buffer as it was.
  buffer_.resize(old + maxBytes);
  std::size_t got = 0;
  const TReadResult result = socket_->Receive(buffer_.data() + old, maxBytes, got);
  buffer_.resize(old + got);
  return result;
}

std::optional<std::string> TZqClientSocket::TakeUntil(std::string_view terminator) {
  // A terminator may have arrived in two parts, so the search steps back by its length less one.
  // With 10 bytes searched and a 2-byte terminator it resumes at 9.
  const std::size_t overlap = terminator.empty() ? 0 : terminator.size() - 1;
  const std::size_t from = searched_ > overlap ? searched_ - overlap : 0;
  if (buffer_.size() < from + terminator.size()) return std::nullopt;
  scanned_ += buffer_.size() - from;
  const auto pos = buffer_.find(terminator, from);
  if (pos == std::string::npos) {
    // Remembered so that a long request arriving in small pieces is not searched from its start
    // each time.
    searched_ = buffer_.size();
    return std::nullopt;
  }
  std::string text = buffer_.substr(0, pos);
  buffer_.erase(0, pos + terminator.size());
  // What follows the terminator has moved to the front and may already hold another request.
  searched_ = 0;
  return text;
}

// Gives the least length the request being gathered can still have, so a length limit can be
// applied before its terminator arrives.
std::size_t TZqClientSocket::LeastLengthBefore(std::string_view terminator) const {
  if (terminator.empty()) return 0;
  // Past what TakeUntil searched in vain there is nothing new to look at.
  if (searched_ < buffer_.size()) {
    if (const auto pos = buffer_.find(terminator); pos != std::string::npos) return pos;
  }
  const std::string_view text(buffer_);
  // A tail that could be the start of the terminator is not counted, longest match first: with the
  // terminator "\r\n", the text "abc\r" gives 3, not 4.
  for (std::size_t tail = std::min(terminator.size() - 1, text.size()); tail > 0; --tail) {
    if (text.ends_with(terminator.substr(0, tail))) return text.size() - tail;
  }
  return text.size();
}

std::string TZqClientSocket::TakeAll() {
  searched_ = 0;
  return std::exchange(buffer_, {});
}

// Bypasses outBuffer_, so bytes sent here would overtake those still queued. A partial send counts
// as failure.
bool TZqClientSocket::SendAll(std::string_view data, std::chrono::milliseconds timeout) {
  return socket_->SendAll(data.data(), data.size(), timeout) == static_cast<long>(data.size());
}

bool TZqClientSocket::QueueSend(std::string_view data) {
  Queue(data);
  return Flush();
}

void TZqClientSocket::Queue(std::string_view data) {
  if (outSent_ > 0 && outSent_ == outBuffer_.size()) {
    outBuffer_.clear();
    outSent_ = 0;
  }
  outBuffer_.append(data);
}

// True means only that the connection did not fail; bytes the socket would not take yet remain
// queued and need another call once it is writable.
bool TZqClientSocket::Flush() {
  while (outSent_ < outBuffer_.size()) {
    const long n = socket_->SendSome(outBuffer_.data() + outSent_, outBuffer_.size() - outSent_);
    if (n == net::kWouldBlock) break;
    if (n <= 0) return false;
    outSent_ += static_cast<std::size_t>(n);
  }
  if (outSent_ == outBuffer_.size()) {
    outBuffer_.clear();
    outSent_ = 0;
  } else if (outSent_ > 64 * 1024 && outSent_ * 2 > outBuffer_.size()) {
    // Waiting for more than half to be sent keeps the moves rare: with 100 KiB of 150 KiB sent,
    // the last 50 KiB move to the front.
    outBuffer_.erase(0, outSent_);  // keep the buffer from growing with what was sent
    outSent_ = 0;
  }
  return true;
}

// ---- TZqTcpServer ----

namespace {

// Keys of the pollers' members; a connection's key is its address.
constexpr std::uint64_t kListenerKey = 1;
constexpr std::uint64_t kStopKey = 2;
constexpr std::uint64_t kWakeKey = 0;

// The address stays unique as a key while FWatched holds a reference, and a live object's address
// is never the null key of the wake event.
std::uint64_t KeyOf(const TZqClientSocket* client) { return reinterpret_cast<std::uintptr_t>(client); }

bool Reports(const std::vector<net::TPoller::TEvent>& events, std::uint64_t key) {
  return std::any_of(events.begin(), events.end(), [key](const net::TPoller::TEvent& e) { return e.key == key; });
}

}  // namespace

TZqTcpServer::TZqTcpServer(const std::string& listenAddr, std::uint16_t port,
                           std::function<void()> onAccepted, std::size_t maxClients)
    : FListener(std::make_unique<net::TTcpListener>(listenAddr, port)),
      FOnAccepted(std::move(onAccepted)),
      FMaxClients(maxClients),
      FStopEvent(std::make_unique<net::TWakeEvent>()),
      FWakeEvent(std::make_unique<net::TWakeEvent>()),
      FAcceptPoller(std::make_unique<net::TPoller>()),
      FClientPoller(std::make_unique<net::TPoller>()) {
  // A refusal throws before the thread starts, so there is no thread to stop here.
  if (!FAcceptPoller->Add(*FListener, kListenerKey) || !FAcceptPoller->Add(*FStopEvent, kStopKey) ||
      !FClientPoller->Add(*FWakeEvent, kWakeKey))
    throw std::system_error(std::make_error_code(std::errc::not_enough_memory), "poller");
  // Started last, because AcceptLoop uses the members set up above.
  FAcceptThread = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
}

std::uint16_t TZqTcpServer::Port() const { return FListener->Port(); }

TZqTcpServer::~TZqTcpServer() {
  FAcceptThread.request_stop();
  FStopEvent->Signal();
  // Joined before the list is emptied, otherwise a late connection could be added and never
  // disconnected.
  if (FAcceptThread.joinable()) FAcceptThread.join();
  std::vector<TZqClientRef> clients;
  {
    std::lock_guard lock(FListMutex);
    // Swapped out so that the disconnects run without the lock. Holders of a reference see a
    // disconnected client, not a destroyed one.
    clients.swap(ClientSocketList);
    ++FListVersion;
  }
  for (const auto& client : clients) client->Disconnect();
}

void TZqTcpServer::AcceptLoop(std::stop_token stop) {
  platform::NameThisThread("ZqTcpAccept");
  std::vector<net::TPoller::TEvent> events;
  while (!stop.stop_requested()) {
    // The time limit only bounds how long a missed wake-up could delay the stop.
    if (FAcceptPoller->Wait(events, std::chrono::seconds(1)) > 0 && Reports(events, kListenerKey))
      AcceptPending();
  }
}

// Takes connections until none is pending, since one wake-up can stand for several.
void TZqTcpServer::AcceptPending() {
  while (auto socket = FListener->Accept()) {
    {
      std::lock_guard lock(FListMutex);
      // Closed here: the peer sees the end at once.
      if (ClientSocketList.size() >= FMaxClients) continue;
      // Both limits are set before the client is listed, so no other thread meets it without them.
      socket->LimitSilentPeer(kClientSilenceLimit);
      socket->LimitSendBuffer(kClientSendBuffer);
      ClientSocketList.push_back(std::make_shared<TZqClientSocket>(std::move(socket)));
      ++FListVersion;
    }
    // Signalled after the lock is released, so the callback may call methods such as Count without
    // a deadlock.
    FWakeEvent->Signal();
    if (FOnAccepted) FOnAccepted();
  }
}

std::size_t TZqTcpServer::Count() const {
  std::lock_guard lock(FListMutex);
  return ClientSocketList.size();
}

TZqClientRef TZqTcpServer::Client(std::size_t index) const {
  std::lock_guard lock(FListMutex);
  // The list can shrink between Count and this call, so an index past the end gives null.
  return index < ClientSocketList.size() ? ClientSocketList[index] : nullptr;
}

std::vector<TZqClientRef> TZqTcpServer::Clients() const {
  std::lock_guard lock(FListMutex);
  return ClientSocketList;
}

// Only takes the client off the list; disconnecting it is left to the caller. False means it was
// not listed.
bool TZqTcpServer::Remove(const TZqClientSocket* client) {
  std::lock_guard lock(FListMutex);
  const auto it = std::find_if(ClientSocketList.begin(), ClientSocketList.end(),
                               [client](const TZqClientRef& c) { return c.get() == client; });
  if (it == ClientSocketList.end()) return false;
  ClientSocketList.erase(it);
  ++FListVersion;
  return true;
}

int TZqTcpServer::WaitForClients(const std::vector<TZqClientRef>& clients, std::chrono::microseconds timeout) {
  if (!WatchOnly(clients)) return -1;
  std::vector<net::TPoller::TEvent> events;
  // Room for an event from each watched client and one from the wake event.
  const int ready = FClientPoller->Wait(events, timeout, FWatched.size() + 1);
  // Left undrained, the event would stay signalled and end the next wait at once.
  if (ready > 0 && Reports(events, kWakeKey)) FWakeEvent->Drain();
  return ready;
}

// Brings the poller in line with the given clients by applying the differences only, so an
// unchanged list costs no poller calls. Null, disconnected and repeated entries are ignored.
bool TZqTcpServer::WatchOnly(const std::vector<TZqClientRef>& clients) {
  std::unordered_map<const TZqClientSocket*, TWatched> wanted;
  for (const auto& client : clients)
    if (client && client->Connected()) wanted.try_emplace(client.get(), TWatched{client, client->Unsent() > 0});
  // A refusal is noted but does not stop the loop, so the remaining clients are still brought up
  // to date.
  bool accepted = true;
  for (auto it = FWatched.begin(); it != FWatched.end();) {
    const auto want = wanted.find(it->first);
    if (want == wanted.end()) {
      FClientPoller->Remove(it->second.client->Socket());  // before its last reference may close it
      it = FWatched.erase(it);
      continue;
    }
    // The stored flag changes only when the poller accepted the change, so a refused one is tried
    // again on the next call.
    if (want->second.writable != it->second.writable) {
      if (FClientPoller->Watch(it->second.client->Socket(), KeyOf(it->first), true, want->second.writable))
        it->second.writable = want->second.writable;
      else
        accepted = false;
    }
    // What remains in wanted after the loop is new to the poller.
    wanted.erase(want);
    ++it;
  }
  for (auto& [client, watched] : wanted) {
    if (FClientPoller->Add(watched.client->Socket(), KeyOf(client), true, watched.writable))
      FWatched.emplace(client, std::move(watched));
    else
      accepted = false;
  }
  return accepted;
}

void TZqTcpServer::Wake() { FWakeEvent->Signal(); }

// Spares the caller a copy of the list on each pass. List and version are read under one lock, so
// a change made afterwards shows up as a new version.
bool TZqTcpServer::ClientsIfChanged(std::vector<TZqClientRef>& clients, std::uint64_t& version) const {
  std::lock_guard lock(FListMutex);
  if (version == FListVersion) return false;
  clients = ClientSocketList;
  version = FListVersion;
  return true;
}

}  // namespace halden
