// Main window, front panel and settings flow against a controller on loopback.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// iphlpapi's header after the Winsock ones.
#include <iphlpapi.h>
#else
#include <net/if.h>
#endif

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <set>
#include <vector>

#include "HaldCfgDlg.h"
#include "HaldKeyPanel.h"
#include "HaldLinkLoss.h"
#include "HaldenCtrl.h"
#include "HaldenMonitor.h"
#include "HaldenRem.h"
#include "QtTestApp.h"
#include "THaldenSim.h"
#include "TIcmpClient.h"
#include "TVisionServerThread.h"
#include "TZqTcpServer.h"
#include "gui_test_controller.h"
#include "link_test_support.h"
#include "qcustomplot.h"

using namespace halden;
using test::TKeyEvent;
using Page = TfrmHaldenRem::TPage;

namespace {

// Base configuration of every window in these tests. ServicesConfig starts from it too and
// switches on the vision port and the shared block.
THaldenDrvConfig LoopbackConfig(std::uint16_t port) { return LinkOnlyDriverConfig("127.0.0.1", port); }

class HaldenGui : public ::testing::Test {
 protected:
  HaldenGui() {
    // Qt needs its application object before the first widget. The window is therefore built in
    // the constructor body after this call, not in an initialiser list.
    test::QtApp();
    window_ = std::make_unique<TfrmHaldenRem>(LoopbackConfig(controller_.Port()));
    window_->show();
  }

  // Looks the page up on each call because the page switcher destroys and recreates it; a pointer
  // kept across a switch would dangle. Returns null while another page is on view, since
  // qobject_cast passes null through.
  TFrmHaldenCtrl* Panel() const { return qobject_cast<TFrmHaldenCtrl*>(window_->Page(Page::Ctrl)); }

  // The command channel is up once display requests arrive on it.
  // The requests go out from the page's timer, so the event loop has to run.
  int CommandConnection() {
    // EXPECT and not ASSERT: a fatal assertion needs a void function, and this one returns the
    // connection number that the key tests compare with each recorded event.
    EXPECT_TRUE(test::ProcessEventsUntil([this] { return controller_.LcdQueries() >= 1; }));
    return controller_.LcdConnection();
  }

  // Every reply the controller sent on the command connection so far has
  // reached the driver: a marker asked for behind them has come back. (It
  // is asked for again while none comes: a connection still being made, or
  // the input drain after it, loses it.)
  bool RepliesUnderWayAreIn() {
    const int marker = controller_.CapSelfQueries() + 1;
    int looks = 0;
    return test::ProcessEventsUntil([&] {
      if (window_->Driver().CapSelf() >= marker) return true;
      if (looks++ % 10 == 0) window_->Driver().QueryCapSelf();
      return false;
    });
  }

  // Declared before the window and so destroyed after it: the port exists when the window is
  // built, and the window's driver is gone before the controller it talks to.
  test::TGuiTestController controller_;
  std::unique_ptr<TfrmHaldenRem> window_;
};

// True inside the test namespace, where loopback is the only interface: a
// ping that goes astray there cannot leave the machine.
bool OnlyLoopbackExists() {
#ifdef _WIN32
  // Under Wine the adapters are the Linux interfaces of the namespace.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer(size);
  auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  // The first try uses a 16 KiB buffer. If that is too small, the call writes the size it needs
  // into size, and the second try uses it.
  ULONG result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                      adapters, &size);
  if (result == ERROR_BUFFER_OVERFLOW) {
    buffer.resize(size);
    // Resizing may move the vector's storage, so the pointer has to be taken again before the
    // second call.
    adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                  adapters, &size);
  }
  // Any failure, a second overflow included, counts as "other interfaces may exist": the ping test
  // is then skipped and nothing is sent.
  if (result != NO_ERROR) return false;
  // An adapter that is not loopback matters only while it is up; one that is down does not rule
  // out the ping.
  for (const IP_ADAPTER_ADDRESSES* a = adapters; a != nullptr; a = a->Next)
    if (a->IfType != IF_TYPE_SOFTWARE_LOOPBACK && a->OperStatus == IfOperStatusUp) return false;
  return true;
#else
  struct if_nameindex* interfaces = if_nameindex();
  // Without a list nothing is proved, so the answer is no and the ping test is skipped.
  if (!interfaces) return false;
  bool onlyLoopback = true;
  // The array ends with an entry whose index is 0 and whose name is null, so the index must be
  // tested before the name is read. The loop runs to the end without an early return, which leaves
  // one place to free the list.
  for (struct if_nameindex* i = interfaces; i->if_index != 0; ++i)
    if (std::string(i->if_name) != "lo") onlyLoopback = false;
  if_freenameindex(interfaces);
  return onlyLoopback;
#endif
}

}  // namespace

