// Off-screen picture of the controller's 192 x 64 display, with the margin
// the front panel draws around it.
#pragma once

#include <span>

#include <QColor>
#include <QImage>

#include "uHaldenDrv.h"

namespace halden {

inline constexpr int LcdBitmapWidth = 196;
inline constexpr int LcdBitmapHeight = 68;
inline const QColor LcdMarginColor{0, 140, 255};
inline const QColor LcdBackColor{0, 128, 255};
inline const QColor LcdFontColor{255, 255, 255};

// The bitmap before the first frame: the margin colour everywhere.
QImage MakeBlankLcdBitmap();

// Draws the 1536 pixel bytes of a display reply (8 pages of 192 columns;
// bit k of byte page * 192 + column is row page * 8 + k). Display row r lands
// on bitmap row 2 + (r + 1) * pixelSize, column c on 2 + c * pixelSize, so the
// margin is 2 pixels left and right, 3 above and 1 below. Pixels past the
// bitmap's edge are left out; a bitmap in another format becomes RGB32.
void DrawLcdPixels(QImage& bitmap, std::span<const std::uint8_t, LcdWidth * LcdHeight / 8> pixels,
                   const QColor& backColor, const QColor& fontColor, int pixelSize);

// The same from a whole stored reply (header included).
void DrawLcdFrame(QImage& bitmap, const TLcdFrame& frame, const QColor& backColor,
                  const QColor& fontColor, int pixelSize);

}  // namespace halden
