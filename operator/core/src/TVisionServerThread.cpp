#include "TVisionServerThread.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "THaldLog.h"
#include "haldCmdDef.h"
#include "sockets.h"
#include "system.h"

namespace halden {
namespace {

using json = nlohmann::json;

// One read per client and pass: small enough that a client sending without
// pause takes a fair share of a pass, not the whole of it.
constexpr std::size_t kReceiveChunk = 4 * 1024;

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

// Parses one request; nothing when it is not JSON or any object in it names
// a member twice (which of two values counts would be a guess).
std::optional<json> ParseWithoutDuplicates(const std::string& text) {
  std::vector<std::vector<std::string>> open;  // the member names of each object being read
  bool duplicate = false;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key: {
        if (open.empty()) break;
        auto& names = open.back();
        const auto& name = parsed.get_ref<const std::string&>();
        if (std::find(names.begin(), names.end(), name) != names.end()) duplicate = true;
        names.push_back(name);
        break;
      }
      default:
        break;
    }
    return true;
  };
  json request = json::parse(text, watch, /*allow_exceptions=*/false);
  if (duplicate || request.is_discarded()) return std::nullopt;
  return request;
}

std::string Serialize(const json& reply) {
  // ensure_ascii writes \u escapes; replace never throws on bad UTF-8.
  return reply.dump(-1, ' ', true, json::error_handler_t::replace) + std::string(kVisionReplyTerminator);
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

std::size_t ClientsWithinDescriptorLimit(std::size_t wanted) {
  const std::size_t limit = platform::DescriptorLimit();
  const std::size_t room = limit > kVisionDescriptorReserve ? limit - kVisionDescriptorReserve : 0;
  if (wanted > room) {
    Log(TLogLevel::Warning, "vision server: serving at most " + std::to_string(room) + " clients, not " +
                                std::to_string(wanted) + ": the process may open " + std::to_string(limit) +
                                " descriptors");
  }
  return std::min(wanted, room);
}

constexpr std::uint64_t kWakeKey = 0;

std::uint64_t KeyOf(const TZqClientSocket* client) { return reinterpret_cast<std::uintptr_t>(client); }

}  // namespace

