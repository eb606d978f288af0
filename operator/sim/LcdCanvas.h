// A 192 x 64 monochrome display in the controller's memory layout (8 pages
// of 192 column bytes, bit k of a byte = row 8*page + k), with a 5x7 font.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "haldCmdDef.h"

namespace halden::sim {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kCellWidth = 6;  // glyph plus one blank column
inline constexpr int kTextColumns = LcdWidth / kCellWidth;
inline constexpr int kTextRows = LcdHeight / 8;
inline constexpr std::size_t kLcdBytes = static_cast<std::size_t>(LcdWidth) * kTextRows;

using TGlyph = std::array<std::uint8_t, kGlyphWidth>;

// Column bytes of a character (lower case drawn as upper case); characters
// without a glyph are drawn as '?'.
TGlyph GlyphOf(char c);
// The character whose glyph this is, if any: reads text back from a display.
std::optional<char> CharOfGlyph(const TGlyph& glyph);

class TLcdCanvas {
 public:
  void Clear() { pixels_.fill(0); }
  // Text on one of the 8 text rows, starting at a text column; clipped.
  void Text(int row, int column, std::string_view text);
  // Inverts a whole text row (a highlighted menu line or title bar).
  void InvertRow(int row);
  void SetPixel(int x, int y, bool on);
  bool Pixel(int x, int y) const;
  const std::array<std::uint8_t, kLcdBytes>& Bytes() const { return pixels_; }

 private:
  std::array<std::uint8_t, kLcdBytes> pixels_{};
};

// Reads one text row of a display image back (undoing an inverted row);
// cells that hold no glyph read as '#'.
std::string ReadTextRow(const std::uint8_t* pixels, int row);

}  // namespace halden::sim
