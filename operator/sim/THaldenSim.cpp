/*
 * Turns the options and the setter calls into state of the engine: the constructor builds the
 * engine and then a server that refers to it, and the setters edit the faults through
 * ChangeFaults, so they can be called while connections are open. Negative counts and times are
 * stored as 0.
 */
#include "THaldenSim.h"

#include <algorithm>

namespace halden::sim {

THaldSimEngineOptions EngineOptionsOf(const THaldenSimOptions& o) {
  // Matched by position, so the order must follow the fields of THaldSimEngineOptions.
  return {o.speedMmPerS, o.seed, o.versionReportPeriodMs, o.onCommand};
}

THaldenSim::THaldenSim(THaldenSimOptions options)
    : engine_(EngineOptionsOf(options), options), server_(engine_, options.listenAddr, options.port) {}

void THaldenSim::SetReplyDelay(int ms) {
  engine_.ChangeFaults([&](TSimFaults& f) { f.replyDelayMs = std::max(0, ms); });
}

void THaldenSim::SetSplitReplies(int pieceBytes, std::chrono::microseconds gap) {
  engine_.ChangeFaults([&](TSimFaults& f) {
    f.splitPieceBytes = std::max(0, pieceBytes);
    f.splitGapUs = static_cast<int>(std::max<std::int64_t>(0, gap.count()));
  });
}

void THaldenSim::SetAnswerRegisterQueries(bool answer) {
  engine_.ChangeFaults([&](TSimFaults& f) { f.answerRegisterQueries = answer; });
}

void THaldenSim::SetGarbageEvery(int replies) {
  engine_.ChangeFaults([&](TSimFaults& f) { f.garbageEveryReplies = std::max(0, replies); });
}

void THaldenSim::SetCloseAfterReplies(int replies) {
  engine_.ChangeFaults([&](TSimFaults& f) { f.closeAfterReplies = std::max(0, replies); });
}

void THaldenSim::SetStallMidReply(int bytes, TSimRole role) {
  // Count and role are set in one ChangeFaults call, so that they change together.
  engine_.ChangeFaults([&](TSimFaults& f) {
    f.stallMidReplyBytes = std::max(0, bytes);
    f.stallRole = role;
  });
}

void THaldenSim::SetAcceptAndClose(bool close) {
  engine_.ChangeFaults([&](TSimFaults& f) { f.acceptAndClose = close; });
}

}  // namespace halden::sim
