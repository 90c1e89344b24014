#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/result.h"

namespace velthorin::app {

// A FIGlet font (".flf" file) reduced to what the banner needs: the printable ASCII glyphs.
struct FigletFont {
  char hard_blank = '$';
  int height = 0;    // rows per glyph
  int baseline = 0;  // rows from the top down to the baseline
  // Rows of the glyphs for ' ' (32) to '~' (126), endmarks removed, hard blanks kept.
  std::array<std::vector<std::string>, 95> glyphs;
};

// Reads the header and the printable ASCII glyphs of a FIGlet font file.
Result<FigletFont> ParseFigletFont(std::string_view flf);

// `text` in large letters: the glyph rows of all characters side by side at full width (no
// kerning, no smushing), hard blanks shown as spaces, trailing spaces removed, and empty rows
// below the baseline left out. Characters the font lacks are skipped.
std::vector<std::string> RenderFiglet(const FigletFont& font, std::string_view text);

}  // namespace velthorin::app
