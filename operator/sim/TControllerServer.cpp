/*
 * Runs a controller engine behind a listening TCP socket, on a thread of its own. Each pass of
 * Execute accepts new clients, feeds what they sent to the engine, writes the replies that are due
 * and sleeps until something is next due, a client stirs or Wake is called. The list of served
 * connections belongs to that thread alone; wakeMutex_ guards the server pointer and the wake
 * flag, which other threads reach through Wake.
 */
#include "TControllerServer.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <system_error>

namespace halden::sim {
namespace {

constexpr std::size_t kReadChunk = 16384;
// The longest sleep, so the loop looks at the engine's state at least this often.
constexpr auto kIdleWait = std::chrono::milliseconds(1000);
// Between attempts to listen again when the port is taken meanwhile.
constexpr auto kListenRetry = std::chrono::milliseconds(100);

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

TControllerServer::TControllerServer(TControllerEngine& engine, const std::string& listenAddr,
                                     std::uint16_t port)
    : engine_(engine),
      listenAddr_(listenAddr),
      server_(std::make_unique<TZqTcpServer>(listenAddr, port)),
      port_(server_->Port()) {
  engine_.SetWake([this] { Wake(); });
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

TControllerServer::~TControllerServer() {
  engine_.SetWake({});
  thread_.request_stop();
  Wake();
  if (thread_.joinable()) thread_.join();
}

// The thread may be waiting on the sockets or, during an outage, on the condition variable while
// server_ is null, so both are signalled. woken_ stays set until WaitUntil clears it, so an early
// wake is not lost.
void TControllerServer::Wake() {
  std::lock_guard lock(wakeMutex_);
  woken_ = true;
  wakeCv_.notify_all();
  if (server_) server_->Wake();
}

void TControllerServer::Execute(std::stop_token stop) {
  std::vector<TServed> served;  // in order of acceptance
  std::vector<TZqClientRef> listed, waitedOn;
  std::uint64_t listVersion = 0;
  while (!stop.stop_requested()) {
    if (engine_.Off()) {
      SitOutOutage(stop, served);
      listVersion = 0;  // a new server's list
      continue;
    }
    if (engine_.Hung()) {  // nothing read, written or accepted until released
      if (server_->WaitForClients({}, kIdleWait) < 0) break;
      continue;
    }
    if (server_->ClientsIfChanged(listed, listVersion)) AcceptListed(listed, served);
    for (auto& s : served)
      if (engine_.ReadsFrom(s.id)) Read(s);
    if (engine_.TakeCloseAll())
      for (auto& s : served) s.dead = true;
    // Removed before the writing, so that a connection just found dead gets no more replies.
    RemoveDead(served);
    for (auto& s : served) Write(s);
    RemoveDead(served);

    // Sleep until the next reply, frame or report is due, or a client stirs.
    const auto now = TSimClock::now();
    const auto next = std::min(engine_.NextDue(), now + kIdleWait);
    // The cast drops fractions of a microsecond, and the added one keeps the wait from ending just
    // before the due time: 2000.5 becomes 2001. A time already past counts as 0.
    const auto wait = std::max(std::chrono::duration_cast<std::chrono::microseconds>(next - now),
                               std::chrono::microseconds(0)) +
                      std::chrono::microseconds(1);
    waitedOn.clear();
    for (const auto& s : served)
      if (engine_.ReadsFrom(s.id)) waitedOn.push_back(s.client);
    if (server_->WaitForClients(waitedOn, wait) < 0) break;
  }
}

void TControllerServer::SitOutOutage(std::stop_token stop, std::vector<TServed>& served) {
  // The connections it closed as it went off are closed first.
  std::vector<std::vector<std::uint8_t>> dropped;
  // TakeDue stands first in the condition so that it runs for dead connections too.
  for (auto& s : served) s.dead = engine_.TakeDue(s.id, dropped) || s.dead;
  RemoveDead(served);
  StopListening(served);
  // Ends only with a new server or a stop request. After a stop server_ may still be null, but
  // Execute then leaves its loop without using it.
  while (!stop.stop_requested()) {
    WaitUntil(stop, std::min(engine_.NextDue(), TSimClock::now() + kIdleWait));
    if (engine_.Off()) continue;
    if (ListenAgain()) break;
    WaitUntil(stop, TSimClock::now() + kListenRetry);
  }
  // What the clients sent while it was off never reached it.
  for (auto& s : served) {
    while (s.client->ReceiveSome(kReadChunk) == TReadResult::Data) s.client->TakeAll();
    s.client->TakeAll();
  }
}

void TControllerServer::WaitUntil(std::stop_token stop, TSimClock::time_point until) {
  std::unique_lock lock(wakeMutex_);
  wakeCv_.wait_until(lock, until, [&] { return woken_ || stop.stop_requested(); });
  woken_ = false;
}

// The connections that stay open are kept; the listener goes with its server.
void TControllerServer::StopListening(std::vector<TServed>& served) {
  for (const auto& s : served) server_->Remove(s.client.get());
  std::unique_ptr<TZqTcpServer> gone;
  {
    std::lock_guard lock(wakeMutex_);
    // Taken out under the lock, so Wake sees either a live server or null. The server is destroyed
    // after unlocking, so Wake need not wait for that.
    gone = std::move(server_);
  }
  gone.reset();
  listening_ = false;
}

bool TControllerServer::ListenAgain() {
  try {
    // Uses the port the first server really got, so clients find the controller where it was even
    // when port 0 was asked for.
    auto server = std::make_unique<TZqTcpServer>(listenAddr_, port_);
    std::lock_guard lock(wakeMutex_);
    server_ = std::move(server);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "halden-sim: cannot listen on port %u again: %s\n", static_cast<unsigned>(port_), e.what());
    return false;
  }
  listening_ = true;
  return true;
}

void TControllerServer::AcceptListed(const std::vector<TZqClientRef>& listed, std::vector<TServed>& served) {
  for (const auto& client : listed) {
    const bool known = std::any_of(served.begin(), served.end(),
                                   [&](const TServed& s) { return s.client == client; });
    if (known) continue;
    TControllerEngine::TConnId id = 0;
    if (engine_.Accept(id)) {
      served.push_back({client, id});
    } else {
      client->Disconnect();
      server_->Remove(client.get());
    }
  }
}

// Everything that has arrived, in reads of a chunk, until the client has
// nothing more.
void TControllerServer::Read(TServed& s) {
  for (;;) {
    const std::size_t before = s.client->BufferedSize();
    const auto result = s.client->ReceiveSome(kReadChunk);
    const std::size_t got = s.client->BufferedSize() - before;
    // Handed over before the result is looked at, so that requests which arrived just ahead of a
    // close still reach the engine.
    if (got > 0) engine_.Receive(s.id, Bytes(s.client->TakeAll()));
    if (result == TReadResult::WouldBlock) return;
    if (result != TReadResult::Data) {
      s.dead = true;
      return;
    }
    if (got < kReadChunk) return;
  }
}

void TControllerServer::Write(TServed& s) {
  std::vector<std::vector<std::uint8_t>> due;
  const bool closeWhenSent = engine_.TakeDue(s.id, due);
  bool sending = s.client->Flush();
  for (const auto& piece : due)
    sending = sending && s.client->QueueSend({reinterpret_cast<const char*>(piece.data()), piece.size()});
  if (!sending) {
    s.dead = true;
    return;
  }
  if (s.client->Unsent() > engine_.MaxUnreadBytes()) {
    s.dead = true;
    s.slowReader = true;
    return;
  }
  // While bytes are unsent the connection stays; TakeDue keeps returning true on later passes as
  // long as nothing new is queued, so the close follows once all is out.
  if (closeWhenSent && s.client->Unsent() == 0) s.dead = true;
}

void TControllerServer::RemoveDead(std::vector<TServed>& served) {
  for (auto& s : served) {
    if (!s.dead) continue;
    engine_.Closed(s.id, s.slowReader);
    s.client->Disconnect();
    server_->Remove(s.client.get());
  }
  std::erase_if(served, [](const TServed& s) { return s.dead; });
}

}  // namespace halden::sim
