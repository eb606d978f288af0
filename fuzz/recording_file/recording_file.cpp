// halden-sim's reader of recordings: arbitrary bytes as a pcapng file. They
// are refused with a reason or read, and every reply read is a whole
// controller packet of the kind it is filed as, each list in time order.
#include <algorithm>
#include <string>

#include "TRecordedController.h"
#include "fuzz_check.h"
#include "haldCmdDef.h"

using namespace halden;

namespace {

// A `size` of 0 leaves the length open, as for register replies, whose length the caller checks
// itself.
void CheckList(const sim::TRecordedController& c, const std::vector<sim::TRecordedReply>& list, const char* what,
               std::size_t size = 0) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto bytes = c.Bytes(list[i]);
    // The size test comes first so that ReadU16 never reads from a packet too short to hold its
    // length field.
    FUZZ_CHECK(bytes.size() >= 8 && ReadU16(bytes.data()) == bytes.size(), "%s %zu is no whole packet", what,
               i);
    FUZZ_CHECK(size == 0 || bytes.size() == size, "%s %zu has %zu bytes", what, i, bytes.size());
    // Replies with equal times pass; only a step backwards fails.
    FUZZ_CHECK(i == 0 || list[i - 1].timeUs <= list[i].timeUs, "%s %zu out of time order", what, i);
  }
  if (list.empty()) return;
  // At() must give an element even for times off the ends: with replies at 0 and 500 it is asked
  // for -1, 0 and 501, and a null or one-past-the-end pointer fails.
  for (const std::int64_t t : {std::int64_t{-1}, list.front().timeUs, list.back().timeUs + 1}) {
    const sim::TRecordedReply* at = sim::TRecordedController::At(list, t);
    FUZZ_CHECK(at >= list.data() && at < list.data() + list.size(), "%s: At() outside the list", what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const auto c = sim::TRecordedController::FromBytes({data, size}, "input", error);
  if (!c) {
    FUZZ_CHECK(!error.empty(), "refused without a reason");
    return 0;
  }
  CheckList(*c, c->registers, "register reply");
  // Runs after CheckList, which aborts on packets under 8 bytes, so n - 8 cannot wrap. Past the
  // 8-byte header come 8-byte pairs: 24 bytes must give (24 - 8) / 8 = 2 pairs.
  for (const auto& r : c->registers) {
    const std::size_t n = c->Bytes(r).size();
    FUZZ_CHECK((n - 8) % 8 == 0, "register reply of %zu bytes", n);
    FUZZ_CHECK(c->RegisterPairs(r).size() == (n - 8) / 8, "register pairs");
  }
  CheckList(*c, c->displays, "display", LcdFrameSize);
  CheckList(*c, c->monitorFrames, "monitor frame", MonitorFrameSize);
  CheckList(*c, c->capTables, "capacitance table", CaliTableSize);
  CheckList(*c, c->posTables, "position table", CaliTableSize);
  CheckList(*c, c->capSelf, "self-capacitance", 16);
  CheckList(*c, c->versions, "version report", 16);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }
