// The simulated controller's engine, fed arbitrary bytes cut at arbitrary
// points as one client's stream, without sockets. Everything it answers must
// be whole controller replies, each with the reply flag, and once the
// connection is gone the engine must hold nothing more for it.
#include <vector>

#include "THaldSimEngine.h"
#include "fuzz_check.h"
#include "input_cuts.h"

using namespace halden;
using namespace halden::fuzz;

namespace {

void CheckReplies(const std::vector<std::uint8_t>& bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t at = 0;
  while (at < bytes.size()) {
    FUZZ_CHECK(bytes.size() - at >= 8, "%zu bytes after the last whole reply", bytes.size() - at);
    const std::size_t length = ReadU16(p + at);
    FUZZ_CHECK(length >= 8 && length <= CaliTableSize, "reply of length %zu at %zu", length, at);
    FUZZ_CHECK(p[at + 5] == 1, "reply without the reply flag at %zu", at);
    FUZZ_CHECK(bytes.size() - at >= length, "reply at %zu cut short", at);
    at += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fresh engine for each input, so that a finding replays alone.
  sim::THaldSimEngine engine(sim::THaldSimEngineOptions{}, sim::TSimFaults{});
  sim::TControllerEngine::TConnId id = 0;
  FUZZ_CHECK(engine.Accept(id), "a connection was refused without a fault");
  std::vector<std::uint8_t> sent;
  std::vector<std::vector<std::uint8_t>> due;
  auto take = [&] {
    due.clear();
    FUZZ_CHECK(!engine.TakeDue(id, due), "asked to close a connection without a fault");
    for (const auto& piece : due) sent.insert(sent.end(), piece.begin(), piece.end());
  };
  SendInPieces(std::span(data, size), [&](std::span<const std::uint8_t> piece) {
    engine.Receive(id, piece);
    take();
  });
  take();
  CheckReplies(sent);
  engine.Closed(id);
  FUZZ_CHECK(engine.OpenConnections() == 0, "a closed connection is still open");
  due.clear();
  engine.TakeDue(id, due);
  FUZZ_CHECK(due.empty(), "replies for a closed connection");
  return 0;
}
