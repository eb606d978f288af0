/*
 * Runs a recording of the driver's traffic and gives the window its controls for it. A start
 * builds a recorder and attaches it to the driver's traffic tap; an end, on request or after a
 * failed write, detaches it first and then lets it go. The action and the status label follow the
 * Started and Stopped signals, so they stay right whichever caller starts or stops the recording.
 * The dialog's OK checks the fields with parse functions that the command line shares, and closes
 * the dialog only once a recording has started.
 */
#include "HaldRecording.h"

#include <QAction>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>
#include <QTimer>
#include <QMessageBox>
#include <QWidget>
#include <stdexcept>

#include "THaldRecorder.h"
#include "uHaldenDrv.h"

namespace halden {

THaldRecording::THaldRecording(THaldenDrv& driver, QObject* parent) : QObject(parent), driver_(driver) {}

// Detaches the tap before letting the recorder go, as Stop does, but emits no Stopped: nothing is
// told of an end at shutdown.
THaldRecording::~THaldRecording() {
  driver_.TrafficTap().Attach(nullptr);
  // The program is ending, and its connections with it: the file says so.
  if (recorder_) recorder_->CloseOpenStreams();
  recorder_.reset();
}

bool THaldRecording::Start(const QString& path, QString* error) { return Start(path, TRecordLimits{}, error); }

bool THaldRecording::Start(const QString& path, TRecordLimits limits, QString* error) {
  // Ends a recording under way, with its Stopped signal, before the new file is tried. A start
  // that then fails leaves no recording running, and recorder_ stays null.
  Stop();
  try {
    // The recorder's thread reports a failed write; the UI thread ends the
    // recording. A report that arrives after this object is gone is dropped.
    // Its text carries the path as encodeName wrote it: the 8-bit encoding
    // on Windows too, not the log's UTF-8.
    recorder_ = std::make_shared<THaldRecorder>(
        QFile::encodeName(path).toStdString(), [this](const std::string& why) {
          QMetaObject::invokeMethod(
              this, [this, text = QString::fromLocal8Bit(why.c_str())] { Failed(text); },
              Qt::QueuedConnection);
        },
        limits);
  } catch (const std::runtime_error& e) {
    if (error) *error = QString::fromLocal8Bit(e.what());
    return false;
  }
  path_ = path;
  // Attached only once the recorder exists, and announced last, so that a slot on Started already
  // finds Active() true and Status() filled.
  driver_.TrafficTap().Attach(recorder_);
  emit Started(path_);
  return true;
}

void THaldRecording::Stop() {
  // Without a recording nothing is emitted, so Start and other callers may call this at any time.
  if (!recorder_) return;
  driver_.TrafficTap().Attach(nullptr);
  recorder_.reset();  // writes what is left and closes the file
  // recorder_ is already null here, so slots see the recording as ended. path_ is kept and still
  // names the last recording.
  emit Stopped(path_, {});
}

void THaldRecording::Failed(const QString& why) {
  // The report was queued, so the recorder that sent it may be gone by now. Asking the present
  // recorder whether it has failed keeps a late report from ending a new, healthy recording.
  if (!recorder_ || !recorder_->Failed()) return;  // a recording stopped or started since
  driver_.TrafficTap().Attach(nullptr);
  recorder_.reset();
  emit Stopped(path_, why);
}

THaldRecording::TStatus THaldRecording::Status() const {
  // An empty file name marks "not recording"; the status label hides on it.
  if (!recorder_) return {};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                                        recorder_->StartedAt())
                           .count();
  // With a size limit the file being written can differ from path_, so the recorder is asked.
  // decodeName undoes the encodeName of Start.
  return {QFile::decodeName(recorder_->CurrentFile().c_str()), recorder_->CurrentFileBytes(), seconds};
}

