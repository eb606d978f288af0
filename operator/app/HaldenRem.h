// Main window: owns the controller driver, hosts one operator page at a time
// and opens the connection settings.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <QFrame>

#include "HaldenSettings.h"
#include "LinkTexts.h"
#include "uHaldenDrv.h"

class QAction;
class QLabel;
class QPushButton;
class QToolButton;
class QStatusBar;

namespace halden {

class THaldRecording;

class TfrmHaldenRem : public QWidget {
  Q_OBJECT

 public:
  enum class TPage { Ctrl, Monitor, CapPos };

  explicit TfrmHaldenRem(const THaldenDrvConfig& config = {}, QWidget* parent = nullptr);
  // With settings: starts with the stored page choices and window position,
  // writes each value the operator accepts, and a page made again shows the
  // last choice. Without, nothing is kept: every page starts afresh.
  TfrmHaldenRem(const THaldenDrvConfig& config, THaldenSettings* settings, const TStoredSettings& stored,
                QWidget* parent = nullptr);
  ~TfrmHaldenRem() override;

  THaldenDrv& Driver() { return *driver_; }
  // The page on view for the kind, or null when it does not exist.
  QWidget* Page(TPage page) const { return pages_[Index(page)]; }
  QWidget* pnlMain() const { return pnlMain_; }
  QPushButton* btnHaldenCtrl() const { return btnHaldenCtrl_; }
  QPushButton* btnCapPosFrm() const { return btnCapPosFrm_; }
  QPushButton* btnMonitorFrm() const { return btnMonitorFrm_; }
  QPushButton* btnConfig() const { return btnConfig_; }
  // The sidebar button of a page; the one of the page on view is down.
  QPushButton* PageButton(TPage page) const;
  // Recording of the controller link: the start/stop action and its button.
  THaldRecording& Recording() { return *recording_; }
  QAction* actRecord() const { return actRecord_; }
  QToolButton* btnRecord() const { return btnRecord_; }
  // The status bar: the controller link, the vision port, the shared block.
  QStatusBar* StatusBar() const { return statusBar_; }
  QLabel* lblLinkController() const { return lblLinkController_; }
  QLabel* lblLinkVision() const { return lblLinkVision_; }
  QLabel* lblLinkBlock() const { return lblLinkBlock_; }
  QTimer& tmrLinkStatus() { return tmrLinkStatus_; }
  // How often the status bar looks at the links: changes show within a second.
  static constexpr int LinkStatusIntervalMs = 500;

  void ShowCtrlPage() { ShowPage(TPage::Ctrl); }
  void ShowMonitorPage() { ShowPage(TPage::Monitor); }
  void ShowCapPosPage() { ShowPage(TPage::CapPos); }
  void btnConfigClick();
  // Reads the links' state (atomics only), shows it and writes a line on
  // stderr for each change.
  void RefreshLinkStatus();

  const TPageChoices& PageChoices() const { return pageChoices_; }

 private:
  static constexpr std::size_t Index(TPage page) { return static_cast<std::size_t>(page); }
  void ShowPage(TPage page);
  QWidget* CreatePage(TPage page);
  void DestroyPage(TPage page);

  THaldenSettings* settings_ = nullptr;
  TPageChoices pageChoices_;
  std::unique_ptr<THaldenDrv> driver_;
  std::unique_ptr<THaldRecording> recording_;  // uses the driver: goes first
  QAction* actRecord_ = nullptr;
  QToolButton* btnRecord_ = nullptr;
  std::array<QPointer<QWidget>, 3> pages_;
  QFrame* pnl1_ = nullptr;
  QFrame* pnl2_ = nullptr;
  QFrame* pnlMain_ = nullptr;
  QPushButton* btnConfig_ = nullptr;
  QPushButton* btnHaldenCtrl_ = nullptr;
  QPushButton* btnCapPosFrm_ = nullptr;
  QPushButton* btnMonitorFrm_ = nullptr;
  QStatusBar* statusBar_ = nullptr;
  QLabel* lblLinkController_ = nullptr;
  QLabel* lblLinkVision_ = nullptr;
  QLabel* lblLinkBlock_ = nullptr;
  QTimer tmrLinkStatus_;
  // What the status bar shows now, and at which window width.
  std::optional<TLinkOverview> shownLink_;
  int shownWidth_ = -1;
  // What the lines on stderr said last, as the headless program writes them.
  std::optional<TLinkOverview> loggedLink_;
  bool stderrIsJournal_ = false;
};

}  // namespace halden
