// Connection settings dialog: the controller's address, its check, and a
// ping to test it that leaves the window free.
#pragma once

#include <optional>

#include <QDialog>
#include <QString>
#include <QStringList>

#include "HaldNetworkTest.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace halden {

// The program's text-to-integer conversion: leading blanks, an optional sign,
// then decimal digits or hexadecimal digits after "$", "x" or "0x". Anything
// else, trailing blanks included, fails, and so does a value outside 32 bits
// (hexadecimal wraps into the signed range, as the original conversion did).
std::optional<int> TextToInt(const QString& text);

// Parts of a dotted address: every "." separates, an empty part after a final
// "." is dropped, an empty text has no parts.
QStringList SplitAddressParts(const QString& text);

// True for exactly four parts that each convert to 0..254.
bool CheckHostIP(const QString& text);
// Why CheckHostIP refuses the text, for the operator; empty when it accepts it.
QString WhyNotHostIP(const QString& text);

// The parts as plain decimal numbers joined by "." when every part converts
// ("010.001.001.188" -> "10.1.1.188"); otherwise the text unchanged.
QString NormalizeIP(const QString& text);

class TdlgHaldenCfg : public QDialog {
  Q_OBJECT

 public:
  explicit TdlgHaldenCfg(QWidget* parent = nullptr, TNetworkTestOptions networkTest = {});
  // Closes at once: a network test still running ends on its own afterwards.
  ~TdlgHaldenCfg() override;

  QString HostIP() const;
  void SetHostIP(const QString& host);

  QLineEdit* edtHaldenTcpHost() const { return edtHaldenTcpHost_; }
  QLabel* lblNetworkStatus() const { return lblNetworkStatus_; }
  QPushButton* btnCheckNetwork() const { return btnCheckNetwork_; }
  QPushButton* btnOk() const { return btnOk_; }
  QPushButton* btnCancel() const { return btnCancel_; }
  const TNetworkTest& NetworkTest() const { return *networkTest_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void btnOkClick();
  void btnCancelClick();
  void btnCheckNetworkClick();
  void NetworkTestFinished(TNetworkTestResult result, const QString& reason);
  // "4/4 answered, 0% loss, round trip min/avg/max ...", as ping sums up.
  static QString SummaryText(const TPingSummary& summary);

  QLabel* lblHaldenIP_ = nullptr;
  QLineEdit* edtHaldenTcpHost_ = nullptr;
  QLabel* lblNetworkStatus_ = nullptr;
  QPushButton* btnCheckNetwork_ = nullptr;
  QPushButton* btnOk_ = nullptr;
  QPushButton* btnCancel_ = nullptr;
  TNetworkTest* networkTest_ = nullptr;
};

}  // namespace halden
