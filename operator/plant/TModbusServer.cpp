/*
 * Accepts Modbus TCP connections, gathers their bytes into frames and answers each frame from the
 * plant source. The constructor starts a thread in Run(), whose poll loop owns the sockets; other
 * threads see its progress through atomic counters and the port. Received bytes go into the
 * client's framer, whole frames go to Decide(), and its verdict selects a libmodbus reply, an
 * exception, a move or a close. The destructor sets the stop flag, wakes the poll through a pipe
 * and joins.
 */
#include "TModbusServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "THaldLog.h"
#include "TModbusRequest.h"

namespace halden::plant {

namespace {

// Nothing here closes fd on destruction, so the vector may move clients about freely; drop() and
// the end of Run() do the closing.
struct TClient {
  int fd = -1;
  std::uint32_t address = 0;
  TModbusFramer framer;
  // A client that never sent a whole request gives way first at the cap,
  // so connections held open cannot push out a PLC that polls.
  bool served = false;
  // Set at accept and renewed by whole frames only, so a trickle of bytes does not make a
  // connection look active.
  std::chrono::steady_clock::time_point lastActive;
};

struct TModbusDeleter {
  void operator()(modbus_t* ctx) const { modbus_free(ctx); }
  void operator()(modbus_mapping_t* map) const { modbus_mapping_free(map); }
};

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Asks the kernel for the real port, which differs from the configured one when that is 0. The
// answer comes in network byte order.
std::uint16_t BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::string Where(const TModbusConfig& config) {
  return config.listenAddr + ":" + std::to_string(config.port);
}

}  // namespace

TModbusServer::TModbusServer(TPlantSource& source, TModbusConfig config)
    : source_(source), config_(std::move(config)) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("Modbus server: no wake pipe");
  wakeRead_ = pipeEnds[0];
  wakeWrite_ = pipeEnds[1];
  thread_ = std::thread([this] { Run(); });
}

TModbusServer::~TModbusServer() {
  stop_.store(true);
  const char byte = 1;
  // Nobody reads this byte, so even a poll that starts after the write returns at once. The flag
  // is set first so that the woken thread sees it.
  [[maybe_unused]] const auto written = write(wakeWrite_, &byte, 1);
  thread_.join();
  // Only after the join, since the thread polls the read end until it leaves its loop.
  close(wakeRead_);
  close(wakeWrite_);
}

bool TModbusServer::WaitListening(std::chrono::milliseconds limit) const {
  std::unique_lock lock(listenMutex_);
  // The port itself is the condition. If libmodbus cannot be set up it stays 0, and this returns
  // false once the limit has passed.
  return listening_.wait_for(lock, limit, [this] { return port_.load() != 0; });
}

