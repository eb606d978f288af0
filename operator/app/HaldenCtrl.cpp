#include "HaldenCtrl.h"

#include <algorithm>
#include <cmath>

#include <QFrame>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLocale>
#include <QPainter>

#include "HaldKeyPanel.h"
#include "HaldLinkLoss.h"
#include "HaldenApp.h"

namespace halden {

namespace {

enum class KeyFont { Chinese14, Chinese12, Symbol, Console };

struct TKeyTile {
  const char* caption;  // UTF-8 source text, translated when the tile is made
  int tag;              // the controller's key code
  QColor color;
  QRect bounds;
  KeyFont font;
};

const QColor FollowOff{255, 204, 0};
const QColor Green{73, 205, 50};
const QColor Steel{155, 180, 202};
const QColor StopRed{255, 172, 172};
const QColor EscapeRed{255, 181, 181};
const QColor Grey{192, 192, 192};

// The arrow and backspace keys show real Unicode arrows: the symbol font the
// controller's own panel art relies on has no Linux counterpart.
const TKeyTile KeyTiles[] = {
    {QT_TRANSLATE_NOOP("halden::TFrmHaldenCtrl", "跟随关"), 18, FollowOff, {32, 199, 64, 48}, KeyFont::Chinese14},
    {QT_TRANSLATE_NOOP("halden::TFrmHaldenCtrl", "跟随开"), 5, Green, {32, 271, 64, 48}, KeyFont::Chinese14},
    {QT_TRANSLATE_NOOP("halden::TFrmHaldenCtrl", "跟随快"), 24, Steel, {140, 199, 64, 48}, KeyFont::Chinese14},
    {QT_TRANSLATE_NOOP("halden::TFrmHaldenCtrl", "跟随慢"), 11, Steel, {140, 271, 64, 48}, KeyFont::Chinese14},
    {QT_TRANSLATE_NOOP("halden::TFrmHaldenCtrl", "跟随高"), 30, Steel, {248, 199, 64, 48}, KeyFont::Chinese14},
    {QT_TRANSLATE_NOOP("halden::TFrmHaldenCtrl", "跟随低"), 29, Steel, {248, 271, 64, 48}, KeyFont::Chinese14},
    {QT_TRANSLATE_NOOP("halden::TFrmHaldenCtrl", "停止"), 36, StopRed, {356, 199, 64, 48}, KeyFont::Chinese14},
    {QT_TRANSLATE_NOOP("halden::TFrmHaldenCtrl", "回原点"), 35, Steel, {356, 271, 64, 48}, KeyFont::Chinese14},
    {"↑", 27, Steel, {486, 199, 36, 36}, KeyFont::Symbol},
    {"←", 32, Steel, {444, 241, 36, 36}, KeyFont::Symbol},
    {QT_TRANSLATE_NOOP("halden::TFrmHaldenCtrl", "变速"), 34, Steel, {486, 241, 36, 36}, KeyFont::Chinese12},
    {"→", 33, Steel, {528, 241, 36, 36}, KeyFont::Symbol},
    {"↓", 26, Steel, {486, 283, 36, 36}, KeyFont::Symbol},
    {QT_TRANSLATE_NOOP("halden::TFrmHaldenCtrl", "确定"), 31, Green, {569, 199, 56, 48}, KeyFont::Chinese14},
    {QT_TRANSLATE_NOOP("halden::TFrmHaldenCtrl", "取消"), 25, EscapeRed, {569, 271, 56, 48}, KeyFont::Chinese14},
    {"F1", 6, Steel, {432, 30, 36, 32}, KeyFont::Console},
    {"F2", 12, Steel, {432, 70, 36, 32}, KeyFont::Console},
    {"F3", 17, Steel, {432, 110, 36, 32}, KeyFont::Console},
    {"F4", 23, Steel, {432, 150, 36, 32}, KeyFont::Console},
    {"1", 3, Grey, {505, 30, 36, 32}, KeyFont::Console},
    {"2", 2, Grey, {547, 30, 36, 32}, KeyFont::Console},
    {"3", 1, Grey, {589, 30, 36, 32}, KeyFont::Console},
    {"4", 9, Grey, {505, 70, 36, 32}, KeyFont::Console},
    {"5", 8, Grey, {547, 70, 36, 32}, KeyFont::Console},
    {"6", 7, Grey, {589, 70, 36, 32}, KeyFont::Console},
    {"7", 15, Grey, {505, 110, 36, 32}, KeyFont::Console},
    {"8", 14, Grey, {547, 110, 36, 32}, KeyFont::Console},
    {"9", 13, Grey, {589, 110, 36, 32}, KeyFont::Console},
    {".", 21, Grey, {505, 150, 36, 32}, KeyFont::Console},
    {"0", 20, Grey, {547, 150, 36, 32}, KeyFont::Console},
    {"⌫", 19, Grey, {589, 150, 36, 32}, KeyFont::Symbol},
};

// The PC keys that press tiles.
struct TKeyboardKey {
  int qtKey;
  int tag;
};
constexpr TKeyboardKey KeyboardKeys[] = {
    {Qt::Key_1, 3},  {Qt::Key_2, 2},  {Qt::Key_3, 1},         {Qt::Key_4, 9},      {Qt::Key_5, 8},
    {Qt::Key_6, 7},  {Qt::Key_7, 15}, {Qt::Key_8, 14},        {Qt::Key_9, 13},     {Qt::Key_0, 20},
    {Qt::Key_Period, 21},             {Qt::Key_Backspace, 19}, {Qt::Key_Up, 27},   {Qt::Key_Left, 32},
    {Qt::Key_Right, 33},              {Qt::Key_Down, 26},      {Qt::Key_Return, 31}, {Qt::Key_Escape, 25},
    {Qt::Key_F1, 6}, {Qt::Key_F2, 12}, {Qt::Key_F3, 17},      {Qt::Key_F4, 23},
};

QFont KeyFontOf(KeyFont kind) {
  switch (kind) {
    case KeyFont::Chinese14: return HaldenFont({QStringLiteral("华文细黑")}, 14);
    case KeyFont::Chinese12: return HaldenFont({QStringLiteral("华文细黑")}, 12);
    case KeyFont::Symbol: return HaldenFont({QStringLiteral("DejaVu Sans")}, 16);
    case KeyFont::Console: return HaldenFont({QStringLiteral("Lucida Console"), QStringLiteral("DejaVu Sans Mono")}, 11);
  }
  return {};
}

constexpr QPoint LcdImagePos{32, 32};
constexpr int LcdStretch = 2;
// The page's design size: up to it the layout is the form's, pixel for pixel.
constexpr QSize PanelDesignSize{690, 488};
// The height is read from a step away: larger than the form's 11 px.
constexpr int ZFontPixels = 20;
constexpr QRect ZCaptionBounds{32, 336, 22, 28};
constexpr QRect ZValueBounds{56, 336, 320, 28};
constexpr int DrawLcdIntervalMs = 200;
// The Z label follows the height when it changes, at most once per interval:
// faster than any screen shows a number change.
constexpr int RefreshZIntervalMs = 20;
// Without a command connection no display image can come; the panel looks
// once a second whether one is back.
constexpr int IdleDrawLcdIntervalMs = 1000;

// Restarting a running timer on every tick would shift its phase.
void KeepInterval(QTimer& timer, int intervalMs) {
  if (timer.interval() != intervalMs) timer.setInterval(intervalMs);
}

}  // namespace

int KeypadTagForKey(int qtKey) {
  // The keypad's Enter and the Return key are the same key to the operator.
  if (qtKey == Qt::Key_Enter) qtKey = Qt::Key_Return;
  for (const TKeyboardKey& key : KeyboardKeys)
    if (key.qtKey == qtKey) return key.tag;
  return 0;
}

int KeyForKeypadTag(int tag) {
  for (const TKeyboardKey& key : KeyboardKeys)
    if (key.tag == tag) return key.qtKey;
  return 0;
}

QString FormatZ(double zMm, const QLocale& locale) {
  QLocale plain = locale;
  plain.setNumberOptions(plain.numberOptions() | QLocale::OmitGroupSeparator);
  return plain.toString(zMm, 'g', 15);
}

void TLcdImage::SetPicture(const QImage& picture) {
  picture_ = picture;
  update();
}

QRectF WholePixelRect(const QRectF& area, const QSize& picture, qreal devicePixelRatio) {
  if (picture.isEmpty()) return area;
  const double device = std::max(devicePixelRatio, 0.01);
  const int stretch = std::max(1, static_cast<int>(std::floor(std::min(area.width() * device / picture.width(),
                                                                       area.height() * device / picture.height()) +
                                                              1e-9)));
  const QSizeF size(picture.width() * stretch / device, picture.height() * stretch / device);
  return QRectF(area.center() - QPointF(size.width() / 2, size.height() / 2), size);
}

TPanelScale PanelScaleFor(const QSize& size) {
  TPanelScale scale;
  scale.layout = std::max(1.0, std::min(static_cast<double>(size.width()) / PanelDesignSize.width(),
                                        static_cast<double>(size.height()) / PanelDesignSize.height()));
  scale.display = std::max(1, static_cast<int>(scale.layout));
  return scale;
}

void TLcdImage::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  const QRectF target = WholePixelRect(rect(), picture_.size(), devicePixelRatioF());
  // Whatever the whole stretch leaves over is the display's margin.
  if (target != QRectF(rect())) painter.fillRect(rect(), LcdMarginColor);
  painter.drawImage(target, picture_);
}

