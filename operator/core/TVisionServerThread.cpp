/*
 * Answers the JSON requests of vision clients on one thread that owns every conversation.
 * TZqTcpServer accepts connections on a thread of its own and signals wake_; Execute then takes
 * the new clients into served_, polls their sockets and hands each event to Serve. Serve reads a
 * chunk, has AnswerBuffered cut it into requests and queues what Answer returns; false from it
 * means the client must be dropped. While the thread runs, served_ is used by it alone and without
 * a lock, and serverMutex_ guards the server pointer and the bind error, which other threads may
 * ask for.
 */
#include "TVisionServerThread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "sockets.h"
#include "system.h"

namespace halden {
namespace {

using json = nlohmann::json;

// One read per client and pass: small enough that a client sending without
// pause takes a fair share of a pass, not the whole of it.
constexpr std::size_t ReceiveChunk = 4 * 1024;

// Takes JSON integers only: 1.0 or "1" gives nothing. The unsigned test comes first because
// is_number_integer() is true for unsigned values too, and one above the int64 maximum would turn
// negative.
std::optional<std::int64_t> IntegerMember(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::string Serialize(const json& reply) {
  // ensure_ascii writes \u escapes; replace never throws on bad UTF-8.
  return reply.dump(-1, ' ', true, json::error_handler_t::replace) + std::string(VisionReplyTerminator);
}

// The height comes from whole micrometres: three decimals keep all of it and
// keep binary noise (12.345000000000001) off the wire.
double MicrometreRounded(double mm) { return std::round(mm * 1000.0) / 1000.0; }

}  // namespace

struct TVisionServerThread::TServed {
  TZqClientRef client;
  bool closing = false;  // reads no more; dropped once its replies are out
  bool watchingWrite = false;
};

namespace {

// The subtraction is guarded because it is unsigned: with a limit below the reserve it would wrap
// to a huge number. Room 0 makes the server refuse every connection.
std::size_t ClientsWithinDescriptorLimit(std::size_t wanted) {
  const std::size_t limit = platform::DescriptorLimit();
  const std::size_t room = limit > VisionDescriptorReserve ? limit - VisionDescriptorReserve : 0;
  if (wanted > room) {
    std::fprintf(
        stderr, "vision server: serving at most %zu clients, not %zu: the process may open %zu descriptors\n",
        room, wanted, limit);
  }
  return std::min(wanted, room);
}

constexpr std::uint64_t WakeKey = 0;

// An address is unique as a key only while its object lives. TServed holds a reference, so no new
// client can get the key of one still in served_. It is never null, so it cannot equal WakeKey.
std::uint64_t KeyOf(const TZqClientSocket* client) { return reinterpret_cast<std::uintptr_t>(client); }

}  // namespace

// wake_ is in the poller before the first bind, since the accept thread may signal it at once. A
// failed bind is only reported here; Execute tries again. The floor of 1 ms for bindRetry_ keeps
// those attempts from becoming a busy loop.
TVisionServerThread::TVisionServerThread(TVisionBackend backend, TVisionServerOptions options)
    : backend_(std::move(backend)),
      checkNum_(options.checkNum),
      listenAddr_(options.listenAddr),
      requestedPort_(options.port),
      maxClients_(ClientsWithinDescriptorLimit(options.maxClients)),
      bindRetry_(std::max(options.bindRetry, std::chrono::milliseconds(1))),
      wake_(std::make_unique<net::TWakeEvent>()),
      poller_(std::make_unique<net::TPoller>()) {
  poller_->Add(*wake_, WakeKey);
  if (!TryListen()) {
    std::fprintf(stderr, "vision server: cannot listen on %s: %s; trying again every %lld ms\n",
                 ListenAddress().c_str(), ListenError().c_str(), static_cast<long long>(bindRetry_.count()));
  }
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

// The signal ends a poll in progress, which could otherwise last up to a second. The join must
// come before served_ is cleared, because the thread uses it without a lock.
TVisionServerThread::~TVisionServerThread() {
  thread_.request_stop();
  wake_->Signal();
  if (thread_.joinable()) thread_.join();
  served_.clear();
  std::lock_guard lock(serverMutex_);
  FTcpServer.reset();
}

bool TVisionServerThread::TryListen() {
  try {
    auto server = std::make_unique<TZqTcpServer>(
        listenAddr_, requestedPort_, [this] { wake_->Signal(); }, maxClients_);
    std::lock_guard lock(serverMutex_);
    FTcpServer = std::move(server);
    listenError_.clear();
    return true;
  } catch (const std::system_error& e) {
    std::lock_guard lock(serverMutex_);
    listenError_ = e.what();
    return false;
  }
}

bool TVisionServerThread::Listening() const {
  std::lock_guard lock(serverMutex_);
  return FTcpServer != nullptr;
}

std::string TVisionServerThread::ListenError() const {
  std::lock_guard lock(serverMutex_);
  return listenError_;
}

std::uint16_t TVisionServerThread::Port() const {
  std::lock_guard lock(serverMutex_);
  return FTcpServer ? FTcpServer->Port() : 0;
}

std::size_t TVisionServerThread::ClientCount() const {
  std::lock_guard lock(serverMutex_);
  return FTcpServer ? FTcpServer->Count() : 0;
}

std::string TVisionServerThread::ListenAddress() const {
  const std::uint16_t port = Port();
  return listenAddr_ + ":" + std::to_string(port != 0 ? port : requestedPort_);
}

// Edits the request in place, so members it does not know go back unchanged. With checkNum_ 7 and
// a height of 12.3456, {"CheckoutNum":7,"CMDID":2} comes back with CMDID 2 and Zpos 12.346. An
// empty result means silence; the connection stays open.
std::optional<std::string> TVisionServerThread::Answer(std::string_view requestText) const {
  const auto utf8 = platform::LocaleTextToUtf8(requestText);
  if (!utf8) return std::nullopt;
  json request = json::parse(*utf8, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return std::nullopt;

  // Tested before CheckoutNum and CMDID, so a lost controller is reported whatever these hold.
  if (!backend_.checkConnection()) {
    request["Zpos"] = 0;
    request["CMDID"] = vision::ResultNotConnected;
    return Serialize(request);
  }
  // An empty optional equals no number, so a missing or non-integer CheckoutNum is refused as
  // well.
  if (IntegerMember(request, "CheckoutNum") != checkNum_) return std::nullopt;
  const auto command = IntegerMember(request, "CMDID");
  if (command == vision::CmdMoveTo) {
    const auto zpos = request.find("Zpos");
    if (zpos == request.end() || !zpos->is_number()) return std::nullopt;
    // A target the controller's field cannot carry is not sent, so not acknowledged.
    if (!backend_.moveTo(zpos->get<double>())) return std::nullopt;
    request["CMDID"] = vision::ResultMoved;
    return Serialize(request);
  }
  if (command == vision::CmdGetHeight) {
    request["Zpos"] = MicrometreRounded(backend_.getCurZ());
    request["CMDID"] = vision::ResultHeight;
    return Serialize(request);
  }
  return std::nullopt;
}

// Reads FTcpServer without the lock: while this thread runs, only its own TryListen changes the
// pointer.
void TVisionServerThread::Execute(std::stop_token stop) {
  platform::NameThisThread("VisionServer");
  std::vector<TZqClientRef> listed;
  std::uint64_t listVersion = 0;
  std::vector<net::TPoller::TEvent> events;
  auto nextBind = std::chrono::steady_clock::now() + bindRetry_;
  while (!stop.stop_requested()) {
    auto limit = std::chrono::milliseconds(1000);  // only bounds a missed wake-up
    if (!FTcpServer) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextBind) {
        if (TryListen()) {
          std::fprintf(stderr, "vision server: listening on %s\n", ListenAddress().c_str());
        } else {
          nextBind = now + bindRetry_;
        }
      }
      // Rounded up: with 0.4 ms left, rounding down would give a limit of 0 and spin until the
      // time came.
      if (!FTcpServer) limit = std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(nextBind - now));
    }
    if (FTcpServer) TakeNewClients(listed, listVersion);
    if (poller_->Wait(events, limit) < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    for (const auto& event : events) {
      if (event.key == WakeKey) {
        wake_->Drain();
        continue;
      }
      const auto it = served_.find(event.key);
      if (it == served_.end()) continue;
      if (!Serve(*it->second, event.readable, event.writable)) Drop(event.key);
    }
  }
}

void TVisionServerThread::TakeNewClients(std::vector<TZqClientRef>& listed, std::uint64_t& version) {
  if (!FTcpServer->ClientsIfChanged(listed, version)) return;
  for (const auto& client : listed) {
    const std::uint64_t key = KeyOf(client.get());
    if (served_.contains(key)) continue;
    auto served = std::make_unique<TServed>();
    served->client = client;
    // Entered before the poller is told, because Drop does nothing for a key that served_ lacks.
    // Drop alters the server's list, not the copy walked here.
    served_.emplace(key, std::move(served));
    if (!poller_->Add(client->Socket(), key, true, false)) Drop(key);
  }
}

bool TVisionServerThread::Serve(TServed& served, bool readable, bool writable) {
  TZqClientSocket& client = *served.client;
  if (!client.Connected()) return false;
  if (writable && !client.Flush()) return false;
  if (readable && !served.closing) {
    const auto result = client.ReceiveSome(ReceiveChunk);
    if (result == TReadResult::Error) return false;
    if (!AnswerBuffered(served)) return false;
    // AnswerBuffered may just have set closing on an empty request; whatever follows that is
    // discarded, not answered.
    if (result == TReadResult::EndOfStream && !served.closing) {
      // What was gathered before the end is a request; nothing more comes.
      const std::string rest = client.TakeAll();
      if (rest.size() > VisionMaxRequestBytes) return false;
      if (!rest.empty()) {
        if (const auto reply = Answer(rest); reply && !client.QueueSend(*reply)) return false;
      }
      served.closing = true;
    }
  }
  if (client.Unsent() > VisionMaxUnsentBytes) return false;
  if (served.closing && client.Unsent() == 0) return false;
  const bool wantWrite = client.Unsent() > 0;
  // closing is tested too because watchingWrite says nothing of reading: if writing was already
  // watched, the poller would go on watching for input that is no longer read.
  if (wantWrite != served.watchingWrite || served.closing) {
    if (!poller_->Watch(client.Socket(), KeyOf(&client), !served.closing, wantWrite)) return false;
    served.watchingWrite = wantWrite;
  }
  return true;
}

// From {A}#Height{B}#Hei it answers {A} and leaves {B}#Hei, whose length counts as 3 because #Hei
// may be the start of a terminator.
bool TVisionServerThread::AnswerBuffered(TServed& served) {
  TZqClientSocket& client = *served.client;
  while (auto request = client.TakeUntil(VisionRequestTerminator)) {
    if (request->size() > VisionMaxRequestBytes) return false;
    if (request->empty()) {
      // An empty request ends the conversation once earlier replies are out.
      client.TakeAll();
      served.closing = true;
      return true;
    }
    if (const auto reply = Answer(*request)) {
      if (!client.QueueSend(*reply)) return false;
      if (client.Unsent() > VisionMaxUnsentBytes) return false;
    }
  }
  // The request still being gathered is refused as soon as it is too long,
  // however the bytes arrived.
  return client.LeastLengthBefore(VisionRequestTerminator) <= VisionMaxRequestBytes;
}

void TVisionServerThread::Drop(std::uint64_t key) {
  const auto it = served_.find(key);
  if (it == served_.end()) return;
  // This copy keeps the socket alive through the calls below. Taking the client off the server's
  // list at the end frees a place under maxClients_.
  const TZqClientRef client = it->second->client;
  served_.erase(it);
  poller_->Remove(client->Socket());
  client->Disconnect();
  if (FTcpServer) FTcpServer->Remove(client.get());
}

}  // namespace halden