void TModbusServer::Run() {
  // The context only answers: the sockets are this thread's own.
  std::unique_ptr<modbus_t, TModbusDeleter> ctx(modbus_new_tcp(config_.listenAddr.c_str(), config_.port));
  // No coils and no discrete inputs, holding registers 100-101 and input registers 0-9.
  // modbus_reply answers a read outside these ranges with an exception.
  std::unique_ptr<modbus_mapping_t, TModbusDeleter> map(
      modbus_mapping_new_start_address(0, 0, 0, 0, kMoveTargetAddress, 2, 0, kInputRegisterCount));
  if (!ctx || !map) {
    Log(TLogLevel::Error, "Modbus TCP: cannot set up libmodbus: " + std::string(modbus_strerror(errno)));
    return;
  }
  int listenFd = -1;
  std::string lastBindError;
  std::vector<TClient> clients;
  // Closes a connection; `byServer` counts it as dropped. Nothing is logged
  // per client: 500 held connections would bury the journal.
  auto drop = [&](std::size_t index, bool byServer) {
    if (byServer) dropped_.fetch_add(1);  // counted before the peer can see the close
    close(clients[index].fd);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(index));
  };

  while (!stop_.load()) {
    if (listenFd < 0) {
      listenFd = modbus_tcp_listen(ctx.get(), 64);
      if (listenFd >= 0 && SetNonBlocking(listenFd)) {
        {
          // Stored under the mutex so that WaitListening() cannot miss the notification between
          // testing the port and going to sleep.
          std::lock_guard lock(listenMutex_);
          port_.store(BoundPort(listenFd));
        }
        listening_.notify_all();
        Log(TLogLevel::Notice, "Modbus TCP: listening on " + config_.listenAddr + ":" + std::to_string(Port()) +
                                   (config_.writes ? " (move writes allowed)" : " (read only)"));
        lastBindError.clear();
      } else {
        // Read before close(), which may overwrite errno.
        const std::string error = modbus_strerror(errno);
        if (listenFd >= 0) close(listenFd);
        listenFd = -1;
        if (error != lastBindError)
          Log(TLogLevel::Error, "Modbus TCP: cannot listen on " + Where(config_) + ": " + error +
                                    "; trying again every " + std::to_string(config_.bindRetry.count() / 1000) + " s");
        lastBindError = error;
      }
    }

    std::vector<pollfd> fds;
    fds.push_back({wakeRead_, POLLIN, 0});
    if (listenFd >= 0) fds.push_back({listenFd, POLLIN, 0});
    // Clients come after the wake pipe and the listener, so clients[3] sits at fds[5]. New clients
    // are accepted only after the client pass, which keeps that mapping valid.
    const std::size_t firstClient = fds.size();
    for (const TClient& client : clients) fds.push_back({client.fd, POLLIN, 0});
    // Without a listener the poll gives up after the retry period and the loop tries to bind
    // again; with one it sleeps until something happens.
    const int timeout = listenFd < 0 ? static_cast<int>(config_.bindRetry.count()) : -1;
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (stop_.load()) break;

    // Clients first, from the last so that dropping one keeps the others' places.
    for (std::size_t i = clients.size(); i-- > 0;) {
      const short events = fds[firstClient + i].revents;
      if (events == 0) continue;
      TClient& client = clients[i];
      const auto space = client.framer.FreeSpace();
      const ssize_t got = space.empty() ? 0 : recv(client.fd, space.data(), space.size(), 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // A peer that closed its end gives 0 and is not counted as dropped; a socket error is.
        drop(i, got != 0);
        continue;
      }
      if (got < 0) continue;
      client.framer.Filled(static_cast<std::size_t>(got));
      bool dropped = false;
      // One recv may bring several requests; they are answered in the order they came.
      while (auto frame = client.framer.Next()) {
        requests_.fetch_add(1);
        client.served = true;
        client.lastActive = std::chrono::steady_clock::now();
        const TModbusDecision decision = Decide(*frame, config_.writes);
        // One context serves all clients, so it must point at this client's socket before a reply
        // is sent.
        modbus_set_socket(ctx.get(), client.fd);
        int sent = 0;
        switch (decision.action) {
          case TModbusAction::Library: {
            // One reading fills all the registers before the reply, so both halves of a 32-bit
            // value belong together.
            const auto regs = InputRegisters(source_.Read());
            std::copy(regs.begin(), regs.end(), map->tab_input_registers);
            sent = modbus_reply(ctx.get(), frame->data(), static_cast<int>(frame->size()), map.get());
            break;
          }
          case TModbusAction::Exception:
            sent = modbus_reply_exception(ctx.get(), frame->data(), decision.exception);
            break;
          case TModbusAction::Close:
            sent = -1;
            break;
          case TModbusAction::Move: {
            // Micrometres to millimetres: 12500 becomes 12.5.
            const TMoveAnswer answer = source_.Move(decision.targetUm / 1000.0);
            const std::uint8_t code = ExceptionForMove(answer.result);
            Log(TLogLevel::Info, "Modbus TCP: move to " + std::to_string(decision.targetUm) + " um: " +
                                     (code == 0 ? std::string("sent") : answer.reason));
            // modbus_reply also stores the written registers in the map, so a later read of
            // 100-101 gives the last target sent; a failed move leaves them as they were.
            sent = code == 0 ? modbus_reply(ctx.get(), frame->data(), static_cast<int>(frame->size()), map.get())
                             : modbus_reply_exception(ctx.get(), frame->data(), code);
            break;
          }
        }
        if (sent < 0) {
          // A reply that does not fit the socket at once: the client does not read.
          drop(i, true);
          dropped = true;
          break;
        }
      }
      // After a drop `client` refers to an erased element, so `dropped` must be tested first.
      if (!dropped && !client.framer.Broken().empty()) drop(i, true);
    }

    if (listenFd >= 0 && (fds[1].revents & POLLIN)) {
      for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // The listener does not block, so the loop takes the waiting connections until accept4 has
        // none left.
        if (fd < 0) break;
        const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
        if (!config_.allow.Allows(address)) {
          close(fd);
          dropped_.fetch_add(1);
          continue;
        }
        if (clients.size() >= config_.maxClients) {
          const auto idlest = std::min_element(clients.begin(), clients.end(), [](const TClient& a, const TClient& b) {
            // False sorts before true: a client never served that connected 1 s ago goes before a
            // served one idle for 60 s.
            return std::tie(a.served, a.lastActive) < std::tie(b.served, b.lastActive);
          });
          drop(static_cast<std::size_t>(idlest - clients.begin()), true);
        }
        TClient client;
        client.fd = fd;
        client.address = address;
        client.lastActive = std::chrono::steady_clock::now();
        clients.push_back(std::move(client));
      }
    }
    clients_.store(clients.size());
  }
  // Connections closed at shutdown are not counted in Dropped().
  for (const TClient& client : clients) close(client.fd);
  clients_.store(0);
  if (listenFd >= 0) close(listenFd);
  port_.store(0);
}

}  // namespace halden::plant
