// The vision port: arbitrary bytes, terminators and JSON from one client
// reach the real vision server over loopback; its backend is a real driver
// connected to the fake controller. Every reply must be one JSON object in
// ASCII followed by "\r\n", there can be no more replies than requests, a
// client that ends its stream (or sends more than the request cap without a
// terminator) must be disconnected and dropped from the client list.
#include <algorithm>
#include <atomic>
#include <clocale>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "TVisionServerThread.h"
#include "controller_link.h"
#include "loopback_client.h"
#include "wait_until.h"

using namespace halden;
using namespace halden::fuzz;
using json = nlohmann::json;

namespace {

constexpr std::int32_t kHeightUm = 12345;
constexpr int kCheckNum = 8888;

struct VisionEnv {
  VisionEnv() : link(/*answerPolling=*/true) {
    link.controller.SetHeight(kHeightUm);
    FUZZ_CHECK(test::WaitUntil([&] { return link.driver.GetRegs(1) == kHeightUm; }, kHangLimit),
               "no register reply arrived");
    // Connected means both channels: the command channel may still be
    // connecting when the first register reply is in (a loaded machine).
    FUZZ_CHECK(test::WaitUntil([&] { return link.driver.IsConnected(); }, kHangLimit),
               "the driver never became connected");
    THaldenDrv& drv = link.driver;
    server = std::make_unique<TVisionServerThread>(
        TVisionBackend{[this, &drv] { return controllerConnected.load() && drv.IsConnected(); },
                       [&drv](double z) { return drv.MoveTo(z); }, [&drv] { return drv.GetCurZ(); }},
        TVisionServerOptions{"127.0.0.1", 0, kCheckNum});
    FUZZ_CHECK(server->Listening(), "the vision server does not listen");
  }

  TDriverOnFakeController link;
  std::atomic<bool> controllerConnected{true};
  std::unique_ptr<TVisionServerThread> server;
};

VisionEnv& Env() {
  static VisionEnv env;
  return env;
}

std::size_t CountOf(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void CheckReply(const std::string& line, bool connected) {
  FUZZ_CHECK(line.size() >= 2 && line.ends_with("\r\n"), "reply without line end");
  const std::string_view text(line.data(), line.size() - 2);
  FUZZ_CHECK(
      std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }),
      "reply is not ASCII: %s", line.c_str());
  const json reply = json::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(reply.is_object(), "reply is not a JSON object: %s", line.c_str());
  const auto cmd = reply.find("CMDID");
  FUZZ_CHECK(cmd != reply.end() && cmd->is_number_integer(), "reply without integer CMDID: %s", line.c_str());
  const int result = cmd->get<int>();
  const auto zpos = reply.find("Zpos");
  FUZZ_CHECK(zpos != reply.end() && zpos->is_number(), "reply without numeric Zpos: %s", line.c_str());
  if (!connected) {
    FUZZ_CHECK(result == vision::kResultNotConnected && zpos->get<double>() == 0.0,
               "not connected, yet the reply says otherwise: %s", line.c_str());
    return;
  }
  FUZZ_CHECK(result == vision::kResultMoved || result == vision::kResultHeight, "unexpected result: %s",
             line.c_str());
  const auto check = reply.find("CheckoutNum");
  FUZZ_CHECK(check != reply.end() && check->is_number_integer() && check->get<std::int64_t>() == kCheckNum,
             "answered a request with a wrong check number: %s", line.c_str());
  if (result == vision::kResultHeight)
    FUZZ_CHECK(zpos->get<double>() == kHeightUm / 1000.0, "wrong height: %s", line.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::setlocale(LC_ALL, "");  // the request text is decoded in the locale's character set
  Env();
  return 0;
}

// Input: byte 0 bit 0 = the controller is connected, bit 1 = follow the
// input with more than the request cap without a terminator; then the cuts
// and the stream (input_cuts.h).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  VisionEnv& env = Env();
  const bool connected = (data[0] & 1u) != 0;
  const bool overflow = (data[0] & 2u) != 0;
  env.controllerConnected = connected;

  const std::span<const std::uint8_t> input(data + 1, size - 1);
  std::string sent;
  {
    test::TLoopbackClient client(env.server->Port());
    SendInPieces(input, [&](std::span<const std::uint8_t> piece) {
      const std::string_view bytes(reinterpret_cast<const char*>(piece.data()), piece.size());
      sent.append(bytes);
      client.Send(bytes);
    });
    if (overflow) {
      client.Send(std::string(kVisionMaxRequestBytes + 16 * 1024, 'x'));  // fails once we are dropped
    } else {
      client.ShutdownWrite();
    }
    const auto ended = std::chrono::steady_clock::now();
    const bool closed = client.WaitForClose(kHangLimit);
    ReportIfSlow("closing a client", ended);
    FUZZ_CHECK(closed, "the server kept the client (overflow %d)", overflow);

    const std::size_t requests = CountOf(sent, kVisionRequestTerminator) + 1;
    std::size_t replies = 0;
    while (const auto line = client.ReadLine(std::chrono::milliseconds(0))) {
      CheckReply(*line, connected);
      ++replies;
    }
    FUZZ_CHECK(client.Unread().empty(), "bytes after the last reply: %zu", client.Unread().size());
    FUZZ_CHECK(replies <= requests, "%zu replies to %zu requests", replies, requests);
  }
  FUZZ_CHECK(test::WaitUntil([&] { return env.server->ClientCount() == 0; }, kHangLimit),
             "a dropped client stayed listed");
  return 0;
}
