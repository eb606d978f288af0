// A lost controller shown where the operator looks: over the mirrored
// display and the charts, not only in the status bar. A page that shows
// what the controller sent attaches a watch; the overlays clear at the
// first whole reply.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <initializer_list>

#include "uHaldenDrv.h"

namespace halden {

// Looks at the two channels (atomics only) and says when the controller is
// lost or back, and when the text about it changes.
class TLinkLossWatch : public QObject {
  Q_OBJECT

 public:
  // Often enough that a loss shows well within a second of the driver's
  // judgment.
  static constexpr int CheckIntervalMs = 250;

  TLinkLossWatch(THaldenDrv& driver, QObject* parent);

  bool Lost() const { return lost_; }
  QString Text() const { return text_; }
  // Looks now (the timer calls it too).
  void Check();

 signals:
  void Changed(bool lost, const QString& text);

 private:
  THaldenDrv& driver_;
  QTimer timer_;
  bool lost_ = false;
  QString text_;
};

// How an overlay covers what it lies over.
enum class TLossLook {
  Greyed,  // all of it, greyed, the text in the middle: a picture that is no longer current
  Banner,  // a strip along its top: a chart whose points stay worth reading
};

// A grey veil with the watch's text over one widget, following its geometry;
// the mouse goes through it to the widget.
class TLinkLossOverlay : public QWidget {
  Q_OBJECT

 public:
  TLinkLossOverlay(QWidget* covered, TLossLook look);
  void SetText(const QString& text);
  QString Text() const { return text_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void FollowCovered();

  QWidget* covered_;
  TLossLook look_;
  QString text_;
};

// A watch owned by the page and an overlay over each covered widget, shown
// while the controller is lost.
TLinkLossWatch* ShowControllerLoss(THaldenDrv& driver, QWidget* page, std::initializer_list<QWidget*> covered,
                                   TLossLook look);

}  // namespace halden
