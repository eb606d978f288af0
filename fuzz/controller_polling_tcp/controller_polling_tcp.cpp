// The polling channel's reply parsing end to end (an integration harness;
// controller_polling feeds the framer directly), fed by a controller that sends
// arbitrary bytes cut at arbitrary points to the real channel of a real
// driver over loopback. After every input a register reply must still reach
// the cache (the channel neither hung nor stopped reading), and the cache
// must answer only for registers 0 to 63.
#include <array>

#include "THaldenQueryThread.h"
#include "controller_link.h"

using namespace halden;
using namespace halden::fuzz;

namespace {

TDriverOnFakeController& Env() {
  static TDriverOnFakeController env(/*answerPolling=*/false);
  return env;
}

constexpr int kMarkRegister = 63;

// A register reply whose first pair stores `mark` in register 63; the other
// pairs name specifiers that are never stored.
std::array<std::uint8_t, RegReplySize> MarkerReply(std::int32_t mark) {
  std::array<std::uint8_t, RegReplySize> reply{};
  WriteU16(reply.data(), static_cast<std::uint16_t>(reply.size()));
  reply[4] = kind::Query;
  reply[5] = 1;
  for (std::size_t pair = 1; pair < reply.size() / 8; ++pair) {
    WriteU32(reply.data() + 8 * pair, pair == 1 ? kMarkRegister : 0x0202u);
    WriteU32(reply.data() + 8 * pair + 4, static_cast<std::uint32_t>(mark));
  }
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Env();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TDriverOnFakeController& env = Env();
  env.FeedAndSync(TFakeController::Channel::Polling, data, size, THaldenQueryThread::kWorkSize, MarkerReply,
                  [&](std::int32_t mark) { return env.driver.GetRegs(kMarkRegister) == mark; });
  FUZZ_CHECK(env.driver.GetRegs(-1) == 0 && env.driver.GetRegs(64) == 0, "registers outside 0..63 answered");
  return 0;
}