QString THaldRecording::SuggestedFileName() {
  return QStringLiteral("haldenapp-%1.pcapng")
      .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

// Make the action before a recording starts, since its checked state and texts change on the
// signals. It keeps a reference to recording, which must live as long as the window can trigger
// it.
QAction* MakeRecordAction(QWidget* window, THaldRecording& recording) {
  auto* action = new QAction(THaldRecording::tr("录制通信..."), window);
  action->setCheckable(true);
  action->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
  action->setShortcutContext(Qt::WindowShortcut);
  action->setToolTip(THaldRecording::tr("把与调高器的通信录制成 pcapng 文件 (Ctrl+Shift+R)"));
  // Adding the action to the window makes the shortcut work even where no menu or button shows it.
  window->addAction(action);
  // Connected to triggered, not toggled: the setChecked calls below emit only toggled, so they
  // can't start or stop anything. Qt has already flipped the check mark when this runs, which is
  // why the start path takes it back.
  QObject::connect(action, &QAction::triggered, window, [window, action, &recording] {
    if (recording.Active()) {
      recording.Stop();
      return;
    }
    action->setChecked(false);  // until a recording has started
    auto* dialog = new THaldRecordDialog(recording, window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, so the dialog lives on the heap and deletes itself when closed.
    dialog->open();
  });
  QObject::connect(&recording, &THaldRecording::Started, action, [action](const QString& path) {
    action->setChecked(true);
    action->setText(THaldRecording::tr("停止录制"));
    action->setToolTip(THaldRecording::tr("正在录制到 %1 (Ctrl+Shift+R 停止)").arg(path));
  });
  QObject::connect(
      &recording, &THaldRecording::Stopped, action,
      [window, action](const QString& path, const QString& why) {
        action->setChecked(false);
        action->setText(THaldRecording::tr("录制通信..."));
        action->setToolTip(THaldRecording::tr("把与调高器的通信录制成 pcapng 文件 (Ctrl+Shift+R)"));
        // An empty reason means a requested stop or a replaced recording, which needs no message.
        if (why.isEmpty()) return;
        // Not modal: the program goes on while the message waits.
        auto* box =
            new QMessageBox(QMessageBox::Warning, THaldRecording::tr("录制已停止"),
                            THaldRecording::tr("录制已停止：%1\n%2 保存了停止前的通信。").arg(why, path),
                            QMessageBox::Ok, window);
        box->setObjectName(QStringLiteral("recordingStoppedBox"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
      });
  return action;
}

THaldRecordDialog::THaldRecordDialog(THaldRecording& recording, QWidget* parent)
    : QDialog(parent),
      recording_(recording),
      file_(new QLineEdit(QDir::home().filePath(THaldRecording::SuggestedFileName()), this)),
      limit_(new QLineEdit(this)),
      files_(new QLineEdit(this)),
      error_(new QLabel(this)) {
  setObjectName(QStringLiteral("recordDialog"));
  setWindowTitle(THaldRecording::tr("录制通信"));
  file_->setObjectName(QStringLiteral("recordFile"));
  limit_->setObjectName(QStringLiteral("recordLimit"));
  limit_->setPlaceholderText(THaldRecording::tr("不分文件，例如 100M"));
  files_->setObjectName(QStringLiteral("recordFiles"));
  files_->setPlaceholderText(THaldRecording::tr("全部保留"));
  error_->setObjectName(QStringLiteral("recordDialogError"));
  error_->setWordWrap(true);
  error_->setStyleSheet(QStringLiteral("color: #c00000"));
  error_->hide();
  auto* browse = new QPushButton(THaldRecording::tr("浏览..."), this);
  browse->setObjectName(QStringLiteral("recordBrowse"));
  connect(browse, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getSaveFileName(this, THaldRecording::tr("录制通信"), file_->text(),
                                                      THaldRecording::tr("pcapng 文件 (*.pcapng)"));
    // A cancelled file dialog returns an empty path, and the typed name is kept.
    if (!path.isEmpty()) file_->setText(path);
  });
  auto* fileRow = new QHBoxLayout;
  fileRow->addWidget(file_, 1);
  fileRow->addWidget(browse);
  auto* form = new QFormLayout;
  form->addRow(THaldRecording::tr("文件:"), fileRow);
  form->addRow(THaldRecording::tr("每个文件最大 (--record-limit):"), limit_);
  form->addRow(THaldRecording::tr("保留文件数 (--record-files):"), files_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &THaldRecordDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &THaldRecordDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(error_);
  layout->addWidget(buttons);
}

void THaldRecordDialog::ShowError(const QString& text) {
  error_->setText(text);
  error_->show();
}

// Every refusal returns before QDialog::accept, which is what keeps the dialog open with its
// message.
void THaldRecordDialog::accept() {
  const QString path = file_->text().trimmed();
  if (path.isEmpty()) return ShowError(THaldRecording::tr("请选择录制文件"));
  TRecordLimits limits;
  QString error;
  // A blank field leaves fileBytes at 0, which the check on the number of files below reads as "no
  // limit". A parsed limit can't be 0, because the smallest one taken is kMinRecordLimit.
  if (!limit_->text().trimmed().isEmpty()) {
    const auto bytes = ParseRecordLimit(limit_->text(), &error);
    if (!bytes) return ShowError(error);
    limits.fileBytes = *bytes;
  }
  if (!files_->text().trimmed().isEmpty()) {
    const auto files = ParseRecordFiles(files_->text(), &error);
    if (!files) return ShowError(error);
    if (limits.fileBytes == 0) return ShowError(RecordFilesNeedALimit());
    limits.files = *files;
  }
  // Comes after all field checks because Start ends a recording under way even when the new one
  // fails.
  if (!recording_.Start(path, limits, &error)) return ShowError(THaldRecording::tr("无法开始录制：%1").arg(error));
  QDialog::accept();
}

std::optional<std::uint64_t> ParseRecordLimit(const QString& text, QString* error) {
  const auto bytes = ParseByteSize(text);
  // "4k" gives 4000 and passes; "3999" is refused with the same message as text that is no size at
  // all.
  if (bytes && *bytes >= kMinRecordLimit) return bytes;
  if (error) *error = QStringLiteral("--record-limit needs a size of at least 4k, such as 100M, not '%1'").arg(text);
  return std::nullopt;
}

std::optional<unsigned> ParseRecordFiles(const QString& text, QString* error) {
  bool ok = false;
  const uint files = text.toUInt(&ok);
  // toUInt clears ok for empty, negative, overlong or mixed text; "0" does parse and is refused by
  // the range.
  if (ok && files >= 1 && files <= 100000) return files;
  if (error) *error = QStringLiteral("--record-files needs a number from 1 to 100000, not '%1'").arg(text);
  return std::nullopt;
}

QString RecordFilesNeedALimit() { return QStringLiteral("--record-files goes with --record-limit"); }

std::optional<std::uint64_t> ParseByteSize(const QString& text) {
  QString digits = text.trimmed();
  std::uint64_t unit = 1;
  if (!digits.isEmpty()) {
    const QChar last = digits.back().toUpper();
    const std::uint64_t units[] = {1000, 1000'000, 1000'000'000};
    // The letter's place in "KMG" picks its unit: for "100M" that is 1, so unit is 1000000, the
    // digits left are "100" and the result is 100000000. Without a letter the unit stays 1.
    const int at = QStringLiteral("KMG").indexOf(last);
    if (at >= 0) {
      unit = units[at];
      digits.chop(1);
    }
  }
  bool ok = false;
  const qulonglong number = digits.toULongLong(&ok);
  // The first character must be a digit because toULongLong would also take a leading "+" or
  // space. Comparing with the quotient finds an overflow before the multiplication could wrap:
  // "20000000000G" exceeds UINT64_MAX / 1000000000, which is 18446744073, and is refused.
  if (!ok || digits.isEmpty() || !digits.front().isDigit() || number > UINT64_MAX / unit) return std::nullopt;
  return number * unit;
}

// Make the label before a recording starts, as its timer runs only from Started to Stopped. The
// label owns the timer and is the context of the connections, so all of them end with it.
QLabel* MakeRecordingStatus(QWidget* parent, THaldRecording& recording) {
  auto* label = new QLabel(parent);
  label->setObjectName(QStringLiteral("recordingStatus"));
  label->hide();
  auto* timer = new QTimer(label);
  timer->setInterval(1000);
  const auto show = [label, &recording] {
    const THaldRecording::TStatus status = recording.Status();
    label->setVisible(!status.file.isEmpty());
    if (status.file.isEmpty()) return;
    // Hours are not padded and may pass 24: 3725 seconds show as 1:02:05.
    const QString duration = QStringLiteral("%1:%2:%3")
                                 .arg(status.seconds / 3600)
                                 .arg(status.seconds / 60 % 60, 2, 10, QLatin1Char('0'))
                                 .arg(status.seconds % 60, 2, 10, QLatin1Char('0'));
    label->setText(THaldRecording::tr("录制中：%1  %2  %3")
                       .arg(QFileInfo(status.file).fileName(),
                            QLocale::c().formattedDataSize(static_cast<qint64>(status.bytes)), duration));
    label->setToolTip(status.file);
  };
  QObject::connect(timer, &QTimer::timeout, label, show);
  QObject::connect(&recording, &THaldRecording::Started, label, [timer, show] {
    // Shows the label at once instead of after the timer's first second.
    show();
    timer->start();
  });
  QObject::connect(&recording, &THaldRecording::Stopped, label, [timer, show] {
    timer->stop();
    // Status is empty by the time Stopped is emitted, so this call hides the label.
    show();
  });
  return label;
}

}  // namespace halden
