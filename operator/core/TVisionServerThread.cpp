#include "TVisionServerThread.h"

#include <iconv.h>
#include <langinfo.h>
#include <poll.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "SocketPlatform.h"

namespace halden {
namespace {

using json = nlohmann::json;

constexpr std::size_t ReceiveChunk = 16 * 1024;
constexpr std::chrono::milliseconds SendTimeout{1000};

bool IsUtf8Compatible(std::string_view codeset) {
  return codeset == "UTF-8" || codeset == "utf8" || codeset == "ANSI_X3.4-1968" ||
         codeset == "US-ASCII" || codeset == "ASCII";
}

// Request text arrives in the locale's character set; the JSON reader wants
// UTF-8. Nothing when the bytes are not valid in that character set.
std::optional<std::string> LocaleTextToUtf8(std::string_view text) {
  const char* codeset = ::nl_langinfo(CODESET);
  if (codeset == nullptr || IsUtf8Compatible(codeset)) return std::string(text);
  iconv_t cd = ::iconv_open("UTF-8", codeset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  std::string out(text.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* dst = out.data();
  std::size_t outLeft = out.size();
  const std::size_t rc = ::iconv(cd, &in, &inLeft, &dst, &outLeft);
  ::iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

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

TVisionServerThread::TVisionServerThread(TVisionBackend backend, TVisionServerOptions options)
    : backend_(std::move(backend)),
      checkNum_(options.checkNum),
      listenAddr_(options.listenAddr),
      requestedPort_(options.port) {
  try {
    FTcpServer = std::make_unique<TZqTcpServer>(options.listenAddr, options.port,
                                                [this] { wake_.Signal(); });
  } catch (const std::system_error& e) {
    listenError_ = e.what();
    std::fprintf(stderr, "vision server: cannot listen on %s: %s\n", ListenAddress().c_str(), e.what());
  }
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

TVisionServerThread::~TVisionServerThread() {
  thread_.request_stop();
  wake_.Signal();
  if (thread_.joinable()) thread_.join();
  FTcpServer.reset();
}

std::string TVisionServerThread::ListenAddress() const {
  return listenAddr_ + ":" + std::to_string(FTcpServer ? FTcpServer->Port() : requestedPort_);
}

std::optional<std::string> TVisionServerThread::Answer(std::string_view requestText) const {
  const auto utf8 = LocaleTextToUtf8(requestText);
  if (!utf8) return std::nullopt;
  json request = json::parse(*utf8, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return std::nullopt;

  if (!backend_.checkConnection()) {
    request["Zpos"] = 0;
    request["CMDID"] = vision::ResultNotConnected;
    return Serialize(request);
  }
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

void TVisionServerThread::Execute(std::stop_token stop) {
  net::NameThisThread("VisionServer");
  std::vector<TZqClientRef> clients;
  std::uint64_t listVersion = 0;
  std::vector<pollfd> fds;
  bool requestWaiting = false;  // a client still holds a whole request
  while (!stop.stop_requested()) {
    // The poll set is rebuilt only when a client came or went.
    const bool changed = FTcpServer && FTcpServer->ClientsIfChanged(clients, listVersion);
    if (changed || fds.empty()) {
      fds.assign(1, pollfd{wake_.Fd(), POLLIN, 0});
      for (const auto& client : clients) fds.push_back(pollfd{client->Fd(), POLLIN, 0});
    }
    // The limit only bounds a missed wake-up; stop and accept signal wake_.
    if (::poll(fds.data(), fds.size(), requestWaiting ? 0 : 1000) < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (fds[0].revents & POLLIN) wake_.Drain();
    requestWaiting = false;
    for (std::size_t i = 0; i < clients.size() && !stop.stop_requested(); ++i) {
      const bool readable = (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      // A dropped client ends the visit; the others are served on the next
      // pass, which does not wait because their input is still there.
      if (!Visit(clients[i], readable)) {
        requestWaiting = true;
        break;
      }
      if (clients[i]->HasTerminator(VisionRequestTerminator)) requestWaiting = true;
    }
  }
}

bool TVisionServerThread::Visit(const TZqClientRef& client, bool readable) {
  if (!client->Connected()) {
    Drop(client);
    return false;
  }
  const bool whole = client->HasTerminator(VisionRequestTerminator);
  if (!readable && !whole) return true;

  auto result = TZqClientSocket::TReceiveResult::WouldBlock;
  if (!whole) result = client->ReceiveSome(ReceiveChunk);
  auto request = client->TakeUntil(VisionRequestTerminator);
  if (!request) {
    const bool ended = result == TZqClientSocket::TReceiveResult::EndOfStream ||
                       result == TZqClientSocket::TReceiveResult::Error;
    if (ended) {
      request = client->TakeAll();  // what was gathered before the end is a request
    } else {
      if (client->BufferedSize() > VisionMaxRequestBytes) {
        Drop(client);
        return false;
      }
      return true;  // wait for the rest
    }
  }
  if (request->empty()) {
    Drop(client);
    return false;
  }
  if (const auto reply = Answer(*request)) {
    if (!client->SendAll(*reply, SendTimeout)) {
      Drop(client);
      return false;
    }
  }
  return true;
}

void TVisionServerThread::Drop(const TZqClientRef& client) {
  client->Disconnect();
  if (FTcpServer) FTcpServer->Remove(client.get());
}

}  // namespace halden