TVisionServerThread::TVisionServerThread(TVisionBackend backend, TVisionServerOptions options)
    : FBackend(std::move(backend)),
      FCheckNum(options.checkNum),
      FMoveLimits(options.moveLimits),
      FAllowed(std::move(options.allowed)),
      FListenAddr(options.listenAddr),
      FRequestedPort(options.port),
      FMaxClients(ClientsWithinDescriptorLimit(options.maxClients)),
      FBindRetry(std::max(options.bindRetry, std::chrono::milliseconds(1))),
      FWake(std::make_unique<net::TWakeEvent>()),
      FPoller(std::make_unique<net::TPoller>()) {
  FPoller->Add(*FWake, kWakeKey);
  if (!TryListen()) {
    Log(TLogLevel::Error, "vision server: cannot listen on " + ListenAddress() + ": " + ListenError() +
                              "; trying again every " +
                              std::to_string(static_cast<long long>(FBindRetry.count())) + " ms");
  }
  FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

TVisionServerThread::~TVisionServerThread() {
  FThread.request_stop();
  FWake->Signal();
  if (FThread.joinable()) FThread.join();
  FServed.clear();
  std::lock_guard lock(FServerMutex);
  FTcpServer.reset();
}

bool TVisionServerThread::TryListen() {
  try {
    auto server = std::make_unique<TZqTcpServer>(
        FListenAddr, FRequestedPort, [this] { FWake->Signal(); }, FMaxClients);
    std::lock_guard lock(FServerMutex);
    FTcpServer = std::move(server);
    FListenError.clear();
    return true;
  } catch (const std::system_error& e) {
    std::lock_guard lock(FServerMutex);
    FListenError = e.what();
    return false;
  }
}

bool TVisionServerThread::Listening() const {
  std::lock_guard lock(FServerMutex);
  return FTcpServer != nullptr;
}

std::string TVisionServerThread::ListenError() const {
  std::lock_guard lock(FServerMutex);
  return FListenError;
}

std::uint16_t TVisionServerThread::Port() const {
  std::lock_guard lock(FServerMutex);
  return FTcpServer ? FTcpServer->Port() : 0;
}

std::size_t TVisionServerThread::ClientCount() const {
  std::lock_guard lock(FServerMutex);
  return FTcpServer ? FTcpServer->Count() : 0;
}

std::string TVisionServerThread::ListenAddress() const {
  const std::uint16_t port = Port();
  return FListenAddr + ":" + std::to_string(port != 0 ? port : FRequestedPort);
}

std::optional<std::string> TVisionServerThread::Answer(std::string_view requestText) const {
  const auto utf8 = platform::LocaleTextToUtf8(requestText);
  if (!utf8) return std::nullopt;
  std::optional<json> parsed = ParseWithoutDuplicates(*utf8);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json& request = *parsed;

  if (!FBackend.checkConnection()) {
    request["Zpos"] = 0;
    request["CMDID"] = vision::kResultNotConnected;
    return Serialize(request);
  }
  if (IntegerMember(request, "CheckoutNum") != FCheckNum) return std::nullopt;
  const auto command = IntegerMember(request, "CMDID");
  if (command == vision::kCmdMoveTo) {
    const auto zpos = request.find("Zpos");
    if (zpos == request.end() || !zpos->is_number()) return std::nullopt;
    if (!FMoveLimits.Allows(zpos->get<double>())) {
      Log(TLogLevel::Warning, "vision server: refused a move to " + zpos->dump() + " mm, outside " +
                                  FMoveLimits.Describe());
      return std::nullopt;
    }
    // A target the controller's field cannot carry is not sent, so not acknowledged.
    if (!MakeMoveTo(zpos->get<double>())) return std::nullopt;
    // A move that did not reach a live command connection is answered as a
    // lost controller: the vision system must not wait for that motion.
    if (!FBackend.moveTo(zpos->get<double>())) {
      request["Zpos"] = 0;
      request["CMDID"] = vision::kResultNotConnected;
      return Serialize(request);
    }
    request["CMDID"] = vision::kResultMoved;
    return Serialize(request);
  }
  if (command == vision::kCmdGetHeight) {
    request["Zpos"] = MicrometreRounded(FBackend.getCurZ());
    request["CMDID"] = vision::kResultHeight;
    return Serialize(request);
  }
  return std::nullopt;
}

void TVisionServerThread::Execute(std::stop_token stop) {
  platform::NameThisThread("VisionServer");
  std::vector<TZqClientRef> listed;
  std::uint64_t listVersion = 0;
  std::vector<net::TPoller::TEvent> events;
  auto nextBind = std::chrono::steady_clock::now() + FBindRetry;
  while (!stop.stop_requested()) {
    auto limit = std::chrono::milliseconds(1000);  // only bounds a missed wake-up
    if (!FTcpServer) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextBind) {
        if (TryListen()) {
          Log(TLogLevel::Notice, "vision server: listening on " + ListenAddress());
        } else {
          nextBind = now + FBindRetry;
        }
      }
      if (!FTcpServer) limit = std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(nextBind - now));
    }
    if (FTcpServer) TakeNewClients(listed, listVersion);
    if (FPoller->Wait(events, limit) < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    for (const auto& event : events) {
      if (event.key == kWakeKey) {
        FWake->Drain();
        continue;
      }
      const auto it = FServed.find(event.key);
      if (it == FServed.end()) continue;
      if (!Serve(*it->second, event.readable, event.writable)) Drop(event.key);
    }
  }
}