TEST_F(HaldenGui, OpensOnTheFrontPanel) {
  EXPECT_EQ(window_->windowTitle(), QString::fromUtf8("Halden放大器检测工具"));
  EXPECT_EQ(window_->size(), QSize(811, 429));
  EXPECT_EQ(window_->btnHaldenCtrl()->text(), QString::fromUtf8("调高器监控"));
  EXPECT_EQ(window_->btnCapPosFrm()->text(), QString::fromUtf8("标定曲线"));
  EXPECT_EQ(window_->btnMonitorFrm()->text(), QString::fromUtf8("电容检测"));
  EXPECT_EQ(window_->btnConfig()->text(), "Config");
  ASSERT_NE(Panel(), nullptr);
  EXPECT_EQ(Panel()->parentWidget(), window_->pnlMain());
  EXPECT_TRUE(Panel()->isVisible());
  EXPECT_EQ(window_->Page(Page::Monitor), nullptr);
  EXPECT_EQ(window_->Page(Page::CapPos), nullptr);
  EXPECT_EQ(Panel()->Keys().size(), 31u);
  EXPECT_EQ(Panel()->tmrDrawLcd().interval(), 200);
  EXPECT_EQ(Panel()->tmrRefreshQeg().interval(), 20) << "the Z label changes at most every 20 ms";
  EXPECT_TRUE(Panel()->tmrDrawLcd().isActive());
  EXPECT_EQ(Panel()->imgLcd()->geometry(), QRect(32, 32, 392, 136));
}

TEST_F(HaldenGui, PageSwitcherKeepsTheShownPageAndDestroysTheOthers) {
  // QPointer turns null when its widget is destroyed, which tells a destroyed page from one that
  // is merely hidden or replaced.
  QPointer<QWidget> panel = window_->Page(Page::Ctrl);
  window_->btnHaldenCtrl()->click();
  EXPECT_EQ(window_->Page(Page::Ctrl), panel.data()) << "the page on view is kept";
  ASSERT_FALSE(panel.isNull());

  window_->btnMonitorFrm()->click();
  // No event loop runs between the click and this check, so the page has to be destroyed within
  // the click; a deferred delete would still be pending here.
  EXPECT_TRUE(panel.isNull()) << "leaving the front panel destroys it";
  QPointer<QWidget> monitor = window_->Page(Page::Monitor);
  ASSERT_FALSE(monitor.isNull());
  EXPECT_EQ(monitor->parentWidget(), window_->pnlMain());
  EXPECT_TRUE(monitor->isVisible());

  window_->btnCapPosFrm()->click();
  EXPECT_TRUE(monitor.isNull());
  EXPECT_NE(window_->Page(Page::CapPos), nullptr);
  EXPECT_EQ(window_->Page(Page::Monitor), nullptr);

  window_->btnHaldenCtrl()->click();
  EXPECT_EQ(window_->Page(Page::CapPos), nullptr);
  ASSERT_NE(Panel(), nullptr);
  EXPECT_TRUE(Panel()->isVisible());
}

TEST_F(HaldenGui, TilesSendPressAndReleaseWithTheirTag) {
  struct Case {
    const char* caption;
    int tag;
  };
  const Case cases[] = {{"停止", 36}, {"跟随关", 18}, {"↑", 27}, {"⌫", 19}, {"F1", 6}, {"3", 1}, {".", 21}};
  std::vector<TKeyEvent> expected;
  // Taken before the first press: the command channel must be up for the keys to arrive, and each
  // expected event carries this connection's number.
  const int command = CommandConnection();
  for (const Case& c : cases) {
    THaldKeyPanel* key = Panel()->KeyByTag(c.tag);
    ASSERT_NE(key, nullptr) << c.tag;
    EXPECT_EQ(key->Caption(), QString::fromUtf8(c.caption));
    QTest::mousePress(key, Qt::LeftButton);
    EXPECT_TRUE(key->IsLowered()) << c.caption;
    QTest::mouseRelease(key, Qt::LeftButton);
    EXPECT_FALSE(key->IsLowered()) << c.caption;
    // An event is the tag, 1 for press or 0 for release, and the connection it came in on. "停止"
    // gives {36, 1, command} and then {36, 0, command}.
    expected.push_back({c.tag, 1, command});
    expected.push_back({c.tag, 0, command});
  }
  ASSERT_TRUE(controller_.WaitForKeys(expected.size()));
  // Compares the whole record, 7 tiles with 2 events each, so a swapped order or an event on
  // another connection fails as well.
  EXPECT_EQ(controller_.Keys(), expected);
}

// Key events as the keyboard makes them, auto-repeated when `repeat`.
void SendKey(QWidget* to, QEvent::Type type, Qt::Key key, bool repeat = false,
             Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QKeyEvent event(type, key, modifiers, QString(), repeat);
  QApplication::sendEvent(to, &event);
}

// The PC keyboard presses the tiles while the panel has the focus: press on
// key down, release on key up, the keyboard's own repeats not sent.
TEST_F(HaldenGui, PcKeysPressAndReleaseTheMatchingTiles) {
  struct Case {
    Qt::Key key;
    int tag;
  };
  const Case cases[] = {
      {Qt::Key_1, 3},      {Qt::Key_2, 2},      {Qt::Key_3, 1},          {Qt::Key_4, 9},
      {Qt::Key_5, 8},      {Qt::Key_6, 7},      {Qt::Key_7, 15},         {Qt::Key_8, 14},
      {Qt::Key_9, 13},     {Qt::Key_0, 20},     {Qt::Key_Period, 21},    {Qt::Key_Backspace, 19},
      {Qt::Key_Up, 27},    {Qt::Key_Left, 32},  {Qt::Key_Right, 33},     {Qt::Key_Down, 26},
      {Qt::Key_Return, 31}, {Qt::Key_Enter, 31}, {Qt::Key_Escape, 25},   {Qt::Key_F1, 6},
      {Qt::Key_F2, 12},    {Qt::Key_F3, 17},    {Qt::Key_F4, 23},
  };
  const int command = CommandConnection();
  TFrmHaldenCtrl* panel = Panel();
  ASSERT_TRUE(test::ProcessEventsUntil([panel] { return panel->hasFocus(); })) << "the panel takes the keyboard when shown";
  std::vector<TKeyEvent> expected;
  for (const Case& c : cases) {
    THaldKeyPanel* tile = panel->KeyByTag(c.tag);
    ASSERT_NE(tile, nullptr);
    EXPECT_FALSE(tile->toolTip().isEmpty()) << "the tile names its PC key";
    SendKey(panel, QEvent::KeyPress, c.key);
    EXPECT_TRUE(tile->IsLowered()) << c.tag;
    // The keyboard repeats a held key; the controller repeats on its own.
    SendKey(panel, QEvent::KeyRelease, c.key, true);
    SendKey(panel, QEvent::KeyPress, c.key, true);
    SendKey(panel, QEvent::KeyRelease, c.key);
    EXPECT_FALSE(tile->IsLowered()) << c.tag;
    expected.push_back({c.tag, 1, command});
    expected.push_back({c.tag, 0, command});
  }
  // Keys without a tile, and keys with Ctrl, press nothing; the marker after
  // them shows that everything before it has arrived.
  SendKey(panel, QEvent::KeyPress, Qt::Key_A);
  SendKey(panel, QEvent::KeyRelease, Qt::Key_A);
  SendKey(panel, QEvent::KeyPress, Qt::Key_5, false, Qt::ControlModifier);
  SendKey(panel, QEvent::KeyPress, Qt::Key_F1);
  expected.push_back({6, 1, command});
  ASSERT_TRUE(controller_.WaitForKeys(expected.size()));
  // A key held when the panel loses the focus is released on the controller.
  window_->btnConfig()->setFocus();
  expected.push_back({6, 0, command});
  ASSERT_TRUE(controller_.WaitForKeys(expected.size()));
  EXPECT_FALSE(panel->KeyByTag(6)->IsLowered());
  SendKey(panel, QEvent::KeyRelease, Qt::Key_F1);
  SendKey(panel, QEvent::KeyPress, Qt::Key_0);
  expected.push_back({20, 1, command});
  ASSERT_TRUE(controller_.WaitForKeys(expected.size()));
  EXPECT_EQ(controller_.Keys(), expected) << "nothing between: no second release of F1";
  // Leaving the page while a key is down releases it too.
  window_->ShowMonitorPage();
  expected.push_back({20, 0, command});
  ASSERT_TRUE(controller_.WaitForKeys(expected.size()));
  EXPECT_EQ(controller_.Keys(), expected);
}

// The window opens at the form's size with the form's layout and grows from
// there: the front panel spreads its tiles and enlarges the display by a
// whole factor, the charts take the room; the sidebar shows the page on view.
TEST_F(HaldenGui, AnEnlargedWindowSpreadsThePagesAndTheSidebarShowsTheOpenOne) {
  EXPECT_EQ(window_->size(), QSize(811, 429));
  TFrmHaldenCtrl* panel = Panel();
  EXPECT_EQ(panel->imgLcd()->geometry(), QRect(32, 32, 392, 136));
  EXPECT_EQ(panel->KeyByTag(36)->geometry(), QRect(356, 199, 64, 48));
  EXPECT_EQ(panel->KeyByTag(31)->geometry(), QRect(569, 199, 56, 48));
  EXPECT_TRUE(window_->btnHaldenCtrl()->isChecked());
  EXPECT_FALSE(window_->btnMonitorFrm()->isChecked());
  const int tileFont = panel->KeyByTag(36)->font().pixelSize();

  window_->resize(1700, 1100);
  ASSERT_TRUE(test::ProcessEventsUntil([panel] { return panel->imgLcd()->width() == 392 * 2; }));
  EXPECT_EQ(panel->imgLcd()->height(), 136 * 2);
  EXPECT_GT(panel->KeyByTag(36)->font().pixelSize(), tileFont);
  std::vector<QRect> taken{panel->imgLcd()->geometry(), panel->lbl1()->geometry()};
  for (const THaldKeyPanel* key : panel->Keys()) {
    EXPECT_TRUE(panel->rect().contains(key->geometry())) << key->Tag();
    for (const QRect& other : taken) EXPECT_FALSE(key->geometry().intersects(other)) << key->Tag();
    taken.push_back(key->geometry());
  }
  EXPECT_TRUE(panel->rect().contains(panel->lbl1()->geometry()));

  window_->ShowMonitorPage();
  EXPECT_TRUE(window_->btnMonitorFrm()->isChecked());
  EXPECT_FALSE(window_->btnHaldenCtrl()->isChecked());
  auto* monitor = qobject_cast<TFrmHaldenMonitor*>(window_->Page(Page::Monitor));
  ASSERT_NE(monitor, nullptr);
  ASSERT_TRUE(test::ProcessEventsUntil([monitor] { return monitor->chtCap()->width() > 1000; }));
  EXPECT_GT(monitor->chtCap()->height(), 202) << "the upper chart keeps its share";
  EXPECT_GT(monitor->chtCapDif()->height(), 202);

  window_->ShowCtrlPage();
  window_->resize(811, 429);
  ASSERT_TRUE(test::ProcessEventsUntil([this] { return Panel()->imgLcd()->width() == 392; }));
  EXPECT_EQ(Panel()->KeyByTag(36)->geometry(), QRect(356, 199, 64, 48)) << "back at the form's layout";
}

