// The address check, its conversion rules and the settings dialog.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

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
  QString shown;
  test::WhenModalOpens([&](QWidget* modal) {
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      shown = box->text();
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
}

TEST_F(SettingsDialog, EnterAcceptsAndEscapeCancels) {
  {
    TdlgHaldenCfg dialog;
    dialog.SetHostIP("10.1.1.188.");
    QTimer::singleShot(0, &dialog, [&] { QTest::keyClick(dialog.edtHaldenTcpHost(), Qt::Key_Return); });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.HostIP(), "10.1.1.188.");
  }
  {
    TdlgHaldenCfg dialog;
    dialog.SetHostIP("10.1.1.188");
    QTimer::singleShot(0, &dialog, [&] { QTest::keyClick(dialog.edtHaldenTcpHost(), Qt::Key_Escape); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
  }
  {
    TdlgHaldenCfg dialog;
    QTimer::singleShot(0, &dialog, [&] { dialog.close(); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
  }
}
