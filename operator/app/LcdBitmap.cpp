/*
 * Turns the controller's packed one-bit display image into coloured pixels of an RGB32 bitmap. The
 * blank bitmap supplies the margin colour, and drawing a frame afterwards touches only the
 * display's own area, so that margin stays. A whole reply is drawn by stepping over its header and
 * passing the pixel bytes on to the pixel routine.
 */
#include "LcdBitmap.h"

#include <algorithm>

namespace halden {

namespace {
constexpr int LcdPages = LcdHeight / 8;
constexpr int LcdMargin = 2;
}  // namespace

QImage MakeBlankLcdBitmap() {
  QImage bitmap(LcdBitmapWidth, LcdBitmapHeight, QImage::Format_RGB32);
  bitmap.fill(LcdMarginColor);
  return bitmap;
}

void DrawLcdPixels(QImage& bitmap, std::span<const std::uint8_t, LcdWidth * LcdHeight / 8> pixels,
                   const QColor& backColor, const QColor& fontColor, int pixelSize) {
  // Written straight into the scan lines: a painter's fill per display pixel
  // cost the front panel more than everything else it does together.
  if (pixelSize < 1 || bitmap.width() <= LcdMargin) return;
  // The loops below write each pixel as one 32-bit QRgb, so another layout has to be converted
  // before its scan lines are used.
  if (bitmap.format() != QImage::Format_RGB32) bitmap.convertTo(QImage::Format_RGB32);
  const QRgb back = backColor.rgb();
  const QRgb font = fontColor.rgb();
  const int width = bitmap.width();
  const int height = bitmap.height();
  const int right = std::min(LcdMargin + LcdWidth * pixelSize, width);  // the display's right edge
  for (int row = 0; row < LcdHeight; ++row) {
    const int top = LcdMargin + (row + 1) * pixelSize;
    // Rows only move down, so the first one past the edge ends the drawing: with pixelSize 2 and
    // height 68, row 32 would start at 2 + 33 * 2 = 68.
    if (top >= height) break;
    auto* line = reinterpret_cast<QRgb*>(bitmap.scanLine(top));
    const int page = row / 8;
    const int bit = row % 8;
    for (int column = 0; column < LcdWidth; ++column) {
      const int left = LcdMargin + column * pixelSize;
      if (left >= width) break;
      // Row 13, column 5 lies in page 1 at bit 5, so its byte is 192 + 5 = 197.
      const std::uint8_t bits = pixels[static_cast<std::size_t>(page * LcdWidth + column)];
      const QRgb color = (bits >> bit) & 1 ? font : back;
      std::fill(line + left, line + std::min(left + pixelSize, width), color);
    }
    // The rest of a large pixel repeats its first line.
    for (int y = top + 1; y < std::min(top + pixelSize, height); ++y)
      std::copy(line + LcdMargin, line + right, reinterpret_cast<QRgb*>(bitmap.scanLine(y)) + LcdMargin);
  }
}

void DrawLcdFrame(QImage& bitmap, const TLcdFrame& frame, const QColor& backColor,
                  const QColor& fontColor, int pixelSize) {
  // The span below is built from a bare pointer and takes its length on trust, so the frame's size
  // is checked here.
  static_assert(LcdFrameSize >= LcdPixelOffset + LcdWidth * LcdHeight / 8);
  DrawLcdPixels(bitmap,
                std::span<const std::uint8_t, LcdWidth * LcdHeight / 8>(frame.data() + LcdPixelOffset,
                                                                        LcdWidth * LcdHeight / 8),
                backColor, fontColor, pixelSize);
}

}  // namespace halden