// Every display pixel covers the same whole number of device pixels, on
// any screen scale.
TEST(WholePixelRect, TheLargestWholeStretchThatFits) {
  struct Case {
    QRectF area;
    qreal ratio;
    QRectF expected;
  };
  const Case cases[] = {
      {{0, 0, 392, 136}, 1.0, {0, 0, 392, 136}},
      {{0, 0, 392, 136}, 1.5, {0, 0, 392, 136}},       // 3 device pixels each
      {{0, 0, 392, 136}, 2.0, {0, 0, 392, 136}},       // 4
      {{0, 0, 392, 136}, 1.25, {39.2, 13.6, 313.6, 108.8}},  // 2, centred, not 2.5
      {{10, 10, 784, 300}, 1.0, {10, 24, 784, 272}},   // 4: the height leaves room
      {{0, 0, 100, 30}, 1.0, {-48, -19, 196, 68}},     // never below one pixel each
  };
  for (const Case& c : cases) {
    const QRectF got = WholePixelRect(c.area, QSize(196, 68), c.ratio);
    EXPECT_NEAR(got.x(), c.expected.x(), 1e-6) << c.ratio;
    EXPECT_NEAR(got.y(), c.expected.y(), 1e-6) << c.ratio;
    EXPECT_NEAR(got.width(), c.expected.width(), 1e-6) << c.ratio;
    EXPECT_NEAR(got.height(), c.expected.height(), 1e-6) << c.ratio;
  }
}

TEST_F(HaldenGui, EveryTileCarriesADistinctControllerKey) {
  std::set<int> tags;
  for (THaldKeyPanel* key : Panel()->Keys()) {
    // insert reports false in second when the tag is already in the set, which is how a duplicate
    // shows up.
    EXPECT_TRUE(tags.insert(key->Tag()).second) << "tag " << key->Tag() << " twice";
    EXPECT_FALSE(key->IsLowered());
  }
  std::set<int> expected;
  // The codes left out are 4, 10, 16, 22 and 28, six apart. The series stops there: 34 is a real
  // key, so 31 codes remain.
  for (int code = 1; code <= 36; ++code)
    if (code != 4 && code != 10 && code != 16 && code != 22 && code != 28) expected.insert(code);
  EXPECT_EQ(tags, expected);
}

