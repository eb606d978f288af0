// THaldRecording: the recording of the controller link that the window's
// record action and the --record option start and stop. The recorder writes
// on its own thread; when a write fails (a full disk) the recording ends
// and Stopped says why, on the UI thread.
#pragma once

#include <QDialog>
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

#include "THaldRecorder.h"

class QAction;
class QLabel;
class QLineEdit;
class QWidget;

namespace halden {

class THaldenDrv;

class THaldRecording : public QObject {
  Q_OBJECT

 public:
  explicit THaldRecording(THaldenDrv& driver, QObject* parent = nullptr);
  ~THaldRecording() override;  // stops; must go before the driver

  // Starts recording into path (replacing a recording under way); false,
  // with the reason in error, when the file cannot be created.
  bool Start(const QString& path, QString* error = nullptr);
  // The same as a series of files at most limits.fileBytes each (see
  // TRecordLimits), keeping the last limits.files.
  bool Start(const QString& path, TRecordLimits limits, QString* error = nullptr);
  // Stops; the file then holds everything up to now.
  void Stop();
  bool Active() const { return recorder_ != nullptr; }
  QString Path() const { return path_; }
  // While active: the file being written, its size and how long the
  // recording has run; empty when stopped.
  struct TStatus {
    QString file;
    std::uint64_t bytes = 0;
    std::int64_t seconds = 0;
  };
  TStatus Status() const;
  // A file name for a new recording: haldenapp-YYYYMMDD-HHMMSS.pcapng.
  static QString SuggestedFileName();

 signals:
  void Started(const QString& path);
  // why is empty when the recording was stopped on request.
  void Stopped(const QString& path, const QString& why);

 private:
  void Failed(const QString& why);

  THaldenDrv& driver_;
  std::shared_ptr<THaldRecorder> recorder_;
  QString path_;
};

// The window's start/stop action (checked while recording): asks for a file,
// a size limit and a number of files in a THaldRecordDialog and starts, or stops; a recording that ends on its own is told in a
// message box that does not wait. Shortcut Ctrl+Shift+R.
QAction* MakeRecordAction(QWidget* window, THaldRecording& recording);

// A size as --record-limit takes it: a whole number of bytes, or with k, M
// or G after it for thousands, millions or billions (as dumpcap counts its
// file sizes). Nullopt when it is none.
std::optional<std::uint64_t> ParseByteSize(const QString& text);
// Smaller files would hold little more than their header.
inline constexpr std::uint64_t kMinRecordLimit = 4000;

// The rules of --record-limit and --record-files, which the record dialog's
// fields follow with the same messages. Empty text there means no limit.
std::optional<std::uint64_t> ParseRecordLimit(const QString& text, QString* error);
std::optional<unsigned> ParseRecordFiles(const QString& text, QString* error);
QString RecordFilesNeedALimit();  // a number of files without a size limit

// Asks where to record and how to split a long recording: the file, a size
// limit at which a new file starts and how many files are kept. OK starts
// the recording; a value the rules refuse, or a file that cannot be made,
// is told in the dialog, which stays open.
class THaldRecordDialog : public QDialog {
  Q_OBJECT

 public:
  THaldRecordDialog(THaldRecording& recording, QWidget* parent);

  QLineEdit* FileEdit() const { return file_; }
  QLineEdit* LimitEdit() const { return limit_; }
  QLineEdit* FilesEdit() const { return files_; }
  QLabel* ErrorLabel() const { return error_; }

  void accept() override;

 private:
  void ShowError(const QString& text);

  THaldRecording& recording_;
  QLineEdit* file_;
  QLineEdit* limit_;
  QLineEdit* files_;
  QLabel* error_;
};

// A status-bar label that shows the running recording's file, size and
// duration (updated every second) and hides while nothing is recorded.
QLabel* MakeRecordingStatus(QWidget* parent, THaldRecording& recording);

}  // namespace halden
