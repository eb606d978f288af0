/*
 * Polls the driver's command and polling channels on a timer and turns a loss into a text that
 * veils chosen widgets. The watch emits only on a change; ShowControllerLoss connects it to one
 * overlay per widget, which takes the text first and is then shown or hidden.
 */
#include "HaldLinkLoss.h"

#include <QEvent>
#include <QPainter>
#include <algorithm>
#include <vector>

#include "LinkTexts.h"

namespace halden {

TLinkLossWatch::TLinkLossWatch(THaldenDrv& driver, QObject* parent) : QObject(parent), driver_(driver) {
  connect(&timer_, &QTimer::timeout, this, &TLinkLossWatch::Check);
  timer_.start(CheckIntervalMs);
}

void TLinkLossWatch::Check() {
  const TChannelStatus command = driver_.CommandStatus();
  const TChannelStatus polling = driver_.PollingStatus();
  const bool lost = TLinkTexts::ControllerLost(command, polling);
  const QString text = lost ? TLinkTexts::NoReply(command, polling, std::chrono::steady_clock::now()) : QString();
  // The text counts as well as the state, so a text that changes during a loss still reaches the
  // overlays.
  if (lost == lost_ && text == text_) return;
  lost_ = lost;
  text_ = text;
  emit Changed(lost_, text_);
}

// The overlay is a sibling of the covered widget, so that widget's geometry() applies unconverted;
// it needs a parent. The explicit hide() keeps the overlay from appearing when the parent is
// shown.
TLinkLossOverlay::TLinkLossOverlay(QWidget* covered, TLossLook look)
    : QWidget(covered->parentWidget()), covered_(covered), look_(look) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  covered_->installEventFilter(this);
  hide();
  FollowCovered();
}

void TLinkLossOverlay::SetText(const QString& text) {
  text_ = text;
  FollowCovered();
  update();
}

bool TLinkLossOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == covered_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
    FollowCovered();
  return QWidget::eventFilter(watched, event);
}

void TLinkLossOverlay::FollowCovered() {
  QRect area = covered_->geometry();
  // With a font height of 16, a banner is 32 pixels high, but only 20 over a widget 20 high.
  if (look_ == TLossLook::Banner) area.setHeight(std::min(area.height(), fontMetrics().height() * 2));
  setGeometry(area);
  raise();
}

void TLinkLossOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(96, 96, 96, look_ == TLossLook::Greyed ? 180 : 210));
  QFont bold = font();
  bold.setBold(true);
  if (look_ == TLossLook::Greyed) bold.setPixelSize(16);
  painter.setFont(bold);
  painter.setPen(Qt::white);
  painter.drawText(rect().adjusted(4, 0, -4, 0), Qt::AlignCenter | Qt::TextWordWrap, text_);
}

TLinkLossWatch* ShowControllerLoss(THaldenDrv& driver, QWidget* page, std::initializer_list<QWidget*> covered,
                                   TLossLook look) {
  auto* watch = new TLinkLossWatch(driver, page);
  std::vector<TLinkLossOverlay*> overlays;
  for (QWidget* widget : covered) overlays.push_back(new TLinkLossOverlay(widget, look));
  QObject::connect(watch, &TLinkLossWatch::Changed, page, [overlays](bool lost, const QString& text) {
    for (TLinkLossOverlay* overlay : overlays) {
      overlay->SetText(text);
      overlay->setVisible(lost);
    }
  });
  // Checked only after connecting, so a controller already lost is shown at once, not at the first
  // timer tick.
  watch->Check();
  return watch;
}

}  // namespace halden