TEST_F(HaldenGui, LeavingAPressedTileRestoresItsLookAndSendsNothing) {
  const int command = CommandConnection();
  THaldKeyPanel* follow = Panel()->KeyByTag(5);
  QTest::mousePress(follow, Qt::LeftButton);
  ASSERT_TRUE(controller_.WaitForKeys(1));
  QEvent leave(QEvent::Leave);
  // sendEvent delivers the event before it returns, so the tile's look can be checked on the next
  // line.
  QApplication::sendEvent(follow, &leave);
  EXPECT_FALSE(follow->IsLowered());

  // Dragging off a held tile restores the look the same way.
  THaldKeyPanel* stop = Panel()->KeyByTag(36);
  QTest::mousePress(stop, Qt::LeftButton);
  ASSERT_TRUE(controller_.WaitForKeys(2));
  // The point (-5, -5) lies outside the tile. A move event names no button of its own; the held
  // left button goes in the following argument, and that is what makes it a drag.
  QMouseEvent drag(QEvent::MouseMove, QPointF(-5, -5), stop->mapToGlobal(QPointF(-5, -5)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(stop, &drag);
  EXPECT_FALSE(stop->IsLowered());

  // This wait is meant to time out: 300 ms give a stray third event the chance to arrive before
  // the record is compared.
  EXPECT_FALSE(controller_.WaitForKeys(3, std::chrono::milliseconds(300))) << "a leave sent a key";
  // Only the two presses are on record. Leaving the tile resets its look and sends no release.
  EXPECT_EQ(controller_.Keys(), (std::vector<TKeyEvent>{{5, 1, command}, {36, 1, command}}));
}

TEST_F(HaldenGui, DisplayShowsTheControllersPictureStretchedTwice) {
  const QImage before = Panel()->LcdBitmap();
  // 192 columns with a margin of 2 on each side make 196; 64 rows with a margin of 3 above and 1
  // below make 68. The edge checks further down rest on these numbers.
  EXPECT_EQ(before.size(), QSize(196, 68));
  for (int y = 0; y < before.height(); y += 7)
    for (int x = 0; x < before.width(); x += 7) ASSERT_EQ(before.pixelColor(x, y), LcdMarginColor);

  test::TLcdPixels pixels{};
  // One byte holds eight rows of one column with bit 0 at the top, and 192 bytes make a band
  // across the display. Byte 192 therefore starts the second band, at row 8.
  pixels[0] = 0x01;    // column 0, row 0
  pixels[192] = 0x01;  // column 0, row 8
  controller_.SetLcdPixels(pixels);
  TFrmHaldenCtrl* panel = Panel();
  // Waits for the lower dot: column 0, row 8 lies at bitmap pixel (2, 3 + 8) once the margins are
  // added.
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return panel->LcdBitmap().pixelColor(2, 3 + 8) == LcdFontColor; }))
      << controller_.LcdQueries() << " display requests seen";
  const QImage bitmap = panel->LcdBitmap();
  EXPECT_EQ(bitmap.pixelColor(2, 3), LcdFontColor);
  EXPECT_EQ(bitmap.pixelColor(3, 3), LcdBackColor);
  EXPECT_EQ(bitmap.pixelColor(2, 4), LcdBackColor);
  EXPECT_EQ(bitmap.pixelColor(1, 3), LcdMarginColor);
  EXPECT_EQ(bitmap.pixelColor(2, 2), LcdMarginColor);
  // Column 191, row 63 is the last display pixel, at (191 + 2, 63 + 3) = (193, 66). One step right
  // or down is margin again.
  EXPECT_EQ(bitmap.pixelColor(193, 66), LcdBackColor);
  EXPECT_EQ(bitmap.pixelColor(194, 66), LcdMarginColor);
  EXPECT_EQ(bitmap.pixelColor(193, 67), LcdMarginColor);

  // On screen every bitmap pixel is a 2 x 2 block.
  const QImage shown = panel->imgLcd()->grab().toImage();
  ASSERT_EQ(shown.size(), QSize(392, 136));
  // Bitmap pixel (2, 3) covers screen pixels (4, 6) to (5, 7), and (2, 11) covers (4, 22) to (5,
  // 23). The points are opposite corners of those two blocks.
  for (QPoint p : {QPoint(4, 6), QPoint(5, 7), QPoint(4, 22), QPoint(5, 23)})
    EXPECT_EQ(shown.pixelColor(p), LcdFontColor) << p.x() << "," << p.y();
  EXPECT_EQ(shown.pixelColor(6, 6), LcdBackColor);
  EXPECT_EQ(shown.pixelColor(4, 8), LcdBackColor);
  EXPECT_EQ(shown.pixelColor(3, 6), LcdMarginColor);
}

TEST_F(HaldenGui, AMissingReplyLeavesThePictureAndAsksAgain) {
  TFrmHaldenCtrl* panel = Panel();
  panel->tmrDrawLcd().stop();
  controller_.SetAnswerLcd(false);
  // Replies already under way arrive and are drawn or dropped.
  ASSERT_TRUE(RepliesUnderWayAreIn());
  panel->tmrDrawLcdTimer();
  const QImage before = panel->LcdBitmap();
  const int queries = controller_.LcdQueries();

  // The tick takes what was filed and never waits for a reply (the bound
  // only catches a hang).
  QElapsedTimer tick;
  tick.start();
  panel->tmrDrawLcdTimer();
  EXPECT_LT(tick.elapsed(), 2000) << "the tick must not hold the UI thread";
  EXPECT_EQ(panel->LcdBitmap(), before);
  // A request still out is not doubled; a later tick asks again.
  EXPECT_TRUE(test::ProcessEventsUntil([&] {
    panel->tmrDrawLcdTimer();
    return controller_.LcdQueries() >= queries + 1;
  })) << "a new request goes out anyway";
  EXPECT_EQ(panel->LcdBitmap(), before);
}

// No reply can come without a command connection: the tick must not hold
// the window for it, on the page or in a dialog opened over it.
TEST(HaldenGuiUnreachable, DisplayTickDoesNotWaitWithoutAConnection) {
  test::QtApp();
  TfrmHaldenRem window(LoopbackConfig(test::ClosedLoopbackPort()));
  window.show();
  auto* panel = qobject_cast<TFrmHaldenCtrl*>(window.Page(Page::Ctrl));
  ASSERT_NE(panel, nullptr);
  panel->tmrDrawLcd().stop();
  ASSERT_FALSE(window.Driver().IsCommandConnected());
  // Twenty ticks that each waited for a reply (the 100 ms the display's
  // reply takes at most) would take two seconds; the bound is half of that,
  // loose for a loaded machine.
  constexpr int kTicks = 20;
  constexpr int kReplyWaitMs = 100;
  QElapsedTimer ticks;
  ticks.start();
  for (int i = 0; i < kTicks; ++i) panel->tmrDrawLcdTimer();
  EXPECT_LT(ticks.elapsed(), kTicks * kReplyWaitMs / 2)
      << "the tick waited for a reply that cannot come";
}

TEST_F(HaldenGui, ZReadoutShowsTheDriversHeight) {
  TFrmHaldenCtrl* panel = Panel();
  panel->tmrRefreshQegTimer();
  // Before the first reply there is no height to show, only the state.
  if (panel->LinkLoss()->Lost()) {
    EXPECT_TRUE(panel->lbl1()->text().startsWith(QStringLiteral("无应答"))) << panel->lbl1()->text().toStdString();
  }
  ASSERT_TRUE(test::ProcessEventsUntil([panel] { return !panel->LinkLoss()->Lost(); }));
  EXPECT_EQ(panel->lbl1()->text(), "0") << "every register of the controller is 0";
}

