// Which changes of the links the status bar has to show again.
#include <gtest/gtest.h>

#include <functional>

#include "LinkTexts.h"

using namespace halden;

namespace {

// Builds the snapshot that each case below alters in one field. Repeated calls must give equal
// values, since the test compares one call's result with a changed copy of another's.
TLinkSnapshot Connected() {
  TLinkSnapshot link;
  link.host = "127.0.0.1";
  link.port = 10070;
  // A fixed time, 5 s into the clock, instead of now(): with now() two calls would differ in
  // `since`, and even the "nothing" case would fail.
  link.command = {TLinkState::Connected, std::chrono::steady_clock::time_point(std::chrono::seconds(5)), ""};
  link.polling = link.command;
  // 879.2 leaves room for a change that shows no new number: 879.4 still gives 879, while 880.0
  // gives 880.
  link.refreshRate = 879.2;
  link.visionEnabled = link.visionListening = true;
  link.visionAddress = "127.0.0.1:60001";
  link.visionClients = 1;
  link.blockEnabled = link.blockReady = true;
  link.blockName = "HaldParams";
  return link;
}

}  // namespace

TEST(LinkSnapshot, ShowsTheSameOnlyWhenNoTextWouldChange) {
  struct Case {
    const char* change;
    std::function<void(TLinkSnapshot&)> apply;
    bool same;
  };
  // Each row changes a single field, so a failure points at that field. The two error rows leave
  // listening and ready true: an error text has to count by itself.
  const Case cases[] = {
      {"nothing", [](TLinkSnapshot&) {}, true},
      {"rate within the same whole number", [](TLinkSnapshot& l) { l.refreshRate = 879.4; }, true},
      {"rate to the next whole number", [](TLinkSnapshot& l) { l.refreshRate = 880.0; }, false},
      {"host", [](TLinkSnapshot& l) { l.host = "127.0.0.2"; }, false},
      {"port", [](TLinkSnapshot& l) { l.port = 10071; }, false},
      {"command state", [](TLinkSnapshot& l) { l.command.state = TLinkState::Reconnecting; }, false},
      {"polling detail", [](TLinkSnapshot& l) { l.polling.detail = "no reply for 1 s"; }, false},
      {"polling since", [](TLinkSnapshot& l) { l.polling.since += std::chrono::seconds(1); }, false},
      {"vision clients", [](TLinkSnapshot& l) { l.visionClients = 2; }, false},
      {"vision listening", [](TLinkSnapshot& l) { l.visionListening = false; }, false},
      {"vision error", [](TLinkSnapshot& l) { l.visionError = "address in use"; }, false},
      {"vision address", [](TLinkSnapshot& l) { l.visionAddress = "127.0.0.1:60002"; }, false},
      {"vision off", [](TLinkSnapshot& l) { l.visionEnabled = false; }, false},
      {"block ready", [](TLinkSnapshot& l) { l.blockReady = false; }, false},
      {"block name", [](TLinkSnapshot& l) { l.blockName = "Other"; }, false},
      {"block error", [](TLinkSnapshot& l) { l.blockError = "permission denied"; }, false},
      {"block off", [](TLinkSnapshot& l) { l.blockEnabled = false; }, false},
  };
  for (const Case& c : cases) {
    // A fresh snapshot per case keeps one row's change out of the next.
    TLinkSnapshot changed = Connected();
    c.apply(changed);
    EXPECT_EQ(ShowsTheSame(Connected(), changed), c.same) << c.change;
    // The answer must not depend on which snapshot is the older one.
    EXPECT_EQ(ShowsTheSame(changed, Connected()), c.same) << c.change << ", the other way round";
  }
}