TFrmHaldenCtrl::TFrmHaldenCtrl(THaldenDrv& driver, QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint), FDriver(driver) {
  resize(690, 488);
  setFont(HaldenFont({QStringLiteral("Tahoma")}, 11));
  setFocusPolicy(Qt::StrongFocus);

  FLcdBmp = MakeBlankLcdBitmap();
  FImgLcd = new TLcdImage(this);
  FImgLcd->setGeometry(QRect(LcdImagePos, FLcdBmp.size() * LcdStretch));
  FImgLcd->SetPicture(FLcdBmp);
  FBvlLcd = new QFrame(this);
  FBvlLcd->setFrameStyle(QFrame::Box | QFrame::Sunken);
  FBvlLcd->setGeometry(FImgLcd->geometry());
  FBvlLcd->setAttribute(Qt::WA_TransparentForMouseEvents);

  FLblCurZValue = new QLabel(QStringLiteral("Z:"), this);
  FLbl1 = new QLabel(this);

  CreateKeys();
  LayOut(FScale);
  FLinkLoss = ShowControllerLoss(FDriver, this, {FImgLcd}, TLossLook::Greyed);
  connect(FLinkLoss, &TLinkLossWatch::Changed, this, &TFrmHaldenCtrl::ShowLinkLoss);

  connect(&FTmrDrawLcd, &QTimer::timeout, this, &TFrmHaldenCtrl::tmrDrawLcdTimer);
  connect(&FTmrRefreshQeg, &QTimer::timeout, this, &TFrmHaldenCtrl::tmrRefreshQegTimer);
  FTmrDrawLcd.start(DrawLcdIntervalMs);
  FTmrRefreshQeg.setSingleShot(true);
  FTmrRefreshQeg.setInterval(RefreshZIntervalMs);

  // The polling thread says when the height moved; the label is updated here.
  FDriver.SetHeightListener([this] {
    if (!FZChanged.exchange(true)) QMetaObject::invokeMethod(this, "HeightChanged", Qt::QueuedConnection);
  });
  // The command thread says when a display image came; every new command
  // connection asks for one at once while this listener is set.
  FDriver.SetLcdListener([this] {
    if (!FLcdArrived.exchange(true)) QMetaObject::invokeMethod(this, "LcdArrived", Qt::QueuedConnection);
  });
  ShowLinkLoss(FLinkLoss->Lost(), FLinkLoss->Text());
  FDriver.RequestLcd();
}