// Covers the decimal sign of the locale, no grouping of thousands, and precision: 0.1 + 0.2 must
// lose its binary rounding tail, while 123456789.123 keeps all twelve digits.
TEST(FormatZ, ShortestFormInTheLocale) {
  struct Case {
    double z;
    QLocale::Language language;
    const char* text;
  };
  const Case cases[] = {
      {0.0, QLocale::English, "0"},         {12.0, QLocale::English, "12"},
      {12.345, QLocale::English, "12.345"}, {-1.5, QLocale::English, "-1.5"},
      {-1.5, QLocale::German, "-1,5"},      {1234567.25, QLocale::English, "1234567.25"},
      {0.1 + 0.2, QLocale::English, "0.3"}, {-0.001, QLocale::English, "-0.001"},
      {123456789.123, QLocale::English, "123456789.123"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatZ(c.z, QLocale(c.language)), QString::fromUtf8(c.text)) << c.z;
}

TEST_F(HaldenGui, SettingsShowTheDriversAddressAndCancelChangesNothing) {
  QString shown;
  // Registered before the click, because a modal dialog runs its own event loop inside click():
  // the statement after it is reached only once this callback has closed the dialog.
  test::WhenModalOpens([&](QWidget* modal) {
    auto* dialog = qobject_cast<TdlgHaldenCfg*>(modal);
    ASSERT_NE(dialog, nullptr);
    shown = dialog->HostIP();
    dialog->edtHaldenTcpHost()->setText("127.0.0.2");
    dialog->btnCancel()->click();
  });
  window_->btnConfig()->click();
  EXPECT_EQ(shown, "127.0.0.1");
  EXPECT_EQ(window_->Driver().TcpHost(), "127.0.0.1");
}

TEST_F(HaldenGui, OkWithTheSameAddressKeepsTheConnection) {
  const int command = CommandConnection();
  const std::uint64_t host = window_->Driver().Resolver().Generation();
  test::WhenModalOpens([](QWidget* modal) { qobject_cast<TdlgHaldenCfg*>(modal)->btnOk()->click(); });
  window_->btnConfig()->click();
  EXPECT_EQ(window_->Driver().TcpHost(), "127.0.0.1");
  EXPECT_EQ(window_->Driver().Resolver().Generation(), host) << "the channels were told of a new host";

  // The command channel has served a request made after the OK.
  ASSERT_TRUE(RepliesUnderWayAreIn());
  QTest::mouseClick(Panel()->KeyByTag(31), Qt::LeftButton);
  ASSERT_TRUE(controller_.WaitForKeys(2));
  EXPECT_EQ(controller_.Keys(), (std::vector<TKeyEvent>{{31, 1, command}, {31, 0, command}}));
  const std::vector<int> closed = controller_.Closed();
  EXPECT_EQ(std::count(closed.begin(), closed.end(), command), 0) << "the command channel reconnected";
}

TEST_F(HaldenGui, OkHandsTheDriverTheNormalisedAddress) {
  struct Case {
    const char* typed;
    const char* driverHost;
  };
  // Decimal parts and no trailing dot: "010" is ten, not the resolver's octal eight.
  const Case cases[] = {{"127.000.000.010.", "127.0.0.10"}, {" 127.0.0.1", "127.0.0.1"}, {"$7F.0.0.x2", "127.0.0.2"}};
  // Each case gives a host other than the one before it, so none passes on a leftover value. In
  // the last, "$" and "x" both mark hexadecimal: $7F is 127 and x2 is 2.
  for (const Case& c : cases) {
    test::WhenModalOpens([&](QWidget* modal) {
      auto* dialog = qobject_cast<TdlgHaldenCfg*>(modal);
      dialog->edtHaldenTcpHost()->setText(QString::fromUtf8(c.typed));
      dialog->btnOk()->click();
    });
    window_->btnConfig()->click();
    EXPECT_EQ(window_->Driver().TcpHost(), c.driverHost) << c.typed;
  }
}

TEST_F(HaldenGui, NetworkTestPingsTheNormalisedAddress) {
  if (!OnlyLoopbackExists()) GTEST_SKIP() << "runs only where loopback is the only interface";
  if (!TIcmpClient().IcmpLib().Loaded()) GTEST_SKIP() << "no ICMP socket available here";
  TdlgHaldenCfg dialog(window_.get());
  // No resolver reads "$7F" as 127: only the normalised text reaches loopback.
  dialog.SetHostIP("$7F.0.0.1");
  dialog.btnCheckNetwork()->click();
  EXPECT_FALSE(dialog.lblNetworkStatus()->isHidden());
  EXPECT_TRUE(test::ProcessEventsUntil([&] { return !dialog.NetworkTest().Running(); }));
  // Four echoes, all answered on loopback, summed up as ping does.
  static const QRegularExpression summary(QString::fromUtf8(
      "^网络连接成功！\n4/4 应答，丢失 0%，往返 [\\d.]+/[\\d.]+/[\\d.]+ ms$"));
  EXPECT_TRUE(summary.match(dialog.lblNetworkStatus()->text()).hasMatch())
      << dialog.lblNetworkStatus()->text().toStdString();
  EXPECT_EQ(dialog.NetworkTest().Summary().sent, 4);
  EXPECT_LE(dialog.NetworkTest().Summary().minMs, dialog.NetworkTest().Summary().maxMs);
  EXPECT_EQ(dialog.HostIP(), "$7F.0.0.1") << "the test leaves the address as typed";
  EXPECT_EQ(window_->Driver().TcpHost(), "127.0.0.1");
}

// The whole way round on the simulated controller: its display, its keys and
// its height.
TEST(HaldenGuiOnSimulator, MirrorsTheDisplayFollowsKeysAndShowsZ) {
  test::QtApp();
  sim::THaldenSimOptions simOptions;
  // Port 0 lets the system pick a free port; the window is given the real one from sim.Port().
  simOptions.port = 0;
  sim::THaldenSim sim(simOptions);
  TfrmHaldenRem window(LoopbackConfig(sim.Port()));
  window.show();
  auto* panel = qobject_cast<TFrmHaldenCtrl*>(window.Page(Page::Ctrl));
  ASSERT_NE(panel, nullptr);

  // Builds the expected bitmap with the GUI's own drawing functions, so this compares what was
  // transferred. Where the pixels land is checked separately in
  // DisplayShowsTheControllersPictureStretchedTwice.
  auto showsSimulatorsDisplay = [&] {
    QImage expected = MakeBlankLcdBitmap();
    const auto pixels = sim.Lcd();
    DrawLcdPixels(expected, std::span<const std::uint8_t, LcdWidth * LcdHeight / 8>(pixels.data(), pixels.size()),
                  LcdBackColor, LcdFontColor, 1);
    return panel->LcdBitmap() == expected;
  };
  ASSERT_TRUE(test::ProcessEventsUntil(showsSimulatorsDisplay));
  const QImage menu = panel->LcdBitmap();

  QTest::mouseClick(panel->KeyByTag(26), Qt::LeftButton);  // down: the next menu line
  // Waits for the release (event 0) of key 26, so the whole click has reached the simulator before
  // the display is compared.
  ASSERT_TRUE(sim.WaitUntil([](const sim::THaldenSim& s) { return s.Stats().lastKey == 26 && s.Stats().lastKeyEvent == 0; },
                            std::chrono::seconds(10)));
  // Both conditions are needed: a match alone could be the old menu picture on both sides, and a
  // difference alone could be a picture the simulator no longer shows.
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return showsSimulatorsDisplay() && panel->LcdBitmap() != menu; }));

  window.Driver().MoveTo(-1.5);
  // Comparing with FormatZ's own output keeps the check independent of the decimal sign in the
  // machine's locale.
  EXPECT_TRUE(test::ProcessEventsUntil([&] { return panel->lbl1()->text() == FormatZ(-1.5); }))
      << "Z shows " << panel->lbl1()->text().toStdString();
}

