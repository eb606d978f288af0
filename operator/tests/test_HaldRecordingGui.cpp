// The window's record action on the offscreen platform: start and stop from
// the action, and a recording that a full disk ends tells the operator in a
// message that does not stop the program.
#include <gtest/gtest.h>

#include <QAction>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QToolButton>
#include <map>
#include <set>

#include "HaldRecording.h"
#include "HaldenRem.h"
#include "QtTestApp.h"
#include "THaldenSim.h"
#include "TPcapng.h"
#include "TRecordedController.h"
#include "wait_until.h"
#include "link_test_support.h"

using namespace halden;

namespace {

class HaldRecordingGui : public ::testing::Test {
 protected:
  HaldRecordingGui() {
    test::QtApp();
    sim::THaldenSimOptions options;
    options.port = 0;
    controller_ = std::make_unique<sim::THaldenSim>(options);
    window_ = std::make_unique<TfrmHaldenRem>(LinkOnlyDriverConfig("127.0.0.1", controller_->Port()));
    window_->show();
  }

  std::unique_ptr<sim::THaldenSim> controller_;
  std::unique_ptr<TfrmHaldenRem> window_;
};

TEST_F(HaldRecordingGui, TheActionStopsWhatItStarted) {
  QAction* action = window_->actRecord();
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(window_->btnRecord()->defaultAction(), action);
  EXPECT_FALSE(action->isChecked());
  EXPECT_EQ(action->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));

  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("session.pcapng"));
  QString error;
  ASSERT_TRUE(window_->Recording().Start(file, &error)) << error.toStdString();
  EXPECT_TRUE(action->isChecked());
  EXPECT_TRUE(action->toolTip().contains(file));
  ASSERT_TRUE(test::ProcessEventsUntil(
      [&] { return controller_->Stats().registerQueries >= 100 && controller_->Stats().lcdQueries >= 3; }));
  action->trigger();  // stops: the file is whole at once
  EXPECT_FALSE(window_->Recording().Active());
  EXPECT_FALSE(action->isChecked());
  std::string loadError;
  const auto recording = sim::TRecordedController::Load(file.toStdString(), loadError);
  ASSERT_TRUE(recording) << loadError;
  EXPECT_FALSE(recording->registers.empty());
  EXPECT_FALSE(recording->displays.empty()) << "the front panel's display queries";

  EXPECT_FALSE(window_->Recording().Start(dir.filePath(QStringLiteral("no/such/dir/x.pcapng")), &error));
  EXPECT_TRUE(error.contains(QStringLiteral("no/such/dir"))) << error.toStdString();
  EXPECT_FALSE(action->isChecked());
}

// Windows has no device that is always full; the failed write's path is the
// same code on both systems.
#ifndef _WIN32
TEST_F(HaldRecordingGui, AFullDiskEndsTheRecordingWithAMessage) {
  QString error;
  ASSERT_TRUE(window_->Recording().Start(QStringLiteral("/dev/full"), &error)) << error.toStdString();
  QMessageBox* box = nullptr;
  ASSERT_TRUE(test::ProcessEventsUntil([&] {
    box = window_->findChild<QMessageBox*>(QStringLiteral("recordingStoppedBox"));
    return box != nullptr && box->isVisible();
  }));
  EXPECT_TRUE(box->text().contains(QStringLiteral("No space left on device"))) << box->text().toStdString();
  EXPECT_FALSE(window_->Recording().Active());
  EXPECT_FALSE(window_->actRecord()->isChecked());
  // The message waits for the operator; the link goes on meanwhile.
  const auto before = controller_->Stats().registerQueries;
  EXPECT_TRUE(test::ProcessEventsUntil([&] { return controller_->Stats().registerQueries > before + 100; }));
  box->accept();
}
#endif

// At exit every connection of the recording is closed in the file, so that
// capture tools see each stream end.
TEST_F(HaldRecordingGui, ExitClosesEveryStreamInTheFile) {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("exit.pcapng"));
  QString error;
  ASSERT_TRUE(window_->Recording().Start(file, &error)) << error.toStdString();
  ASSERT_TRUE(test::ProcessEventsUntil([&] {
    return controller_->Stats().registerQueries >= 50 && window_->Recording().Active() &&
           controller_->OpenConnections() == 2;
  }));
  window_.reset();  // the program ends with its window
  std::string readError;
  const auto packets = pcapng::ReadFile(file.toStdString(), readError);
  ASSERT_TRUE(packets) << readError;
  std::map<std::uint16_t, int> finsByClientPort;
  std::set<std::uint16_t> clientPorts;
  for (const auto& p : *packets) {
    const bool toController = p.segment.dstPort == controller_->Port();
    const std::uint16_t client = toController ? p.segment.srcPort : p.segment.dstPort;
    clientPorts.insert(client);
    if (p.segment.flags & pcapng::tcp::Fin) ++finsByClientPort[client];
  }
  ASSERT_FALSE(clientPorts.empty());
  for (const std::uint16_t port : clientPorts) EXPECT_EQ(finsByClientPort[port], 2) << "connection from " << port;
}