TFrmHaldenCtrl::~TFrmHaldenCtrl() {
  // A page closed while a PC key is down leaves no key down on the controller.
  for (int tag : FHeldFromKeyboard) FDriver.SendKeyCmd(tag, 0);
  // After this no call from the polling thread reaches the panel; one already
  // posted is dropped with the panel.
  FDriver.SetHeightListener({});
  FDriver.SetLcdListener({});
}

void TFrmHaldenCtrl::CreateKeys() {
  for (const TKeyTile& tile : KeyTiles) {
    auto* key = new THaldKeyPanel(tr(tile.caption), tile.tag, tile.color, this);
    key->setGeometry(tile.bounds);
    key->setFont(KeyFontOf(tile.font));
    FKeyFonts.push_back(key->font());
    if (const int pcKey = KeyForKeypadTag(tile.tag))
      key->setToolTip(tr("键盘：%1").arg(QKeySequence(pcKey).toString(QKeySequence::NativeText)));
    connect(key, &THaldKeyPanel::HaldKeyMouseDown, this, &TFrmHaldenCtrl::HaldKeyMouseDown);
    connect(key, &THaldKeyPanel::HaldKeyMouseUp, this, &TFrmHaldenCtrl::HaldKeyMouseUp);
    FKeys.push_back(key);
  }
}