// With the display tick stopped, a key release and a new command connection
// each ask for a display image at once, and the image is drawn when it comes.
TEST(HaldenGuiOnSimulator, DisplayIsAskedForAtAKeyReleaseAndAtEachNewConnection) {
  test::QtApp();
  sim::THaldenSimOptions simOptions;
  simOptions.port = 0;
  sim::THaldenSim sim(simOptions);
  TfrmHaldenRem window(LoopbackConfig(sim.Port()));
  window.show();
  auto* panel = qobject_cast<TFrmHaldenCtrl*>(window.Page(Page::Ctrl));
  ASSERT_NE(panel, nullptr);
  const QImage blank = panel->LcdBitmap();
  // Connected, and the simulator's menu drawn: a reply still under way
  // brings the same menu, since no key has been pressed.
  ASSERT_TRUE(test::ProcessEventsUntil(
      [&] { return window.Driver().IsConnected() && panel->LcdBitmap() != blank; }));
  panel->tmrDrawLcd().stop();
  const QImage menu = panel->LcdBitmap();

  const auto queries = sim.Stats().lcdQueries;
  QTest::mouseClick(panel->KeyByTag(26), Qt::LeftButton);  // down: the next menu line
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return sim.Stats().lcdQueries > queries; }))
      << "the release did not ask for the display";
  EXPECT_TRUE(test::ProcessEventsUntil([&] { return panel->LcdBitmap() != menu; }))
      << "the image that came was not drawn without a tick";

  // A new command connection asks at once, with no tick running.
  const auto connections = sim.Connections().size();
  sim.CloseConnections();
  EXPECT_TRUE(test::ProcessEventsUntil([&] {
    const auto log = sim.Connections();
    for (std::size_t i = connections; i < log.size(); ++i)
      if (log[i].firstLcdQueryAt != std::chrono::steady_clock::time_point{}) return true;
    return false;
  })) << "no display query on the new connection";
}

// The status bar against the simulated controller: connected with the
// refresh rate, the controller gone, a vision port another program holds and
// a shared block that cannot be made.
class HaldenStatusBar : public ::testing::Test {
 protected:
  HaldenStatusBar() { test::QtApp(); }

