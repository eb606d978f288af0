/*
 * Dialog for entering a four-part host address, with an optional network test of the typed text.
 * The free functions do the text work: SplitAddressParts cuts at dots and TextToInt reads each
 * part, and both WhyNotHostIP and NormalizeIP build on them. OK closes the dialog only when
 * WhyNotHostIP finds no objection. The test button passes the normalized text to a TNetworkTest,
 * whose Finished signal brings the result back to the status label and re-enables the button. A
 * test still running when the dialog is destroyed outlives it, so the destructor cuts their
 * connection.
 */
#include "HaldCfgDlg.h"

#include <limits>

#include <QApplication>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStyle>


namespace halden {

namespace {

// Covers both bases: the caller compares the result with its base, so 'a' gives 10 and is refused
// in a decimal number.
int HexDigitValue(QChar c) {
  if (c >= u'0' && c <= u'9') return c.unicode() - u'0';
  if (c >= u'a' && c <= u'f') return c.unicode() - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c.unicode() - u'A' + 10;
  return -1;
}

// Length of a hexadecimal prefix ("$", "x", "0x") at pos, 0 when there is none.
qsizetype HexPrefixLength(const QString& text, qsizetype pos) {
  const QStringView rest = QStringView(text).mid(pos);
  if (rest.startsWith(u'$') || rest.startsWith(u'x', Qt::CaseInsensitive)) return 1;
  if (rest.startsWith(u"0x", Qt::CaseInsensitive)) return 2;
  return 0;
}

}  // namespace

// Accepts leading spaces, one sign, a hexadecimal prefix and digits, in that order, so "-$10"
// gives -16 while "$-10" gives nothing. A trailing space, or any other character that is no digit
// of the base, makes the whole text invalid.
std::optional<int> TextToInt(const QString& text) {
  qsizetype pos = 0;
  while (pos < text.size() && text[pos] == u' ') ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) {
    negative = text[pos] == u'-';
    ++pos;
  }
  const qsizetype hexPrefix = HexPrefixLength(text, pos);
  const int base = hexPrefix > 0 ? 16 : 10;
  pos += hexPrefix;
  // No digits are left: empty text, only spaces, a lone sign or a bare prefix such as "0x".
  if (pos == text.size()) return std::nullopt;

  // Hexadecimal takes up to 32 bits and wraps into the signed range;
  // decimal must fit the signed range itself.
  const std::int64_t limit = base == 16 ? std::int64_t{0xFFFFFFFF}
                                        : std::int64_t{std::numeric_limits<int>::max()} + (negative ? 1 : 0);
  std::int64_t magnitude = 0;
  for (; pos < text.size(); ++pos) {
    const int digit = HexDigitValue(text[pos]);
    if (digit < 0 || digit >= base) return std::nullopt;
    magnitude = magnitude * base + digit;
    // Testing after each digit keeps the next multiplication far inside 64 bits, however long the
    // text is. Decimal 2147483648 stops here, but -2147483648 passes because its limit is one
    // higher.
    if (magnitude > limit) return std::nullopt;
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  // "$FFFFFFFF" is 4294967295 before this step and -1 after it.
  if (base == 16) value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  return static_cast<int>(value);
}

// Empty text gives no parts, where split alone would give one empty part. One trailing dot is
// forgiven: "10.0.0.1." has four parts, but "10.0.0.1.." keeps an empty fifth.
QStringList SplitAddressParts(const QString& text) {
  if (text.isEmpty()) return {};
  QStringList parts = text.split(u'.');
  if (parts.size() > 1 && parts.back().isEmpty()) parts.removeLast();
  return parts;
}

QString WhyNotHostIP(const QString& text) {
  const QStringList parts = SplitAddressParts(text);
  if (parts.size() != 4) return TdlgHaldenCfg::tr("地址需要 4 个部分，这里有 %1 个").arg(parts.size());
  for (qsizetype i = 0; i < parts.size(); ++i) {
    const std::optional<int> value = TextToInt(parts[i]);
    if (!value || *value < 0 || *value > 254)
      return TdlgHaldenCfg::tr("第 %1 部分“%2”不是 0 到 254 的整数").arg(i + 1).arg(parts[i]);
  }
  return {};
}

bool CheckHostIP(const QString& text) { return WhyNotHostIP(text).isEmpty(); }

QString NormalizeIP(const QString& text) {
  QStringList numbers;
  for (const QString& part : SplitAddressParts(text)) {
    const std::optional<int> value = TextToInt(part);
    if (!value) return text;
    numbers.append(QString::number(*value));
  }
  return numbers.join(u'.');
}

TdlgHaldenCfg::TdlgHaldenCfg(QWidget* parent, TNetworkTestOptions networkTest) : QDialog(parent) {
  setWindowTitle(tr("Halden配置"));
  setFixedSize(393, 153);
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  QFont dialogFont(QStringLiteral("Tahoma"));
  dialogFont.setPixelSize(14);
  setFont(dialogFont);

  auto* separator = new QFrame(this);
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);
  separator->setGeometry(0, 0, 393, 1);