void TVisionServerThread::TakeNewClients(std::vector<TZqClientRef>& listed, std::uint64_t& version) {
  if (!FTcpServer->ClientsIfChanged(listed, version)) return;
  for (const auto& client : listed) {
    const std::uint64_t key = KeyOf(client.get());
    if (FServed.contains(key)) continue;
    if (!FAllowed.Allows(client->PeerAddress())) {
      Turn(client);
      continue;
    }
    auto served = std::make_unique<TServed>();
    served->client = client;
    FServed.emplace(key, std::move(served));
    if (!FPoller->Add(client->Socket(), key, true, false)) Drop(key);
  }
}

bool TVisionServerThread::Serve(TServed& served, bool readable, bool writable) {
  TZqClientSocket& client = *served.client;
  if (!client.Connected()) return false;
  if (writable && !client.Flush()) return false;
  if (readable && !served.closing) {
    const auto result = client.ReceiveSome(kReceiveChunk);
    if (result == TReadResult::Error) return false;
    if (!AnswerBuffered(served)) return false;
    if (result == TReadResult::EndOfStream && !served.closing) {
      // What was gathered before the end is a request; nothing more comes.
      const std::string rest = client.TakeAll();
      if (rest.size() > kVisionMaxRequestBytes) return false;
      if (!rest.empty()) {
        if (const auto reply = Answer(rest); reply && !client.QueueSend(*reply)) return false;
      }
      served.closing = true;
    }
  }
  if (client.Unsent() > kVisionMaxUnsentBytes) return false;
  if (served.closing && client.Unsent() == 0) return false;
  const bool wantWrite = client.Unsent() > 0;
  if (wantWrite != served.watchingWrite || served.closing) {
    if (!FPoller->Watch(client.Socket(), KeyOf(&client), !served.closing, wantWrite)) return false;
    served.watchingWrite = wantWrite;
  }
  return true;
}

bool TVisionServerThread::AnswerBuffered(TServed& served) {
  TZqClientSocket& client = *served.client;
  // The replies to what one read brought leave together: a send costs far
  // more than a reply (tens of microseconds on Windows), and a client that
  // pipelines hundreds of requests must not hold the others up for a send
  // each. A batch still leaves once it is kVisionReplyBatchBytes long, so
  // the unsent bound judges what the client did not take, as before.
  std::size_t batched = 0;
  while (auto request = client.TakeUntil(kVisionRequestTerminator)) {
    // Replies to earlier requests go out before a client is dropped, as
    // they did one by one.
    if (request->size() > kVisionMaxRequestBytes) {
      client.Flush();
      return false;
    }
    if (request->empty()) {
      // An empty request ends the conversation once earlier replies are out.
      client.TakeAll();
      served.closing = true;
      return client.Flush();
    }
    if (const auto reply = Answer(*request)) {
      client.Queue(*reply);
      batched += reply->size();
      if (batched >= kVisionReplyBatchBytes) {
        if (!client.Flush()) return false;
        batched = 0;
      }
      if (client.Unsent() > kVisionMaxUnsentBytes &&
          (!client.Flush() || client.Unsent() > kVisionMaxUnsentBytes))
        return false;
    }
  }
  if (batched > 0 && !client.Flush()) return false;
  // The request still being gathered is refused as soon as it is too long,
  // however the bytes arrived.
  return client.LeastLengthBefore(kVisionRequestTerminator) <= kVisionMaxRequestBytes;
}

void TVisionServerThread::Turn(const TZqClientRef& client) {
  client->Disconnect();
  FTcpServer->Remove(client.get());
  if (FTurnedAddresses.insert(client->PeerAddress()).second) {
    Log(TLogLevel::Warning, "vision server: closed a connection from " + Ipv4Text(client->PeerAddress()) +
                                ", which is not in the allowed addresses (" + FAllowed.Describe() +
                                "); further ones from there are closed without a word");
  }
}

void TVisionServerThread::Drop(std::uint64_t key) {
  const auto it = FServed.find(key);
  if (it == FServed.end()) return;
  const TZqClientRef client = it->second->client;
  FServed.erase(it);
  FPoller->Remove(client->Socket());
  client->Disconnect();
  if (FTcpServer) FTcpServer->Remove(client.get());
}

}  // namespace halden
