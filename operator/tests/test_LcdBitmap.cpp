// Drawing the controller's display into the front panel's bitmap.
#include <gtest/gtest.h>

#include <QImage>

#include "LcdBitmap.h"

using namespace halden;

namespace {

TLcdFrame FrameWith(std::uint8_t fill) {
  TLcdFrame frame{};
  std::fill(frame.begin() + LcdPixelOffset, frame.end(), fill);
  return frame;
}

QImage Drawn(const TLcdFrame& frame) {
  QImage bitmap = MakeBlankLcdBitmap();
  DrawLcdFrame(bitmap, frame, LcdBackColor, LcdFontColor, 1);
  return bitmap;
}

bool InDisplayArea(int x, int y) { return x >= 2 && x <= 193 && y >= 3 && y <= 66; }

// Every pixel of the bitmap: margin colour outside the display area, the
// expected colour of display pixel (x - 2, y - 3) inside.
void ExpectPicture(const QImage& bitmap, const std::function<QColor(int column, int row)>& display) {
  ASSERT_EQ(bitmap.size(), QSize(196, 68));
  int wrong = 0;
  for (int y = 0; y < bitmap.height(); ++y)
    for (int x = 0; x < bitmap.width(); ++x) {
      const QColor expected = InDisplayArea(x, y) ? display(x - 2, y - 3) : LcdMarginColor;
      if (bitmap.pixelColor(x, y) != expected && ++wrong <= 5)
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << bitmap.pixelColor(x, y).name().toStdString()
                      << ", expected " << expected.name().toStdString();
    }
  EXPECT_EQ(wrong, 0);
}

}  // namespace

TEST(LcdBitmap, BlankBitmapIsTheMarginBlue) {
  ExpectPicture(MakeBlankLcdBitmap().convertToFormat(QImage::Format_RGB32), [](int, int) { return LcdMarginColor; });
}

TEST(LcdBitmap, AllZeroAndAllOnesFillTheDisplayArea) {
  ExpectPicture(Drawn(FrameWith(0x00)), [](int, int) { return LcdBackColor; });
  ExpectPicture(Drawn(FrameWith(0xFF)), [](int, int) { return LcdFontColor; });
}

TEST(LcdBitmap, SinglePixelsLandAtTheirColumnAndRow) {
  struct Case {
    std::size_t dataByte;
    std::uint8_t value;
    int column, row;
  };
  const Case cases[] = {
      {0, 0x01, 0, 0},                          // top-left
      {192, 0x01, 0, 8},                        // second page, first row
      {191, 0x80, 191, 7},                      // last column, bottom of the first page
      {7 * 192 + 191, 0x80, 191, 63},           // bottom-right
      {3 * 192 + 100, 0x10, 100, 3 * 8 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte " << c.dataByte << " = " << int(c.value));
    TLcdFrame frame = FrameWith(0);
    frame[LcdPixelOffset + c.dataByte] = c.value;
    ExpectPicture(Drawn(frame), [&](int column, int row) {
      return column == c.column && row == c.row ? LcdFontColor : LcdBackColor;
    });
  }
}

TEST(LcdBitmap, HeaderBytesAreNotPixels) {
  TLcdFrame frame = FrameWith(0);
  std::fill(frame.begin(), frame.begin() + LcdPixelOffset, 0xFF);
  ExpectPicture(Drawn(frame), [](int, int) { return LcdBackColor; });
}

TEST(LcdBitmap, LargerPixelsKeepTheSameMarginRule) {
  QImage bitmap(2 + 192 * 2 + 2, 2 + 65 * 2, QImage::Format_RGB32);
  bitmap.fill(LcdMarginColor);
  TLcdFrame frame = FrameWith(0);
  frame[LcdPixelOffset + 0] = 0x01;
  DrawLcdFrame(bitmap, frame, LcdBackColor, LcdFontColor, 2);
  EXPECT_EQ(bitmap.pixelColor(2, 4), LcdFontColor);
  EXPECT_EQ(bitmap.pixelColor(3, 5), LcdFontColor);
  EXPECT_EQ(bitmap.pixelColor(4, 4), LcdBackColor);
  EXPECT_EQ(bitmap.pixelColor(2, 3), LcdMarginColor);
}