  static THaldenDrvConfig ServicesConfig(std::uint16_t controllerPort, std::uint16_t visionPort,
                                         const std::string& blockName) {
    THaldenDrvConfig config = LoopbackConfig(controllerPort);
    config.visionEnabled = true;
    config.visionListenAddr = "127.0.0.1";
    config.visionPort = visionPort;
    config.shmEnabled = true;
    config.shmName = blockName;
    return config;
  }
  // The process id keeps test programs that run side by side from sharing a block.
  static std::string BlockName(const char* what) {
    return "HaldStatusTest-" + std::to_string(QCoreApplication::applicationPid()) + "-" + what;
  }
  // The bar follows changes by itself, within a second.
  static bool Shows(QLabel* label, const QString& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Polls the tooltip while the event loop runs and returns as soon as the text contains the
    // part, so the long limit costs time only on failure.
    return test::ProcessEventsUntil([&] { return label->toolTip().contains(part); }, limit);
  }
};

TEST_F(HaldenStatusBar, ShowsTheLinksAndFollowsAStoppedController) {
  sim::THaldenSimOptions simOptions;
  simOptions.listenAddr = "127.0.0.1";
  simOptions.port = 0;
  // Held by pointer so that the test can destroy the controller while the window is still open.
  auto sim = std::make_unique<sim::THaldenSim>(simOptions);
  const std::string block = BlockName("ok");
  TfrmHaldenRem window(ServicesConfig(sim->Port(), 0, block));
  window.show();
  const QString address = QStringLiteral("127.0.0.1:%1").arg(sim->Port());
  ASSERT_TRUE(Shows(window.lblLinkController(), QString::fromUtf8("控制器 %1 已连接，寄存器").arg(address)))
      << window.lblLinkController()->toolTip().toStdString();
  EXPECT_FALSE(window.lblLinkController()->property("trouble").toBool());
  // The configuration asked for vision port 0, so the port actually in use has to come from the
  // driver.
  const auto visionPort = window.Driver().VisionStatus()->port;
  EXPECT_EQ(window.lblLinkVision()->toolTip(),
            QString::fromUtf8("视觉端口 127.0.0.1:%1，0 个客户端").arg(visionPort));
  EXPECT_EQ(window.lblLinkBlock()->toolTip(), QString::fromUtf8("共享块 %1").arg(QString::fromStdString(block)));
  // The rate shows as a whole number of replies a second, not 0.
  const QRegularExpression rate(QString::fromUtf8("寄存器 ([0-9]+) 次/秒"));
  ASSERT_TRUE(Shows(window.lblLinkController(), QString::fromUtf8("次/秒")));
  // The rate climbs after the link comes up, so this polls until the captured number exceeds 10
  // and does not judge the first value shown.
  EXPECT_TRUE(test::ProcessEventsUntil([&] {
    const auto match = rate.match(window.lblLinkController()->toolTip());
    return match.hasMatch() && match.captured(1).toInt() > 10;
  }));

  sim.reset();
  // Both channels lose it at once, for one reason: the bar says it once.
  const QString controller = QString::fromUtf8("控制器 %1 ").arg(address);
  // "Reconnecting" may be over before it is seen. If it never shows within the limit, the second
  // call accepts the later "cannot connect" text.
  EXPECT_TRUE(Shows(window.lblLinkController(), controller + QString::fromUtf8("重新连接中，自 ")) ||
              Shows(window.lblLinkController(), controller + QString::fromUtf8("无法连接，自 ")))
      << window.lblLinkController()->toolTip().toStdString();
  EXPECT_TRUE(window.lblLinkController()->property("trouble").toBool());
  // Whichever text came first, the bar must end at "cannot connect" when no attempt succeeds.
  EXPECT_TRUE(Shows(window.lblLinkController(), controller + QString::fromUtf8("无法连接，自 ")))
      << "after a few seconds without success: " << window.lblLinkController()->toolTip().toStdString();
}

TEST_F(HaldenStatusBar, ShowsAVisionPortTakenAndABlockThatCannotBeMade) {
  // Lives to the end of the test, so the port stays taken for as long as the window tries to
  // listen on it. The 300-character block name below is too long to be created.
  TZqTcpServer holder("127.0.0.1", 0);  // another program on the vision port
  TfrmHaldenRem window(ServicesConfig(test::ClosedLoopbackPort(), holder.Port(), std::string(300, 'x')));
  window.show();
  // The expected text stops at the colon: the reason after it comes from the system and differs
  // between platforms.
  EXPECT_TRUE(Shows(window.lblLinkVision(),
                    QString::fromUtf8("视觉端口 127.0.0.1:%1 无法监听：").arg(holder.Port())))
      << window.lblLinkVision()->toolTip().toStdString();
  EXPECT_TRUE(window.lblLinkVision()->property("trouble").toBool());
  EXPECT_TRUE(Shows(window.lblLinkBlock(), QString::fromUtf8("无法创建：")))
      << window.lblLinkBlock()->toolTip().toStdString();
  // The closed controller port adds a third fault, and each label has to report its own while the
  // others are failing too.
  EXPECT_TRUE(Shows(window.lblLinkController(), QString::fromUtf8("无法连接，自 ")))
      << window.lblLinkController()->toolTip().toStdString();
}
