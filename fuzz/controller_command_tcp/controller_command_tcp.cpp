// The command channel's reply filing end to end (an integration harness;
// controller_command feeds the framer directly), fed by a controller that sends
// arbitrary bytes cut at arbitrary points. The channel of a real driver reads
// them over loopback. After every input it must still file a version report
// (it neither hung nor stopped reading), and each receive buffer must hold
// nothing or one whole reply of its own kind, never a mixture.
#include "command_buffers.h"
#include "controller_link.h"

using namespace halden;
using namespace halden::fuzz;

namespace {

TDriverOnFakeController& Env() {
  static TDriverOnFakeController env(/*answerPolling=*/true);
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Env();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TDriverOnFakeController& env = Env();
  env.FeedAndSync(TFakeController::Channel::Command, data, size, CaliTableSize, VersionReport,
                  [&](std::int32_t mark) { return env.driver.Svnversion() == mark; });
  CheckBuffers(env.driver.Buffers());
  return 0;
}
