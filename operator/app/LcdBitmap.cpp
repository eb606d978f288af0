#include "LcdBitmap.h"

#include <QPainter>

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
  QPainter painter(&bitmap);
  for (int column = 0; column < LcdWidth; ++column) {
    for (int page = 0; page < LcdPages; ++page) {
      const std::uint8_t bits = pixels[static_cast<std::size_t>(page * LcdWidth + column)];
      for (int bit = 0; bit < 8; ++bit) {
        const int row = page * 8 + bit;
        const QColor& color = (bits >> bit) & 1 ? fontColor : backColor;
        painter.fillRect(LcdMargin + column * pixelSize, LcdMargin + (row + 1) * pixelSize, pixelSize,
                         pixelSize, color);
      }
    }
  }
}

void DrawLcdFrame(QImage& bitmap, const TLcdFrame& frame, const QColor& backColor,
                  const QColor& fontColor, int pixelSize) {
  static_assert(LcdFrameSize >= LcdPixelOffset + LcdWidth * LcdHeight / 8);
  DrawLcdPixels(bitmap,
                std::span<const std::uint8_t, LcdWidth * LcdHeight / 8>(frame.data() + LcdPixelOffset,
                                                                        LcdWidth * LcdHeight / 8),
                backColor, fontColor, pixelSize);
}

}  // namespace halden