// The status bar names the file being written, its size and the time so
// far, and follows the series of files of a size limit.
TEST_F(HaldRecordingGui, TheStatusBarShowsTheRunningRecording) {
  auto* status = window_->findChild<QLabel*>(QStringLiteral("recordingStatus"));
  ASSERT_NE(status, nullptr);
  EXPECT_FALSE(status->isVisible());
  QTemporaryDir dir;
  QString error;
  ASSERT_TRUE(window_->Recording().Start(dir.filePath(QStringLiteral("s.pcapng")), {8000, 0}, &error))
      << error.toStdString();
  // A later file of the series, its size and the time reach the label.
  // (The traffic that fills them comes as fast as the machine polls.)
  const QRegularExpression shown(QStringLiteral(R"(s_(\d{5})_\d{14}\.pcapng  \d+(\.\d+)? (bytes|KiB)  \d+:\d\d:\d\d$)"));
  ASSERT_TRUE(test::ProcessEventsUntil(
      [&] {
        const auto match = shown.match(status->text());
        return status->isVisible() && match.hasMatch() && match.captured(1).toInt() >= 3;
      },
      6 * test::kPatience))
      << status->text().toStdString();
  EXPECT_EQ(status->toolTip(), window_->Recording().Status().file);
  window_->Recording().Stop();
  EXPECT_FALSE(status->isVisible());
}

// The action asks in a dialog for the file, the size limit and the number of
// files. Values the command line refuses are refused there with the same
// messages, and the dialog stays open with what was typed; accepted ones
// start a series of files that the status bar follows.
TEST_F(HaldRecordingGui, TheDialogTakesTheLimitsOfTheCommandLine) {
  window_->actRecord()->trigger();
  const QPointer<THaldRecordDialog> dialog = window_->findChild<THaldRecordDialog*>(QStringLiteral("recordDialog"));
  ASSERT_FALSE(dialog.isNull());
  ASSERT_TRUE(test::ProcessEventsUntil([&] { return dialog->isVisible(); }));
  auto* buttons = dialog->findChild<QDialogButtonBox*>();
  ASSERT_NE(buttons, nullptr);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  QTemporaryDir dir;
  struct Case {
    QString file, limit, files, error;  // error: the message shown, as the command line gives it
  };
  const QString file = dir.filePath(QStringLiteral("s.pcapng"));
  const Case refused[] = {
      {file, "100", "", "--record-limit needs a size of at least 4k, such as 100M, not '100'"},
      {file, "-5M", "", "--record-limit needs a size of at least 4k, such as 100M, not '-5M'"},
      {file, "M", "", "--record-limit needs a size of at least 4k, such as 100M, not 'M'"},
      {file, "99999999999999G", "", "--record-limit needs a size of at least 4k, such as 100M, not '99999999999999G'"},
      {file, "1M", "0", "--record-files needs a number from 1 to 100000, not '0'"},
      {file, "1M", "many", "--record-files needs a number from 1 to 100000, not 'many'"},
      {file, "", "3", "--record-files goes with --record-limit"},
      {dir.filePath(QStringLiteral("no/such/dir/x.pcapng")), "8k", "2", "no/such/dir"},
  };
  for (const Case& c : refused) {
    dialog->FileEdit()->setText(c.file);
    dialog->LimitEdit()->setText(c.limit);
    dialog->FilesEdit()->setText(c.files);
    ok->click();
    const std::string what = (c.limit + " / " + c.files).toStdString();
    EXPECT_TRUE(dialog->isVisible()) << what;
    EXPECT_TRUE(dialog->ErrorLabel()->isVisible()) << what;
    EXPECT_TRUE(dialog->ErrorLabel()->text().contains(c.error)) << what << ": " << dialog->ErrorLabel()->text().toStdString();
    EXPECT_FALSE(window_->Recording().Active()) << what;
    EXPECT_FALSE(window_->actRecord()->isChecked()) << what;
    EXPECT_EQ(dialog->LimitEdit()->text(), c.limit) << "what was typed stays";
  }
  // The same messages as the command line's own.
  QString error;
  EXPECT_FALSE(ParseRecordLimit(QStringLiteral("100"), &error));
  EXPECT_EQ(error, refused[0].error);

  dialog->FileEdit()->setText(file);
  dialog->LimitEdit()->setText(QStringLiteral("8k"));
  dialog->FilesEdit()->setText(QStringLiteral("2"));
  ok->click();
  ASSERT_TRUE(window_->Recording().Active());
  EXPECT_TRUE(window_->actRecord()->isChecked());
  EXPECT_TRUE(test::ProcessEventsUntil([&] { return dialog.isNull(); })) << "closed and gone";

  // The files rotate at 8 kB, two are kept, and the status bar follows the
  // one being written.
  auto* status = window_->findChild<QLabel*>(QStringLiteral("recordingStatus"));
  ASSERT_NE(status, nullptr);
  const QRegularExpression shown(QStringLiteral(R"(s_(\d{5})_\d{14}\.pcapng  \d+(\.\d+)? (bytes|KiB)  0:00:\d\d$)"));
  const auto recordings = [&] {
    return QDir(dir.path()).entryList({QStringLiteral("s_*.pcapng")}, QDir::Files);
  };
  ASSERT_TRUE(test::ProcessEventsUntil([&] {
    const auto match = shown.match(status->text());
    return status->isVisible() && match.hasMatch() && match.captured(1).toInt() >= 4;
  })) << status->text().toStdString();
  EXPECT_EQ(status->toolTip(), window_->Recording().Status().file);
  EXPECT_TRUE(recordings().contains(QFileInfo(status->toolTip()).fileName())) << "the file shown is on disk";
  window_->Recording().Stop();
  EXPECT_EQ(recordings().size(), 2) << "only the last two are kept";
  EXPECT_FALSE(status->isVisible());
}

}  // namespace
