/*
 * Builds the main window and keeps at most one operator page alive. Each page works on the one
 * driver the window owns, so the driver is made before the first page and destroyed after the
 * last. A click on a page button goes through ShowPage, which deletes the other pages before it
 * makes the wanted one. A timer separately polls the driver's links and brings stderr and the
 * status bar up to date. The settings pointer may be null, and then no choice is stored.
 */
#include "HaldenRem.h"

#include <algorithm>
#include <tuple>

#include <QButtonGroup>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QStatusBar>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include "HaldCfgDlg.h"
#include "HaldRecording.h"
#include "HaldenApp.h"
#include "HaldenCapPos.h"
#include "HaldenCtrl.h"
#include "HaldenMonitor.h"
#include "LinkTexts.h"
#include "LogSinks.h"

namespace halden {

namespace {

// Pixels. This is both the opening size and the minimum, so the window can grow but never shrink
// below it.
constexpr QSize MainClientSize{811, 429};
constexpr int TopBarHeight = 25;
constexpr int PageButtonColumnWidth = 80;
constexpr int PageButtonHeight = 60;

// A small cog for the settings button; Qt derives the disabled state.
QIcon ConfigGlyph() {
  QPixmap glyph(16, 16);
  glyph.fill(Qt::transparent);
  QPainter painter(&glyph);
  painter.setRenderHint(QPainter::Antialiasing);
  // With the origin at the centre of the 16 by 16 pixmap, each spoke is the same short line and
  // the painter turns 45 degrees after it; 8 turns make the full 360.
  painter.translate(8, 8);
  painter.setPen(QPen(QColor(60, 60, 60), 2.5));
  for (int spoke = 0; spoke < 8; ++spoke) {
    painter.drawLine(QPointF(0, 4), QPointF(0, 7));
    painter.rotate(45);
  }
  painter.setPen(QPen(QColor(60, 60, 60), 2));
  painter.setBrush(QColor(200, 200, 200));
  // Drawn after the spokes: the disc's radius of 4.5 covers their inner ends, which start at 4.
  painter.drawEllipse(QPointF(0, 0), 4.5, 4.5);
  return QIcon(glyph);
}

QFrame* MakePanel(QWidget* parent) {
  auto* panel = new QFrame(parent);
  panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  return panel;
}

QPushButton* MakePageButton(const QString& caption, QWidget* parent) {
  auto* button = new QPushButton(caption, parent);
  button->setFixedHeight(PageButtonHeight);
  return button;
}

}  // namespace

// The null settings pointer turns off every store call below, and the pages start from the
// defaults of TStoredSettings.
TfrmHaldenRem::TfrmHaldenRem(const THaldenDrvConfig& config, QWidget* parent)
    : TfrmHaldenRem(config, nullptr, TStoredSettings{}, parent) {}

TfrmHaldenRem::TfrmHaldenRem(const THaldenDrvConfig& config, THaldenSettings* settings,
                             const TStoredSettings& stored, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinMaxButtonsHint),
      settings_(settings),
      pageChoices_(stored.pages) {
  setWindowTitle(tr("Halden放大器检测工具"));
  // It opens at the form's size and grows from there: the pages spread out.
  setMinimumSize(MainClientSize);
  resize(MainClientSize);
  setFont(HaldenFont({QStringLiteral("Tahoma")}, 11));

  pnl1_ = MakePanel(this);
  pnl1_->setFixedHeight(TopBarHeight);
  btnConfig_ = new QPushButton(ConfigGlyph(), tr("Config"), pnl1_);
  btnConfig_->setFixedSize(75, 23);
  auto* topBar = new QHBoxLayout(pnl1_);
  topBar->setContentsMargins(0, 1, 1, 1);
  btnRecord_ = new QToolButton(pnl1_);
  btnRecord_->setFixedHeight(23);
  topBar->addStretch();
  topBar->addWidget(btnRecord_);
  topBar->addWidget(btnConfig_);

  pnl2_ = MakePanel(this);
  pnl2_->setFixedWidth(PageButtonColumnWidth);
  btnHaldenCtrl_ = MakePageButton(tr("调高器监控"), pnl2_);
  btnCapPosFrm_ = MakePageButton(tr("标定曲线"), pnl2_);
  btnMonitorFrm_ = MakePageButton(tr("电容检测"), pnl2_);
  // The button of the page on view stays down.
  auto* openPage = new QButtonGroup(this);
  // A QButtonGroup is exclusive by default, so checking one button unchecks the previous one. Both
  // then emit toggled, which moves the bold font along with the page on view.
  for (QPushButton* button : {btnHaldenCtrl_, btnCapPosFrm_, btnMonitorFrm_}) {
    button->setCheckable(true);
    openPage->addButton(button);
    connect(button, &QPushButton::toggled, button, [button](bool open) {
      QFont font = button->font();
      font.setBold(open);
      button->setFont(font);
    });
  }
  auto* pageButtons = new QVBoxLayout(pnl2_);
  pageButtons->setContentsMargins(0, 0, 0, 0);
  pageButtons->setSpacing(0);
  pageButtons->addWidget(btnHaldenCtrl_);
  pageButtons->addWidget(btnCapPosFrm_);
  pageButtons->addWidget(btnMonitorFrm_);
  pageButtons->addStretch();

  pnlMain_ = MakePanel(this);
  auto* pageArea = new QVBoxLayout(pnlMain_);
  pageArea->setContentsMargins(0, 0, 0, 0);

  auto* body = new QHBoxLayout;
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  body->addWidget(pnl2_);
  body->addWidget(pnlMain_, 1);
  statusBar_ = new QStatusBar(this);
  statusBar_->setSizeGripEnabled(false);
  lblLinkController_ = new QLabel(statusBar_);
  lblLinkVision_ = new QLabel(statusBar_);
  lblLinkBlock_ = new QLabel(statusBar_);
  // The stretch of 1 gives the controller label the room that the two permanent widgets on the
  // right leave over.
  statusBar_->addWidget(lblLinkController_, 1);
  statusBar_->addPermanentWidget(lblLinkVision_);
  statusBar_->addPermanentWidget(lblLinkBlock_);

  auto* window = new QVBoxLayout(this);
  window->setContentsMargins(0, 0, 0, 0);
  window->setSpacing(0);
  window->addWidget(pnl1_);
  window->addLayout(body, 1);
  window->addWidget(statusBar_);

  connect(btnHaldenCtrl_, &QPushButton::clicked, this, &TfrmHaldenRem::ShowCtrlPage);
  connect(btnCapPosFrm_, &QPushButton::clicked, this, &TfrmHaldenRem::ShowCapPosPage);
  connect(btnMonitorFrm_, &QPushButton::clicked, this, &TfrmHaldenRem::ShowMonitorPage);
  connect(btnConfig_, &QPushButton::clicked, this, &TfrmHaldenRem::btnConfigClick);

  // Where the operator left it, if that is still on a screen; else centred.
  if (stored.windowPosition && QGuiApplication::screenAt(*stored.windowPosition + QPoint(20, 20)))
    move(*stored.windowPosition);
  else if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  // From here the order matters: the recording holds on to the driver, the action and the status
  // widget need the recording, and ShowCtrlPage needs both the driver and the layout of pnlMain_.
  driver_ = std::make_unique<THaldenDrv>(config);
  recording_ = std::make_unique<THaldRecording>(*driver_);
  actRecord_ = MakeRecordAction(this, *recording_);
  statusBar_->addPermanentWidget(MakeRecordingStatus(statusBar_, *recording_));
  btnRecord_->setDefaultAction(actRecord_);
  ShowCtrlPage();

  // Set before the first RefreshLinkStatus, which passes it on with each line it writes.
  stderrIsJournal_ = StderrIsJournal();
  connect(&tmrLinkStatus_, &QTimer::timeout, this, &TfrmHaldenRem::RefreshLinkStatus);
  tmrLinkStatus_.start(LinkStatusIntervalMs);
  // Fills the bar at once instead of leaving it blank until the first timer tick.
  RefreshLinkStatus();
}

// Compares the new state with two remembered ones: loggedLink_ decides what goes to stderr,
// shownLink_ whether the bar is redrawn. A resize is noticed here too, through shownWidth_, so the
// texts fit the new width from the next tick on.
void TfrmHaldenRem::RefreshLinkStatus() {
  TLinkOverview link = TakeLinkOverview(*driver_);
  // On stderr only: the bar below shows the same states already.
  for (const TLinkLine& line : TLinkTexts::Changes(loggedLink_, link, std::chrono::steady_clock::now()))
    WriteStderrLine(line.level, ToLogText(QStringLiteral("HaldenApp: ") + line.text), stderrIsJournal_);
  // A copy, because link is still needed for the bar below.
  loggedLink_ = link;
  // Texts, widths and labels are only worked out again when they would change.
  if (shownLink_ && ShowsTheSame(*shownLink_, link) && shownWidth_ == width()) return;
  const auto now = std::chrono::steady_clock::now();
  // The controller counts as linked only when both its command and its polling connection are up;
  // one of them down already turns the text red. The other two parts turn red only if they are
  // enabled.
  const bool linked =
      link.command.state == TLinkState::Connected && link.polling.state == TLinkState::Connected;
  const std::array<std::tuple<QLabel*, QString, bool>, 3> parts = {
      std::tuple{lblLinkController_, TLinkTexts::Controller(link, now), !linked},
      std::tuple{lblLinkVision_, TLinkTexts::Vision(link), link.visionEnabled && !link.visionListening},
      std::tuple{lblLinkBlock_, TLinkTexts::Block(link), link.blockEnabled && !link.blockReady}};
  // The vision port and the block take what they need, up to a third of the
  // bar each; the controller gets the rest. A cut text shows whole as a tip.
  const int gaps = 24;
  // For example, at a width of 811 the rest starts at 787 and each side label may take up to 270;
  // if they want 150 and 120, the controller gets 517.
  int rest = width() - gaps;
  for (const auto& [label, text, trouble] : parts) {
    if (label == lblLinkController_) continue;
    const int wanted = std::min(label->fontMetrics().horizontalAdvance(text) + 8, width() / 3);
    label->setFixedWidth(wanted);
    rest -= wanted;
  }
  // On a narrow window the controller text still keeps 100 pixels.
  lblLinkController_->setMaximumWidth(std::max(rest, 100));
  for (const auto& [label, text, trouble] : parts) {
    label->setToolTip(text);
    // Measured against maximumWidth, not width, since the layout may not have applied the new
    // sizes yet. setFixedWidth sets the maximum too, so this holds for all three labels.
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, label->maximumWidth() - 4));
    // The property remembers the last colour, so the style sheet is set only on a change. A label
    // that never had it reads as false, which matches its plain look.
    if (label->property("trouble").toBool() != trouble) {
      label->setProperty("trouble", trouble);
      label->setStyleSheet(trouble ? QStringLiteral("color: rgb(192, 0, 0);") : QString());
    }
  }
  shownLink_ = std::move(link);
  shownWidth_ = width();
}

