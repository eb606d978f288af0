// The address check, its conversion rules and the settings dialog.
#include <gtest/gtest.h>

#include <memory>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QFile>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "HaldCfgDlg.h"
#include "QtTestApp.h"

using namespace halden;

namespace {

struct AddressCase {
  const char* text;
  bool accepted;
  const char* normalized;
};

const AddressCase AddressCases[] = {
    {"10.1.1.188", true, "10.1.1.188"},
    {"10.1.1.255", false, "10.1.1.255"},
    {"10.1.1", false, "10.1.1"},
    {"10..1.1", false, "10..1.1"},
    {"256.1.1.1", false, "256.1.1.1"},
    {"", false, ""},
    {"10.1.1.188.", true, "10.1.1.188"},
    {"10.1.1.188..", false, "10.1.1.188.."},
    {" 10.1.1.188", true, "10.1.1.188"},
    {"10.1.1.188 ", false, "10.1.1.188 "},
    {"010.001.001.188", true, "10.1.1.188"},
    {"$A.x1.0x1.+188", true, "10.1.1.188"},
    {"-1.1.1.1", false, "-1.1.1.1"},
    {"controller.local", false, "controller.local"},
    {"10.1.1.0xBC", true, "10.1.1.188"},
    {"10.1.1.0xFF", false, "10.1.1.255"},
};

}  // namespace

TEST(CheckHostIP, AcceptsAndRefusesAddresses) {
  for (const AddressCase& c : AddressCases) {
    const QString text = QString::fromUtf8(c.text);
    EXPECT_EQ(CheckHostIP(text), c.accepted) << '"' << c.text << '"';
    EXPECT_EQ(NormalizeIP(text), QString::fromUtf8(c.normalized)) << '"' << c.text << '"';
  }
}