  lblHaldenIP_ = new QLabel(tr("IP地址："), this);
  lblHaldenIP_->move(24, 19);
  lblHaldenIP_->adjustSize();

  edtHaldenTcpHost_ = new QLineEdit(this);
  edtHaldenTcpHost_->setGeometry(88, 16, 113, 25);

  lblNetworkStatus_ = new QLabel(tr("网络状态"), this);
  lblNetworkStatus_->move(24, 50);
  QFont statusFont(QStringLiteral("Tahoma"));
  statusFont.setPixelSize(11);
  lblNetworkStatus_->setFont(statusFont);
  QPalette statusPalette = lblNetworkStatus_->palette();
  statusPalette.setColor(QPalette::WindowText, QColor(128, 128, 0));
  lblNetworkStatus_->setPalette(statusPalette);
  // Room for a reason on two lines above the buttons.
  lblNetworkStatus_->setGeometry(24, 50, 345, 38);
  lblNetworkStatus_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lblNetworkStatus_->setWordWrap(true);
  lblNetworkStatus_->hide();

  btnCheckNetwork_ = new QPushButton(tr("测试网络连接"), this);
  btnCheckNetwork_->setGeometry(24, 92, 113, 30);

  btnOk_ = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), tr("确定"), this);
  btnOk_->setGeometry(175, 91, 85, 30);
  btnOk_->setDefault(true);

  btnCancel_ = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), tr("取消"), this);
  btnCancel_->setGeometry(282, 91, 85, 30);
  // Every button stays auto-default (the dialog's rule): Enter presses the
  // focused button, and "确定" only while no other button has the focus.

  setTabOrder(btnCheckNetwork_, edtHaldenTcpHost_);
  setTabOrder(edtHaldenTcpHost_, btnOk_);
  setTabOrder(btnOk_, btnCancel_);

  connect(btnOk_, &QPushButton::clicked, this, &TdlgHaldenCfg::btnOkClick);
  connect(btnCancel_, &QPushButton::clicked, this, &TdlgHaldenCfg::btnCancelClick);
  connect(btnCheckNetwork_, &QPushButton::clicked, this, &TdlgHaldenCfg::btnCheckNetworkClick);

  // The dialog is the parent, so an idle test is deleted along with it. This one object serves
  // each press of the test button, so Finished is connected just once.
  networkTest_ = new TNetworkTest(std::move(networkTest), this);
  connect(networkTest_, &TNetworkTest::Finished, this, &TdlgHaldenCfg::NetworkTestFinished);
}

TdlgHaldenCfg::~TdlgHaldenCfg() {
  if (!networkTest_->Running()) return;
  // Waiting for the echo's time limit would hold the window; the test is
  // handed to the application and goes when it has its answer.
  networkTest_->disconnect(this);
  // A new parent keeps the QObject destructor from deleting the running test as a child of the
  // dialog.
  networkTest_->setParent(QCoreApplication::instance());
  connect(networkTest_, &TNetworkTest::Finished, networkTest_, &QObject::deleteLater);
}

