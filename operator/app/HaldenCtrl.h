// Remote front panel: a live copy of the controller's display, its 31 keys
// and the Z height.
#pragma once

#include <atomic>
#include <optional>
#include <vector>

#include <QImage>
#include <QLocale>
#include <QTimer>
#include <QWidget>

#include "LcdBitmap.h"
#include "uHaldenDrv.h"

class QFrame;
class QLabel;

namespace halden {

class THaldKeyPanel;

// Z in millimetres as the operator reads it: shortest form with up to 15
// significant digits, the locale's decimal separator, no digit grouping.
QString FormatZ(double zMm, const QLocale& locale = QLocale());

// The display picture stretched onto its on-screen rectangle pixel for pixel.
class TLcdImage : public QWidget {
 public:
  explicit TLcdImage(QWidget* parent = nullptr) : QWidget(parent) {}
  void SetPicture(const QImage& picture);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage picture_;
};

class TFrmHaldenCtrl : public QWidget {
  Q_OBJECT

 public:
  // How long a display tick may hold the user-interface thread for a reply.
  static constexpr std::chrono::milliseconds LcdReplyWait{100};

  explicit TFrmHaldenCtrl(THaldenDrv& driver, QWidget* parent = nullptr);
  ~TFrmHaldenCtrl() override;

  const QImage& LcdBitmap() const { return FLcdBmp; }
  TLcdImage* imgLcd() const { return imgLcd_; }
  QLabel* lbl1() const { return lbl1_; }
  const std::vector<THaldKeyPanel*>& Keys() const { return keys_; }
  THaldKeyPanel* KeyByTag(int tag) const;
  QTimer& tmrDrawLcd() { return tmrDrawLcd_; }
  QTimer& tmrRefreshQeg() { return tmrRefreshQeg_; }

  // Timer handlers, public so a test can run one tick at a chosen moment.
  void tmrDrawLcdTimer();
  // Shows the height if it changed since the label was last set (and at the
  // first call), then keeps the label still for the timer's interval.
  void tmrRefreshQegTimer();

  // Posted from the polling thread when the height changed.
  Q_INVOKABLE void HeightChanged();
  // Posted from the command thread when a display image was filed: drawn at
  // once, so the display follows a key within a round trip, not a tick.
  Q_INVOKABLE void LcdArrived();

 private:
  void CreateKeys();
  void HaldKeyMouseDown(THaldKeyPanel* key);
  void HaldKeyMouseUp(THaldKeyPanel* key);
  void DrawLcd(const TLcdFrame& frame);

  THaldenDrv& driver_;
  QImage FLcdBmp;
  QColor FLcdBackColor = LcdBackColor;
  QColor FLcdFontColor = LcdFontColor;
  int FLcdPixelSize = 1;
  // What the bitmap shows now, so an unchanged reply costs neither a redraw
  // nor a repaint.
  std::optional<TLcdFrame> lcdShown_;
  // A height not shown yet (the first one from the start); posted once.
  std::atomic<bool> zChanged_{true};
  // An image filed and not drawn yet; posted once.
  std::atomic<bool> lcdArrived_{false};

  TLcdImage* imgLcd_ = nullptr;
  QFrame* bvlLcd_ = nullptr;
  QLabel* lblCurZValue_ = nullptr;
  QLabel* lbl1_ = nullptr;
  std::vector<THaldKeyPanel*> keys_;
  QTimer tmrDrawLcd_;
  QTimer tmrRefreshQeg_;
};

}  // namespace halden
