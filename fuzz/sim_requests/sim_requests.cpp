// halden-sim's request parser: arbitrary bytes cut at arbitrary points from
// one client on loopback. The simulator must close the connection once the
// client has ended its stream, and everything it sent before must be whole
// controller replies (a last one may be cut short by the close).
#include <string>

#include "THaldenSim.h"
#include "fuzz_check.h"
#include "input_cuts.h"
#include "loopback_client.h"

using namespace halden;
using namespace halden::fuzz;

namespace {

sim::THaldenSim& Sim() {
  static sim::THaldenSim simulator(sim::THaldenSimOptions{.listenAddr = "127.0.0.1", .port = 0});
  return simulator;
}

void CheckReplies(const std::string& bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    const std::size_t length = ReadU16(p + at);
    FUZZ_CHECK(length >= 8 && length <= CaliTableSize, "reply of length %zu at %zu", length, at);
    FUZZ_CHECK(p[at + 5] == 1, "reply without the reply flag at %zu", at);
    if (bytes.size() - at < length) return;  // cut short by the close
    at += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Sim();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test::LoopbackClient client(Sim().Port());
  SendInPieces(std::span(data, size), [&](std::span<const std::uint8_t> piece) {
    client.Send(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
  });
  client.ShutdownWrite();
  const auto ended = std::chrono::steady_clock::now();
  const bool closed = client.WaitForClose(kHangLimit);
  ReportIfSlow("closing a connection", ended);
  FUZZ_CHECK(closed, "the simulator kept a connection its peer ended");
  CheckReplies(client.Unread());
  return 0;
}