TEST(TextToInt, FollowsTheProgramsConversionRules) {
  struct Case {
    const char* text;
    std::optional<int> value;
  };
  const Case cases[] = {
      {"0", 0},           {"  42", 42},       {"+7", 7},          {"-7", -7},
      {"$ff", 255},       {"xFF", 255},       {"0X1f", 31},       {"-$10", -16},
      {"2147483647", 2147483647},             {"-2147483648", std::numeric_limits<int>::min()},
      {"2147483648", std::nullopt},           {"$FFFFFFFF", -1},  {"$100000000", std::nullopt},
      {"", std::nullopt}, {" ", std::nullopt}, {"-", std::nullopt}, {"$", std::nullopt},
      {"0x", std::nullopt}, {"1 ", std::nullopt}, {"1a", std::nullopt}, {"١", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(TextToInt(QString::fromUtf8(c.text)), c.value) << '"' << c.text << '"';
}

TEST(SplitAddressParts, DropsOnlyAFinalEmptyPart) {
  EXPECT_EQ(SplitAddressParts(""), QStringList{});
  EXPECT_EQ(SplitAddressParts("."), QStringList{""});
  EXPECT_EQ(SplitAddressParts("a..b."), (QStringList{"a", "", "b"}));
  EXPECT_EQ(SplitAddressParts(".a"), (QStringList{"", "a"}));
}

class SettingsDialog : public ::testing::Test {
 protected:
  void SetUp() override { test::QtApp(); }
};

TEST_F(SettingsDialog, HasTheLayoutAndTexts) {
  TdlgHaldenCfg dialog;
  EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Halden配置"));
  EXPECT_EQ(dialog.size(), QSize(393, 153));
  EXPECT_EQ(dialog.edtHaldenTcpHost()->geometry(), QRect(88, 16, 113, 25));
  EXPECT_EQ(dialog.btnOk()->text(), QString::fromUtf8("确定"));
  EXPECT_EQ(dialog.btnCancel()->text(), QString::fromUtf8("取消"));
  EXPECT_EQ(dialog.btnCheckNetwork()->text(), QString::fromUtf8("测试网络连接"));
  EXPECT_TRUE(dialog.btnOk()->isDefault());
  EXPECT_TRUE(dialog.lblNetworkStatus()->isHidden());
  dialog.SetHostIP("10.1.1.188");
  EXPECT_EQ(dialog.HostIP(), "10.1.1.188");
}

TEST_F(SettingsDialog, RefusedAddressShowsErrorAndStaysOpen) {
  TdlgHaldenCfg dialog;
  dialog.SetHostIP("10.1.1.255");
  // The line an earlier test left, about another address.
  dialog.lblNetworkStatus()->setText(QString::fromUtf8("网络连接成功！"));
  dialog.lblNetworkStatus()->show();
  QString shown;
  QString why;
  test::WhenModalOpens([&](QWidget* modal) {
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      shown = box->text();
      why = box->informativeText();
      box->accept();
    } else {
      modal->close();
    }
  });
  QTimer::singleShot(0, &dialog, [&] {
    // After the message box, the dialog is still open: end it from here.
    QTimer::singleShot(0, &dialog, [&] {
      test::WhenModalOpens([&](QWidget* modal) {
        EXPECT_EQ(modal, &dialog);
        EXPECT_EQ(dialog.HostIP(), "10.1.1.255");
        dialog.btnCancel()->click();
      });
    });
    dialog.btnOk()->click();
  });
  EXPECT_EQ(dialog.exec(), QDialog::Rejected);
  EXPECT_EQ(shown, QString::fromUtf8("IP地址输入错误!"));
  EXPECT_EQ(why, QString::fromUtf8("第 4 部分“255”不是 0 到 254 的整数"));
  EXPECT_TRUE(dialog.lblNetworkStatus()->isHidden()) << "the old result line is gone";
}

TEST(WhyNotHostIP, NamesThePartThatFails) {
  test::QtApp();
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.1.188", ""},
      {"10.1.1.188.", ""},
      {"10.1.1", "地址需要 4 个部分，这里有 3 个"},
      {"", "地址需要 4 个部分，这里有 0 个"},
      {"10..1.1", "第 2 部分“”不是 0 到 254 的整数"},
      {"256.1.1.1", "第 1 部分“256”不是 0 到 254 的整数"},
      {"10.1.1.188 ", "第 4 部分“188 ”不是 0 到 254 的整数"},
      {"cnc.local.a.b", "第 1 部分“cnc”不是 0 到 254 的整数"},
  };
  for (const auto& [text, why] : cases) {
    EXPECT_EQ(WhyNotHostIP(QString::fromUtf8(text)), QString::fromUtf8(why)) << text;
    EXPECT_EQ(CheckHostIP(QString::fromUtf8(text)), std::string(why).empty()) << text;
  }
}

// Enter presses the button that has the focus; "确定" only while no other
// button has it (in the edit, say). Esc and the frame cancel.
TEST_F(SettingsDialog, EnterPressesTheFocusedButtonAndEscapeCancels) {
  struct Case {
    const char* focus;  // "edit", "ok", "cancel"
    Qt::Key key;
    int result;
  };
  const Case cases[] = {{"edit", Qt::Key_Return, QDialog::Accepted}, {"ok", Qt::Key_Enter, QDialog::Accepted},
                        {"cancel", Qt::Key_Return, QDialog::Rejected}, {"edit", Qt::Key_Escape, QDialog::Rejected}};
  for (const Case& c : cases) {
    TdlgHaldenCfg dialog;
    dialog.SetHostIP("10.1.1.188.");
    QTimer::singleShot(0, &dialog, [&] {
      const std::string focus = c.focus;
      QWidget* target = focus == "edit"  ? static_cast<QWidget*>(dialog.edtHaldenTcpHost())
                        : focus == "ok" ? static_cast<QWidget*>(dialog.btnOk())
                                        : static_cast<QWidget*>(dialog.btnCancel());
      EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
      target->setFocus();
      QTest::keyClick(target, c.key);
      // A key that closed nothing must not leave the loop waiting.
      QTimer::singleShot(200, &dialog, [&] { dialog.done(-1); });
    });
    EXPECT_EQ(dialog.exec(), c.result) << c.focus << " " << c.key;
    EXPECT_EQ(dialog.HostIP(), "10.1.1.188.");
  }
  TdlgHaldenCfg dialog;
  QTimer::singleShot(0, &dialog, [&] { dialog.close(); });
  EXPECT_EQ(dialog.exec(), QDialog::Rejected);
}

