// TZqTcpServer: a listening TCP server whose own accept thread keeps the
// connections it has accepted in a list, in acceptance order; a connection
// beyond maxClients is accepted and closed at once. A consumer serves the
// listed connections on its own thread: it takes the list when it changed
// (ClientsIfChanged) and waits on the connections itself (the vision server,
// in a net::TPoller it keeps), or has WaitForClients wait on the ones it
// names (the simulator). Connections are shared objects: the list and the
// consumer each hold a reference, so removing a connection from the list
// never invalidates one that is still in use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "TReadResult.h"

namespace halden {

namespace net {
class TTcpSocket;
class TTcpListener;
class TWakeEvent;
class TPoller;
}  // namespace net

// One accepted connection. Socket traffic and the receive buffer belong to
// the consumer's thread; Connected() and Disconnect() may be called anywhere.
class TZqClientSocket {
 public:
  explicit TZqClientSocket(std::unique_ptr<net::TTcpSocket> socket);
  ~TZqClientSocket();
  TZqClientSocket(const TZqClientSocket&) = delete;
  TZqClientSocket& operator=(const TZqClientSocket&) = delete;

  bool Connected() const { return connected_.load(); }
  // Shuts the connection down in both directions; the descriptor is closed
  // when the last reference goes.
  void Disconnect();
  // For the core's wait on several connections (net::TPoller).
  const net::TTcpSocket& Socket() const { return *socket_; }
  std::uint16_t PeerPort() const;
  std::uint32_t PeerAddress() const;  // IPv4, host byte order

  // True when data, end of stream or an error is waiting (a negative limit
  // waits without end).
  bool WaitReadable(int timeoutMs);
  // One non-blocking read of at most maxBytes, appended to the receive
  // buffer (Data: at least one byte came).
  TReadResult ReceiveSome(std::size_t maxBytes);
  // Removes and returns the text before the first terminator (the terminator
  // is dropped), or nothing when no whole terminator is buffered yet. Only
  // bytes that came since the last look are searched (with a terminator's
  // length of the old ones before them), so a long unterminated request
  // costs what arrives, not its whole length at every read. Every call must
  // pass the same terminator.
  std::optional<std::string> TakeUntil(std::string_view terminator);
  // Removes and returns everything buffered.
  std::string TakeAll();
  std::size_t BufferedSize() const { return buffer_.size(); }
  // The length the text before the first terminator has at least: all that
  // is buffered, less a tail that could be the start of a terminator.
  std::size_t LeastLengthBefore(std::string_view terminator) const;
  // Bytes looked at in search of a terminator so far.
  std::uint64_t ScannedBytes() const { return scanned_; }

  // Sends all of data, waiting at most timeout for the peer to take it.
  bool SendAll(std::string_view data, std::chrono::milliseconds timeout);
  // Never waits: queues data behind what is still unsent and sends as much
  // as the socket takes now. False when the connection failed.
  bool QueueSend(std::string_view data);
  // Queues data behind what is still unsent without sending; Flush sends it.
  // Many small replies then leave in one send instead of one each.
  void Queue(std::string_view data);
  // Sends more of the queued data, as much as the socket takes now; false
  // when the connection failed.
  bool Flush();
  std::size_t Unsent() const { return outBuffer_.size() - outSent_; }

 private:
  std::unique_ptr<net::TTcpSocket> socket_;
  std::atomic<bool> connected_{true};
  std::string buffer_;
  std::size_t searched_ = 0;  // the first searched_ bytes hold no whole terminator
  std::uint64_t scanned_ = 0;
  std::string outBuffer_;  // queued replies; the first outSent_ bytes are gone
  std::size_t outSent_ = 0;
};

using TZqClientRef = std::shared_ptr<TZqClientSocket>;

class TZqTcpServer {
 public:
  // How long an accepted connection may stay silent to keep-alive probes (a
  // peer that lost power) before the system ends it.
  static constexpr std::chrono::seconds kClientSilenceLimit{60};
  // What the system may hold of a connection's unsent replies: replies are
  // small, and a peer that does not read must not tie up megabytes.
  static constexpr std::size_t kClientSendBuffer = 64 * 1024;

  // Binds to listenAddr:port (port 0 picks an ephemeral port), listens, and
  // starts accepting. onAccepted runs on the accept thread after each new
  // connection has been listed. A connection beyond maxClients listed ones
  // is accepted and closed at once, so that it neither waits in the backlog
  // nor holds a descriptor. Throws std::system_error when the address cannot
  // be bound.
  TZqTcpServer(const std::string& listenAddr, std::uint16_t port, std::function<void()> onAccepted = {},
               std::size_t maxClients = SIZE_MAX);
  // Stops accepting, disconnects every listed connection and empties the list.
  ~TZqTcpServer();
  TZqTcpServer(const TZqTcpServer&) = delete;
  TZqTcpServer& operator=(const TZqTcpServer&) = delete;

  std::uint16_t Port() const;
  std::size_t MaxClients() const { return FMaxClients; }

  std::size_t Count() const;
  TZqClientRef Client(std::size_t index) const;  // null outside the list
  std::vector<TZqClientRef> Clients() const;     // a copy, in acceptance order
  // Replaces clients with a copy of the list when the list changed since
  // version was taken (and updates version); false when it did not change.
  bool ClientsIfChanged(std::vector<TZqClientRef>& clients, std::uint64_t& version) const;
  // Removes the connection by identity without disconnecting it; false when
  // it was not listed.
  bool Remove(const TZqClientSocket* client);

  // For a consumer thread that serves the connections itself: waits until
  // one of clients has input (data, end of stream or an error) or, while it
  // has unsent data, can take more; until a connection has been listed or
  // Wake() was called; or until the time passes (negative: no limit). The
  // count of ready clients (the wake-up counts as one), 0 on time-out, -1 on
  // an error. The server keeps the waited-on connections (and a reference to
  // each) in a poller until a later call no longer names them, so one
  // consumer thread at a time may call it.
  int WaitForClients(const std::vector<TZqClientRef>& clients, std::chrono::microseconds timeout);
  // Ends a WaitForClients at once (or the next one); safe from any thread.
  void Wake();

 private:
  struct TWatched {
    TZqClientRef client;
    bool writable = false;
  };

  void AcceptLoop(std::stop_token stop);
  void AcceptPending();
  // Makes the client poller watch exactly the connected ones of clients;
  // false when the system refused a change.
  bool WatchOnly(const std::vector<TZqClientRef>& clients);

  std::unique_ptr<net::TTcpListener> FListener;
  std::function<void()> FOnAccepted;
  const std::size_t FMaxClients;
  std::unique_ptr<net::TWakeEvent> FStopEvent;
  std::unique_ptr<net::TWakeEvent> FWakeEvent;  // a new connection or Wake(): for WaitForClients
  std::unique_ptr<net::TPoller> FAcceptPoller;  // the listener and the stop event
  std::unique_ptr<net::TPoller> FClientPoller;  // the wake event and the watched connections
  std::unordered_map<const TZqClientSocket*, TWatched> FWatched;  // the consumer thread's
  mutable std::mutex FListMutex;
  std::vector<TZqClientRef> ClientSocketList;
  std::uint64_t FListVersion = 1;  // changes with every append and removal
  std::jthread FAcceptThread;      // last: started when everything above exists
};

}  // namespace halden