void TdlgHaldenCfg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The first control in tab order has the focus when the dialog opens.
  btnCheckNetwork_->setFocus(Qt::TabFocusReason);
}

// The text exactly as typed, not normalized: even after OK it may hold hexadecimal parts or a
// trailing dot.
QString TdlgHaldenCfg::HostIP() const { return edtHaldenTcpHost_->text(); }

void TdlgHaldenCfg::SetHostIP(const QString& host) { edtHaldenTcpHost_->setText(host); }

void TdlgHaldenCfg::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  QLinearGradient gradient(0, 0, 0, height());
  gradient.setColorAt(0, Qt::white);
  gradient.setColorAt(1, QColor(231, 245, 244));
  painter.fillRect(rect(), gradient);
  QDialog::paintEvent(event);
}

void TdlgHaldenCfg::btnOkClick() {
  if (const QString why = WhyNotHostIP(HostIP()); !why.isEmpty()) {
    // A result of an earlier test says nothing about this text.
    lblNetworkStatus_->hide();
    QMessageBox box(QMessageBox::Critical, QApplication::applicationDisplayName(), tr("IP地址输入错误!"),
                    QMessageBox::Ok, this);
    box.setInformativeText(why);
    box.exec();
    // The dialog stays open with the text intact, so the user can correct it.
    return;
  }
  done(QDialog::Accepted);
}

void TdlgHaldenCfg::btnCancelClick() { done(QDialog::Rejected); }

void TdlgHaldenCfg::btnCheckNetworkClick() {
  if (networkTest_->Running()) return;
  lblNetworkStatus_->setText(tr("网络连接中，请等待..."));
  lblNetworkStatus_->show();
  // Disabled before Start, because NetworkTestFinished enables it again; in the opposite order, a
  // Finished emitted inside Start would leave the button disabled.
  btnCheckNetwork_->setEnabled(false);
  networkTest_->Start(NormalizeIP(edtHaldenTcpHost_->text()));
}

QString TdlgHaldenCfg::SummaryText(const TPingSummary& summary) {
  // Nothing was sent, so there is nothing to summarize, and the caller adds no second line.
  if (summary.sent == 0) return {};
  // Without a single answer there are no round-trip times to show, so they are left out.
  if (summary.received == 0)
    return tr("%1/%2 应答，丢失 %3%").arg(summary.received).arg(summary.sent).arg(summary.LossPercent());
  return tr("%1/%2 应答，丢失 %3%，往返 %4/%5/%6 ms")
      .arg(summary.received)
      .arg(summary.sent)
      .arg(summary.LossPercent())
      .arg(summary.minMs, 0, 'f', 3)
      .arg(summary.avgMs, 0, 'f', 3)
      .arg(summary.maxMs, 0, 'f', 3);
}

void TdlgHaldenCfg::NetworkTestFinished(TNetworkTestResult result, const QString& reason) {
  QString text;
  switch (result) {
    case TNetworkTestResult::Answered: text = tr("网络连接成功！"); break;
    case TNetworkTestResult::NoAnswer: text = tr("网络连接失败，请重试！"); break;
    case TNetworkTestResult::CannotRun: text = tr("无法在本机测试网络：%1").arg(reason); break;
  }
  // Ping's summary on a line of its own.
  if (result != TNetworkTestResult::CannotRun) {
    // The signal carries only the result and a reason; the figures are read from the test object
    // itself.
    const QString summary = SummaryText(networkTest_->Summary());
    if (!summary.isEmpty()) text += u'\n' + summary;
  }
  lblNetworkStatus_->setText(text);
  // Enabling comes before setFocus, since a disabled widget cannot take the focus. The button lost
  // it when the test began.
  btnCheckNetwork_->setEnabled(true);
  btnCheckNetwork_->setFocus(Qt::OtherFocusReason);
}

}  // namespace halden