// The pages must be deleted by hand: as children of pnlMain_ they would otherwise live until the
// QWidget base destructor, which runs after driver_ is gone.
TfrmHaldenRem::~TfrmHaldenRem() {
  // Pages use the driver until they are gone (the monitor page stops sampling
  // as it closes), so they go first, then the driver and its workers.
  for (TPage page : {TPage::Ctrl, TPage::Monitor, TPage::CapPos}) DestroyPage(page);
  // Where the window was when it closed (or the program was told to end).
  if (settings_ && windowHandle()) settings_->StoreWindowPosition(pos());
  recording_.reset();  // the file is complete before the link goes
  driver_.reset();
}

// The slot is emptied first, so Page() already returns null while the form's destructor runs. A
// page that does not exist is no problem, as deleting null does nothing.
void TfrmHaldenRem::DestroyPage(TPage page) {
  QWidget* form = pages_[Index(page)];
  pages_[Index(page)] = nullptr;
  delete form;
}

// A new TPage value needs a case here and in PageButton, a place in the lists of ShowPage and the
// destructor, and a larger pages_ array.
QWidget* TfrmHaldenRem::CreatePage(TPage page) {
  switch (page) {
    case TPage::Ctrl: return new TFrmHaldenCtrl(*driver_, pnlMain_);
    case TPage::Monitor: {
      auto* monitor = new TFrmHaldenMonitor(*driver_, pnlMain_);
      // Restored before PeriodChosen is connected, so putting back the old choice cannot be stored
      // as a new one.
      monitor->SelectPeriod(pageChoices_.monitorPeriodMs);
      if (settings_)
        connect(monitor, &TFrmHaldenMonitor::PeriodChosen, this, [this](int periodMs) {
          // The copy in memory serves the next monitor page made in this session, the settings the
          // next start of the program.
          pageChoices_.monitorPeriodMs = periodMs;
          settings_->StoreMonitorPeriod(periodMs);
        });
      return monitor;
    }
    case TPage::CapPos: {
      auto* capPos = new TFrmHaldenCapPos(*driver_, pnlMain_);
      // Same order as for the monitor period: restore first, then connect.
      capPos->SelectStep(pageChoices_.capLossStepMm);
      if (settings_)
        connect(capPos, &TFrmHaldenCapPos::StepChosen, this, [this](int stepMm) {
          pageChoices_.capLossStepMm = stepMm;
          settings_->StoreCapLossStep(stepMm);
        });
      return capPos;
    }
  }
  return nullptr;
}