THaldKeyPanel* TFrmHaldenCtrl::KeyByTag(int tag) const {
  for (THaldKeyPanel* key : FKeys)
    if (key->Tag() == tag) return key;
  return nullptr;
}

void TFrmHaldenCtrl::HaldKeyMouseDown(THaldKeyPanel* key) {
  // A click on a tile leaves the keyboard with the panel.
  setFocus(Qt::MouseFocusReason);
  FDriver.SendKeyCmd(key->Tag(), 1);
}

void TFrmHaldenCtrl::keyPressEvent(QKeyEvent* event) {
  const int tag = KeypadTagForKey(event->key());
  if (tag == 0 || event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
    QWidget::keyPressEvent(event);
    return;
  }
  if (!event->isAutoRepeat()) PressFromKeyboard(tag);
  event->accept();
}

void TFrmHaldenCtrl::keyReleaseEvent(QKeyEvent* event) {
  const int tag = KeypadTagForKey(event->key());
  if (tag == 0) {
    QWidget::keyReleaseEvent(event);
    return;
  }
  if (!event->isAutoRepeat()) ReleaseFromKeyboard(tag);
  event->accept();
}

void TFrmHaldenCtrl::focusOutEvent(QFocusEvent* event) {
  const std::set<int> held = FHeldFromKeyboard;
  for (int tag : held) ReleaseFromKeyboard(tag);
  QWidget::focusOutEvent(event);
}

void TFrmHaldenCtrl::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  setFocus(Qt::OtherFocusReason);
}

void TFrmHaldenCtrl::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  QWidget::mousePressEvent(event);
}

void TFrmHaldenCtrl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const TPanelScale scale = PanelScaleFor(size());
  if (scale.layout != FScale.layout || scale.display != FScale.display) LayOut(scale);
}

void TFrmHaldenCtrl::LayOut(const TPanelScale& scale) {
  FScale = scale;
  auto scaled = [&scale](const QRect& bounds) {
    const double g = scale.layout;
    return QRect(QPoint(static_cast<int>(std::lround(bounds.x() * g)), static_cast<int>(std::lround(bounds.y() * g))),
                 QSize(static_cast<int>(std::lround(bounds.width() * g)), static_cast<int>(std::lround(bounds.height() * g))));
  };
  auto scaledFont = [&scale](QFont font) {
    font.setPixelSize(static_cast<int>(std::lround(font.pixelSize() * scale.layout)));
    return font;
  };
  // The display by its whole factor, from where the tiles' spread puts it:
  // it ends before the first tile to its right and below.
  FImgLcd->setGeometry(QRect(scaled(QRect(LcdImagePos, QSize(1, 1))).topLeft(),
                             FLcdBmp.size() * (LcdStretch * scale.display)));
  FBvlLcd->setGeometry(FImgLcd->geometry());
  for (std::size_t i = 0; i < FKeys.size(); ++i) {
    FKeys[i]->setGeometry(scaled(KeyTiles[i].bounds));
    FKeys[i]->setFont(scaledFont(FKeyFonts[i]));
  }
  QFont zFont = HaldenFont({QStringLiteral("Tahoma")}, ZFontPixels);
  zFont.setBold(true);
  zFont = scaledFont(zFont);
  FLblCurZValue->setFont(zFont);
  FLblCurZValue->setGeometry(scaled(ZCaptionBounds));
  FLbl1->setFont(zFont);
  FLbl1->setGeometry(scaled(ZValueBounds));
}

