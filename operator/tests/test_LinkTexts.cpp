// Which changes of the links the status bar has to show again.
#include <gtest/gtest.h>

#include <functional>

#include "LinkTexts.h"

using namespace halden;

namespace {

TLinkOverview Connected() {
  TLinkOverview link;
  link.host = "127.0.0.1";
  link.port = 10070;
  link.command = {TLinkState::Connected, std::chrono::steady_clock::time_point(std::chrono::seconds(5)), ""};
  link.polling = link.command;
  link.refreshRate = 879.2;
  link.visionEnabled = link.visionListening = true;
  link.visionAddress = "127.0.0.1:60001";
  link.visionClients = 1;
  link.blockEnabled = link.blockReady = true;
  link.blockName = "HaldParams";
  return link;
}

}  // namespace

TEST(LinkOverview, ShowsTheSameOnlyWhenNoTextWouldChange) {
  struct Case {
    const char* change;
    std::function<void(TLinkOverview&)> apply;
    bool same;
  };
  const Case cases[] = {
      {"nothing", [](TLinkOverview&) {}, true},
      {"rate within the same whole number", [](TLinkOverview& l) { l.refreshRate = 879.4; }, true},
      {"rate to the next whole number", [](TLinkOverview& l) { l.refreshRate = 880.0; }, false},
      {"host", [](TLinkOverview& l) { l.host = "127.0.0.2"; }, false},
      {"port", [](TLinkOverview& l) { l.port = 10071; }, false},
      {"command state", [](TLinkOverview& l) { l.command.state = TLinkState::Reconnecting; }, false},
      {"polling detail", [](TLinkOverview& l) { l.polling.detail = "no reply for 1 s"; }, false},
      {"polling since", [](TLinkOverview& l) { l.polling.since += std::chrono::seconds(1); }, false},
      {"vision clients", [](TLinkOverview& l) { l.visionClients = 2; }, false},
      {"vision listening", [](TLinkOverview& l) { l.visionListening = false; }, false},
      {"vision error", [](TLinkOverview& l) { l.visionError = "address in use"; }, false},
      {"vision address", [](TLinkOverview& l) { l.visionAddress = "127.0.0.1:60002"; }, false},
      {"vision off", [](TLinkOverview& l) { l.visionEnabled = false; }, false},
      {"block ready", [](TLinkOverview& l) { l.blockReady = false; }, false},
      {"block name", [](TLinkOverview& l) { l.blockName = "Other"; }, false},
      {"block error", [](TLinkOverview& l) { l.blockError = "permission denied"; }, false},
      {"block off", [](TLinkOverview& l) { l.blockEnabled = false; }, false},
  };
  for (const Case& c : cases) {
    TLinkOverview changed = Connected();
    c.apply(changed);
    EXPECT_EQ(ShowsTheSame(Connected(), changed), c.same) << c.change;
    EXPECT_EQ(ShowsTheSame(changed, Connected()), c.same) << c.change << ", the other way round";
  }
}