// The dialog opens on the first control in tab order, the network test, and
// Enter there runs the test instead of accepting the address.
TEST_F(SettingsDialog, EnterOnTheNetworkTestRunsItAndKeepsTheDialogOpen) {
  TdlgHaldenCfg dialog;
  dialog.SetHostIP("127.0.0.1");
  QWidget* focusAtOpen = nullptr;
  bool openAfterEnter = false;
  QTimer::singleShot(0, &dialog, [&] {
    EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
    focusAtOpen = QApplication::focusWidget();
    QTest::keyClick(dialog.btnCheckNetwork(), Qt::Key_Return);
    QTimer::singleShot(50, &dialog, [&] {
      openAfterEnter = dialog.isVisible();
      dialog.btnCancel()->click();
    });
  });
  EXPECT_EQ(dialog.exec(), QDialog::Rejected);
  EXPECT_EQ(focusAtOpen, dialog.btnCheckNetwork());
  EXPECT_TRUE(openAfterEnter);
  EXPECT_FALSE(dialog.lblNetworkStatus()->isHidden()) << "the test ran";
}

// Where no ICMP socket is allowed, the test runs the system's ping: four
// echoes, a 2 s limit, the normalised address as one argument, and its
// summary shown. The window
// keeps running meanwhile.
class NetworkTestWithoutSockets : public SettingsDialog {
 protected:
  // A ping that records its arguments, takes a while and exits with the code.
  QString FakePing(int exitCode) {
    const QString path = dir_.filePath(QStringLiteral("ping-%1").arg(exitCode));
    QFile script(path);
    EXPECT_TRUE(script.open(QIODevice::WriteOnly));
    // Its summary as iputils' ping writes it.
    const char* summary = exitCode == 0 ? "4 packets transmitted, 3 received, 25% packet loss, time 603ms\n"
                                          "rtt min/avg/max/mdev = 0.031/0.042/0.060/0.011 ms\n"
                                        : "4 packets transmitted, 0 received, 100% packet loss, time 3062ms\n";
    // It answers once the test lets it go (Release), so that the window is
    // seen running while it waits.
    script.write(QStringLiteral("#!/bin/sh\nprintf '%s|' \"$@\" > '%1'\n"
                                "while [ ! -e '%4' ]; do sleep 0.01; done\ncat <<'END'\n%3END\nexit %2\n")
                     .arg(ArgsFile())
                     .arg(exitCode)
                     .arg(QString::fromLatin1(summary))
                     .arg(GoFile())
                     .toUtf8());
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    return path;
  }
  QString ArgsFile() const { return dir_.filePath(QStringLiteral("args")); }
  // While it does not exist, the fake pings wait.
  QString GoFile() const { return dir_.filePath(QStringLiteral("go")); }
  void Release() const {
    QFile go(GoFile());
    EXPECT_TRUE(go.open(QIODevice::WriteOnly));
  }
  QString RecordedArgs() const {
    QFile file(ArgsFile());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  // Runs the test in the dialog; returns the status text at its end and
  // counts the event-loop ticks while it ran. The fake ping is let go at
  // the fifth tick: a window that did not run on while ping did never
  // gets its answer.
  QString RunTest(const QString& pingProgram, const QString& address, int* ticks = nullptr) {
    QFile::remove(GoFile());
    TdlgHaldenCfg dialog(nullptr, TNetworkTestOptions{{}, pingProgram, 2000});
    dialog.SetHostIP(address);
    dialog.show();
    int tickCount = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      if (++tickCount == 5) Release();
    });
    tick.start(10);
    dialog.btnCheckNetwork()->click();
    EXPECT_FALSE(dialog.btnCheckNetwork()->isEnabled()) << "one test at a time";
    EXPECT_EQ(dialog.lblNetworkStatus()->text(), QString::fromUtf8("网络连接中，请等待..."));
    EXPECT_TRUE(test::ProcessEventsUntil([&] { return !dialog.NetworkTest().Running(); }));
    if (ticks) *ticks = tickCount;
    EXPECT_TRUE(dialog.btnCheckNetwork()->isEnabled());
    return dialog.lblNetworkStatus()->text();
  }

  QTemporaryDir dir_;
};