// Leaving a page deletes it with its data, and leaving the monitor also stops its sampling. Asking
// for the page already on view keeps it as it is.
void TfrmHaldenRem::ShowPage(TPage page) {
  for (TPage other : {TPage::Ctrl, TPage::Monitor, TPage::CapPos})
    if (other != page) DestroyPage(other);

  // A QPointer turns null when its widget is deleted elsewhere, so such a page is simply made
  // again.
  QPointer<QWidget>& form = pages_[Index(page)];
  if (!form) {
    form = CreatePage(page);
    // Makes the form an embedded child whatever flags it was built with. Changing the flags can
    // hide a widget, hence the show below.
    form->setWindowFlags(Qt::Widget);
    pnlMain_->layout()->addWidget(form);
  }
  form->raise();
  form->show();
  // Needed when the page is opened from code, as at start-up, without a click on its button.
  PageButton(page)->setChecked(true);
}

QPushButton* TfrmHaldenRem::PageButton(TPage page) const {
  switch (page) {
    case TPage::Ctrl: return btnHaldenCtrl_;
    case TPage::Monitor: return btnMonitorFrm_;
    case TPage::CapPos: return btnCapPosFrm_;
  }
  return btnHaldenCtrl_;
}

// Cancelling leaves both the settings and the driver untouched.
void TfrmHaldenRem::btnConfigClick() {
  TdlgHaldenCfg dialog(this);
  dialog.SetHostIP(QString::fromStdString(driver_->TcpHost()));
  if (dialog.exec() != QDialog::Accepted) return;
  // The driver gets the address the network test pinged: decimal parts, no
  // trailing dot, never the resolver's octal reading of "010".
  const std::string host = NormalizeIP(dialog.HostIP()).toStdString();
  // Stored on every accept, even if the address is the same; the driver is told only when it
  // differs.
  if (settings_) settings_->StoreControllerAddress(host);
  if (host != driver_->TcpHost()) driver_->SetTcpHost(host);
}

}  // namespace halden
