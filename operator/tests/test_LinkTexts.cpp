// Which changes of the links the status bar has to show again.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTranslator>
#include <functional>

#include "HaldenApp.h"
#include "LinkTexts.h"
#include "QtTestApp.h"

using namespace halden;

namespace {

// A baseline with both channels up, the vision server and the block switched on, and no error
// texts, so a case can switch one thing off or fill in one error. The start time is a fixed 5 s on
// the steady clock rather than now, because the comparison below builds this value more than once
// and two calls must agree exactly.
TLinkOverview Connected() {
  TLinkOverview link;
  link.host = "127.0.0.1";
  link.port = 10070;
  link.command = {TLinkState::Connected, std::chrono::steady_clock::time_point(std::chrono::seconds(5)), ""};
  link.polling = link.command;
  // Leaves room on both sides for the rate cases: 879.4 still shows as 879, while 880.0 has to
  // change the text.
  link.refreshRate = 879.2;
  link.visionEnabled = link.visionListening = true;
  link.visionAddress = "127.0.0.1:60001";
  link.visionClients = 1;
  link.blockEnabled = link.blockReady = true;
  link.blockName = "HaldParams";
  return link;
}

}  // namespace

// Each case edits one field of a fresh baseline and states whether the two overviews may count as
// the same. A field that is shown but missing from the comparison would fail its case here, where
// the status bar would otherwise keep an old text.
TEST(LinkSnapshot, ShowsTheSameOnlyWhenNoTextWouldChange) {
  struct Case {
    const char* change;
    std::function<void(TLinkOverview&)> apply;
    bool same;
  };
  // An error text or a later start time must count even when the flags and states beside it stay
  // as they were.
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
    // Asked in both directions, since the answer must not depend on which overview is the older
    // one.
    EXPECT_EQ(ShowsTheSame(Connected(), changed), c.same) << c.change;
    EXPECT_EQ(ShowsTheSame(changed, Connected()), c.same) << c.change << ", the other way round";
  }
}

// Every reason the channels give reads in the run's language; the system's
// own words after a colon stay, and a reason this program does not know
// stays as given rather than being lost.
TEST(LinkTexts, ReasonsReadInTheLanguageOfTheRun) {
  // The application object has to exist before the translator is installed, as its instance is
  // dereferenced further down.
  test::QtApp();
  struct Case {
    std::string detail;
    std::string host;
    const char* chinese;
    const char* english;
  };
  // The host decides between two texts for one reason: "no controller address yet" reads as not
  // connected yet when a host is given, and as a missing address when it is empty.
  const Case cases[] = {
      {"not connected yet", "10.1.1.188", "尚未连接", "not connected yet"},
      {"no controller address yet", "10.1.1.188", "尚未连接", "not connected yet"},
      {"no controller address yet", "", "尚无控制器地址", "no controller address yet"},
      {"the controller address changed", "", "控制器地址已更改", "the controller address changed"},
      {"the connection ended", "", "连接已结束", "the connection ended"},
      {"the connection broke", "", "连接中断", "the connection broke"},
      {"the controller closed the connection", "", "控制器关闭了连接", "the controller closed the connection"},
      {"the controller stopped taking data; reconnecting", "", "控制器不再接收数据，重新连接",
       "the controller stopped taking data; reconnecting"},
      {"no reply for 1 s", "", "1 秒无应答", "no reply for 1 s"},
      {"looking up cnc.local", "", "正在查找 cnc.local", "looking up cnc.local"},
      {"cnc.local does not resolve: Name or service not known", "", "cnc.local 无法解析：Name or service not known",
       "cnc.local does not resolve: Name or service not known"},
      {"cannot connect to 10.1.1.188: Connection refused", "", "无法连接到 10.1.1.188：Connection refused",
       "cannot connect to 10.1.1.188: Connection refused"},
      {"a reason of tomorrow", "", "a reason of tomorrow", "a reason of tomorrow"},
  };
  // This pass has to come before the translator is installed, as it expects the Chinese texts. The
  // second pass repeats the same calls, so a text kept from the first would fail there.
  for (const Case& c : cases)
    EXPECT_EQ(TLinkTexts::Detail(c.detail, c.host).toStdString(), c.chinese) << c.detail;
  QTranslator* english = InstallTranslation(*QCoreApplication::instance(), "en");
  ASSERT_NE(english, nullptr);
  for (const Case& c : cases)
    EXPECT_EQ(TLinkTexts::Detail(c.detail, c.host).toStdString(), c.english) << c.detail;
  // Destroying a QTranslator also takes it out of the application, so later tests that expect
  // Chinese texts are not left with English.
  delete english;
}

// One channel down is enough to count as lost, whichever it is. The channels went down 9 s and 5 s
// ago, so the notice must name the earlier moment.
TEST(LinkTexts, TheControllerIsLostWhileEitherChannelIsDown) {
  // The ages are all taken from this one reading, which is also handed to NoReply, so a slow run
  // cannot stretch the 9 s.
  const auto now = std::chrono::steady_clock::now();
  const TChannelStatus up{TLinkState::Connected, now - std::chrono::seconds(60), ""};
  const TChannelStatus silent{TLinkState::Reconnecting, now - std::chrono::seconds(5), "no reply for 1 s"};
  const TChannelStatus away{TLinkState::Unreachable, now - std::chrono::seconds(9), "cannot connect"};
  EXPECT_FALSE(TLinkTexts::ControllerLost(up, up));
  EXPECT_TRUE(TLinkTexts::ControllerLost(up, silent));
  EXPECT_TRUE(TLinkTexts::ControllerLost(away, up));
  // The overlay names the moment the first channel went down (read on both
  // sides of the call, in case a second turns over in between).
  auto nineSecondsAgo = [] {
    return QStringLiteral("无应答，自 ") +
           QDateTime::currentDateTime().addSecs(-9).toString(QStringLiteral("HH:mm:ss"));
  };
  // If the clock reads 12:00:08.9 here and 12:00:09.1 in the call, this gives 11:59:59 but the
  // text says 12:00:00, which the later reading matches.
  const QString before = nineSecondsAgo();
  const QString text = TLinkTexts::NoReply(away, silent, now);
  const QString after = nineSecondsAgo();
  EXPECT_TRUE(text == before || text == after) << text.toStdString();
  EXPECT_TRUE(text.startsWith(QStringLiteral("无应答，自 "))) << text.toStdString();
}