#ifndef _WIN32
TEST_F(NetworkTestWithoutSockets, RunsPingWithFourEchoesAndTheNormalisedAddress) {
  int ticks = 0;
  EXPECT_EQ(RunTest(FakePing(0), "$7F.0.0.1", &ticks),
            QString::fromUtf8("网络连接成功！\n3/4 应答，丢失 25%，往返 0.031/0.042/0.060 ms"));
  EXPECT_EQ(RecordedArgs(), "-n|-c|4|-i|0.2|-W|2|--|127.0.0.1|");
  EXPECT_GE(ticks, 5) << "the window kept running while ping did";
  EXPECT_EQ(RunTest(FakePing(1), "10.1.1.188"), QString::fromUtf8("网络连接失败，请重试！\n0/4 应答，丢失 100%"));
}

// Closing the dialog does not wait for the echo: the test runs to its own
// end afterwards (ping is not killed) and then goes.
TEST_F(NetworkTestWithoutSockets, ClosingTheDialogDuringATestClosesAtOnce) {
  const QString ended = dir_.filePath(QStringLiteral("ended"));
  const QString slowPing = dir_.filePath(QStringLiteral("slow-ping"));
  {
    QFile script(slowPing);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\nwhile [ ! -e '%2' ]; do sleep 0.01; done\ntouch '%1'\n")
                     .arg(ended, GoFile())
                     .toUtf8());
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
  }
  auto dialog = std::make_unique<TdlgHaldenCfg>(nullptr, TNetworkTestOptions{{}, slowPing, 2000});
  dialog->SetHostIP("127.0.0.1");
  dialog->show();
  dialog->btnCheckNetwork()->click();
  ASSERT_TRUE(dialog->NetworkTest().Running());
  QPointer<const TNetworkTest> test(&dialog->NetworkTest());
  // Ping runs until it is let go, after the dialog is gone: a close that
  // waited for it would wait until its time limit kills it.
  dialog->close();
  dialog.reset();
  EXPECT_FALSE(test.isNull()) << "the test was ended, not left to finish";
  EXPECT_FALSE(QFile::exists(ended));
  Release();
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return test.isNull(); })) << "the finished test never went";
  EXPECT_TRUE(QFile::exists(ended)) << "ping was killed instead of ending on its own";
}

TEST_F(NetworkTestWithoutSockets, AnAddressThatLooksLikeAnOptionStaysAnAddress) {
  RunTest(FakePing(2), "-f");
  EXPECT_EQ(RecordedArgs(), "-n|-c|4|-i|0.2|-W|2|--|-f|");
}

TEST_F(NetworkTestWithoutSockets, SaysWhyWhenThereIsNoPingEither) {
  const QString text = RunTest(dir_.filePath("no-such-ping"), "127.0.0.1");
  EXPECT_TRUE(text.startsWith(QString::fromUtf8("无法在本机测试网络："))) << text.toStdString();
  EXPECT_TRUE(text.contains("net.ipv4.ping_group_range")) << text.toStdString();
}

TEST_F(NetworkTestWithoutSockets, TheSystemsPingAnswersOnLoopback) {
  if (QStandardPaths::findExecutable("ping").isEmpty()) GTEST_SKIP() << "iputils-ping is not installed";
  EXPECT_TRUE(RunTest("ping", "127.0.0.1").startsWith(QString::fromUtf8("网络连接成功！\n4/4 应答，丢失 0%，往返 ")));
}
#else
// Windows' echo needs no privilege, so its ping program is no fallback:
// without an echo handle the dialog says why, and Wine's ping.exe, which
// would answer on loopback, is not started.
TEST_F(NetworkTestWithoutSockets, OnWindowsSaysThatTheEchoCannotBeOpened) {
  const QString text = RunTest("ping", "127.0.0.1");
  EXPECT_TRUE(text.startsWith(QString::fromUtf8("无法在本机测试网络："))) << text.toStdString();
  EXPECT_TRUE(text.contains("IcmpCreateFile")) << text.toStdString();
  EXPECT_FALSE(text.contains("ping_group_range")) << text.toStdString();
}
#endif
