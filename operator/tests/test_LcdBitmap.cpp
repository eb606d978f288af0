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

// Inside the 192 x 64 display drawn with pixels of `size`: 2 pixels of margin
// left, one display row's height plus 2 above.
bool InDisplayArea(int x, int y, int size = 1) {
  return x >= 2 && x < 2 + 192 * size && y >= 2 + size && y < 2 + 65 * size;
}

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

// A pixel of size 3 fills its whole 3 x 3 block and no more; pixels that fall
// past the edge of a smaller bitmap (here in another pixel format) are left
// out rather than written past its end.
TEST(LcdBitmap, LargePixelsFillTheirBlockAndStopAtTheEdge) {
  constexpr int size = 3;
  TLcdFrame frame = FrameWith(0);
  frame[LcdPixelOffset + 1] = 0x01;  // column 1, row 0
  QImage whole(2 + 192 * size + 2, 2 + 65 * size, QImage::Format_RGB32);
  whole.fill(LcdMarginColor);
  DrawLcdFrame(whole, frame, LcdBackColor, LcdFontColor, size);
  for (int y = 0; y < whole.height(); ++y)
    for (int x = 0; x < 12; ++x) {
      const bool inFirstRow = y >= 2 + size && y < 2 + 2 * size;
      const bool inPixel = inFirstRow && x >= 2 + size && x < 2 + 2 * size;
      const QColor expected = inPixel ? LcdFontColor : InDisplayArea(x, y, size) ? LcdBackColor : LcdMarginColor;
      ASSERT_EQ(whole.pixelColor(x, y), expected) << "pixel (" << x << ", " << y << ")";
    }

  for (const QSize small : {QSize(7, 9), QSize(100, 40), QSize(3, 300), QSize(1, 1)}) {
    SCOPED_TRACE(testing::Message() << small.width() << " x " << small.height());
    QImage bitmap(small, QImage::Format_ARGB32);
    bitmap.fill(LcdMarginColor);
    DrawLcdFrame(bitmap, FrameWith(0xFF), LcdBackColor, LcdFontColor, size);
    ASSERT_EQ(bitmap.size(), small);
    for (int y = 0; y < bitmap.height(); ++y)
      for (int x = 0; x < bitmap.width(); ++x)
        ASSERT_EQ(bitmap.pixelColor(x, y), InDisplayArea(x, y, size) ? LcdFontColor : LcdMarginColor)
            << "pixel (" << x << ", " << y << ")";
  }
}