void TFrmHaldenCtrl::PressFromKeyboard(int tag) {
  if (!FHeldFromKeyboard.insert(tag).second) return;
  if (THaldKeyPanel* key = KeyByTag(tag)) key->setFrameShadow(QFrame::Sunken);
  FDriver.SendKeyCmd(tag, 1);
}

void TFrmHaldenCtrl::ReleaseFromKeyboard(int tag) {
  if (FHeldFromKeyboard.erase(tag) == 0) return;
  if (THaldKeyPanel* key = KeyByTag(tag)) key->setFrameShadow(QFrame::Raised);
  FDriver.SendKeyCmd(tag, 0);
  FDriver.RequestLcd();
}

void TFrmHaldenCtrl::HaldKeyMouseUp(THaldKeyPanel* key) {
  FDriver.SendKeyCmd(key->Tag(), 0);
  // The display shows what the key did as soon as the controller redrew it,
  // not at the next tick; a request already out is not doubled.
  FDriver.RequestLcd();
}

void TFrmHaldenCtrl::LcdArrived() {
  FLcdArrived = false;
  DrawLcd(FDriver.Buffers().LcdFrame());
}

void TFrmHaldenCtrl::tmrDrawLcdTimer() {
  const bool connected = FDriver.IsCommandConnected();
  KeepInterval(FTmrDrawLcd, connected ? DrawLcdIntervalMs : IdleDrawLcdIntervalMs);
  // The reply to the request below is drawn when it is filed (LcdArrived),
  // so the tick takes only what is there: no wait holds the window.
  if (connected && FDriver.Buffers().LcdFrameReady.TryAcquire()) {
    // A whole copy taken under the buffer's lock: the channel may already be
    // receiving the next reply.
    DrawLcd(FDriver.Buffers().LcdFrame());
  }
  FDriver.RequestLcd();
}

void TFrmHaldenCtrl::DrawLcd(const TLcdFrame& frame) {
  // The display changes far less often than it is asked for.
  if (FLcdShown && std::equal(frame.begin() + LcdPixelOffset, frame.end(), FLcdShown->begin() + LcdPixelOffset))
    return;
  FLcdShown = frame;
  DrawLcdFrame(FLcdBmp, frame, FLcdBackColor, FLcdFontColor, FLcdPixelSize);
  FImgLcd->SetPicture(FLcdBmp);
}

void TFrmHaldenCtrl::ShowLinkLoss(bool lost, const QString& text) {
  for (THaldKeyPanel* key : FKeys) key->SetDimmed(lost);
  if (lost) {
    FLbl1->setText(text);
    return;
  }
  FZChanged = true;
  tmrRefreshQegTimer();
}

void TFrmHaldenCtrl::HeightChanged() {
  // Inside the quiet interval after an update the change waits for its end.
  if (!FTmrRefreshQeg.isActive()) tmrRefreshQegTimer();
}

void TFrmHaldenCtrl::tmrRefreshQegTimer() {
  // The state stands in for the height until the controller answers again;
  // the change waits for that.
  if (FLinkLoss->Lost()) return;
  // An interval that ends with no change leaves the next change free to show
  // at once.
  if (!FZChanged.exchange(false)) return;
  FTmrRefreshQeg.start();
  // Repaint only when the text changed.
  const QString z = FormatZ(FDriver.GetCurZ());
  if (z != FLbl1->text()) FLbl1->setText(z);
}

}  // namespace halden
