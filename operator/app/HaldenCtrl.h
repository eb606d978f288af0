// Remote front panel: a live copy of the controller's display, its 31 keys
// and the Z height.
#pragma once

#include <atomic>
#include <optional>
#include <set>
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
class TLinkLossWatch;

// Z in millimetres as the operator reads it: shortest form with up to 15
// significant digits, the locale's decimal separator, no digit grouping.
QString FormatZ(double zMm, const QLocale& locale = QLocale());

// The tile's key code for a key of the PC keyboard, 0 for a key without a tile.
int KeypadTagForKey(int qtKey);
// The PC key that presses a tile, 0 when none does.
int KeyForKeypadTag(int tag);

// Where a picture goes inside `area` so that each of its pixels covers the
// same whole number of device pixels (at a device pixel ratio of 1.25 a
// stretch of 2.5 would make every other column wider): the largest whole
// stretch that fits, centred.
QRectF WholePixelRect(const QRectF& area, const QSize& picture, qreal devicePixelRatio);

// How much the front panel grows in a page of `size`: the form's layout at
// its design size and below, beside it a uniform factor for the tiles and
// texts, and the display's whole factor (never more than that).
struct TPanelScale {
  double layout = 1.0;
  int display = 1;
};
TPanelScale PanelScaleFor(const QSize& size);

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
  explicit TFrmHaldenCtrl(THaldenDrv& driver, QWidget* parent = nullptr);
  ~TFrmHaldenCtrl() override;

  const QImage& LcdBitmap() const { return FLcdBmp; }
  TLcdImage* imgLcd() const { return FImgLcd; }
  QLabel* lbl1() const { return FLbl1; }
  const std::vector<THaldKeyPanel*>& Keys() const { return FKeys; }
  THaldKeyPanel* KeyByTag(int tag) const;
  QTimer& tmrDrawLcd() { return FTmrDrawLcd; }
  QTimer& tmrRefreshQeg() { return FTmrRefreshQeg; }
  // Whether the controller is lost, as the page shows it.
  TLinkLossWatch* LinkLoss() const { return FLinkLoss; }

  // Timer handlers, public so a test can run one tick at a chosen moment.
  // The display tick never waits: it draws an image filed since the last
  // tick, if any (LcdArrived has drawn it already unless its queued call is
  // still on the way), and asks for the next one.
  void tmrDrawLcdTimer();
  // Shows the height if it changed since the label was last set (and at the
  // first call), then keeps the label still for the timer's interval.
  void tmrRefreshQegTimer();

  // Posted from the polling thread when the height changed.
  Q_INVOKABLE void HeightChanged();
  // Posted from the command thread when a display image was filed: drawn at
  // once, so the display follows a key within a round trip, not a tick.
  Q_INVOKABLE void LcdArrived();

 protected:
  // While the panel has the focus, the PC keyboard's digits, ".", Backspace,
  // arrows, Enter, Esc and F1 to F4 press and release the matching tiles;
  // auto-repeat is the keyboard's, not the operator's, and is not sent.
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  // Keys held when the focus goes are released, so none stays down on the
  // controller.
  void focusOutEvent(QFocusEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  // A larger page spreads the tiles and enlarges the display by whole factors.
  void resizeEvent(QResizeEvent* event) override;

 private:
  void LayOut(const TPanelScale& scale);
  void CreateKeys();
  void HaldKeyMouseDown(THaldKeyPanel* key);
  void HaldKeyMouseUp(THaldKeyPanel* key);
  void DrawLcd(const TLcdFrame& frame);
  // A lost controller greys the display and the keys and puts its state in
  // place of the height; at the first whole reply the height is back.
  void ShowLinkLoss(bool lost, const QString& text);
  // A tile held from the keyboard: pressed on key down, released on key up.
  void PressFromKeyboard(int tag);
  void ReleaseFromKeyboard(int tag);

  THaldenDrv& FDriver;
  QImage FLcdBmp;
  QColor FLcdBackColor = LcdBackColor;
  QColor FLcdFontColor = LcdFontColor;
  int FLcdPixelSize = 1;
  // What the bitmap shows now, so an unchanged reply costs neither a redraw
  // nor a repaint.
  std::optional<TLcdFrame> FLcdShown;
  // A height not shown yet (the first one from the start); posted once.
  std::atomic<bool> FZChanged{true};
  // An image filed and not drawn yet; posted once.
  std::atomic<bool> FLcdArrived{false};

  TLcdImage* FImgLcd = nullptr;
  QFrame* FBvlLcd = nullptr;
  QLabel* FLblCurZValue = nullptr;
  QLabel* FLbl1 = nullptr;
  std::vector<THaldKeyPanel*> FKeys;
  std::vector<QFont> FKeyFonts;  // at the design size, in the order of FKeys
  TPanelScale FScale;
  TLinkLossWatch* FLinkLoss = nullptr;
  std::set<int> FHeldFromKeyboard;  // tags
  QTimer FTmrDrawLcd;
  QTimer FTmrRefreshQeg;
};

}  // namespace halden
