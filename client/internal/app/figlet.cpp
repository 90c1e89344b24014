/*
 * Reads the text of a FIGlet font into its header values and the rows of its 95 printable ASCII
 * glyphs, then sets text in large letters with them. ParseFigletFont splits the file into lines,
 * reads the header numbers strictly and strips the endmarks from each glyph row. RenderFiglet
 * needs every glyph to hold exactly height rows, as a successful parse leaves them.
 */
#include "client/internal/app/figlet.h"

#include <charconv>
#include <sstream>

namespace velthorin::app {
namespace {

constexpr std::string_view kSignature = "flf2a";
// A glyph's index is the character code minus this, so 'A' (65) is glyph 33.
constexpr int kFirstChar = 32;
constexpr int kMaxHeight = 256;

// Splits into lines, accepting "\n" and "\r\n".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool ReadInt(std::istringstream& in, int& out) {
  std::string word;
  if (!(in >> word)) return false;
  // The whole word must be a number, so "5x" fails; a sign as in "-1" passes here and is
  // range-checked later.
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  return ec == std::errc() && end == word.data() + word.size();
}

// A glyph row without its endmarks: trailing blanks go first, then every repetition of the
// row's last character (the last row of a glyph doubles it).
std::string StripEndmarks(std::string_view row) {
  while (!row.empty() && (row.back() == ' ' || row.back() == '\t')) row.remove_suffix(1);
  if (!row.empty()) {
    // Whatever character ends the row is taken as its endmark, so "ab@@" becomes "ab".
    char mark = row.back();
    while (!row.empty() && row.back() == mark) row.remove_suffix(1);
  }
  return std::string(row);
}

}  // namespace

Result<FigletFont> ParseFigletFont(std::string_view flf) {
  std::vector<std::string_view> lines = Lines(flf);
  // The signature needs one more character after it, which is the hard blank.
  if (lines.empty() || lines[0].size() < kSignature.size() + 1 ||
      lines[0].substr(0, kSignature.size()) != kSignature) {
    return Fail("not a FIGlet font: missing flf2a signature");
  }
  FigletFont font;
  font.hard_blank = lines[0][kSignature.size()];
  std::istringstream header(std::string(lines[0].substr(kSignature.size() + 1)));
  int max_length = 0;
  int old_layout = 0;
  int comment_lines = 0;
  if (!ReadInt(header, font.height) || !ReadInt(header, font.baseline) ||
      !ReadInt(header, max_length) || !ReadInt(header, old_layout) ||
      !ReadInt(header, comment_lines)) {
    return Fail("FIGlet font header is malformed");
  }
  if (font.height < 1 || font.height > kMaxHeight || font.baseline < 1 ||
      font.baseline > font.height || comment_lines < 0) {
    return Fail("FIGlet font header has impossible values");
  }
  // Glyph rows begin after the header line and its comment lines.
  size_t at = 1 + static_cast<size_t>(comment_lines);
  for (auto& glyph : font.glyphs) {
    if (at + static_cast<size_t>(font.height) > lines.size()) {
      return Fail(Errorf("FIGlet font ends before the glyph of '{}'",
                         static_cast<char>(kFirstChar + (&glyph - font.glyphs.data()))));
    }
    for (int r = 0; r < font.height; ++r) glyph.push_back(StripEndmarks(lines[at++]));
  }
  return font;
}

std::vector<std::string> RenderFiglet(const FigletFont& font, std::string_view text) {
  std::vector<std::string> rows(static_cast<size_t>(font.height));
  for (char c : text) {
    // Going through unsigned char, bytes above 127 give indexes past 94 and are skipped, just as
    // control characters are.
    int index = static_cast<unsigned char>(c) - kFirstChar;
    if (index < 0 || index >= static_cast<int>(font.glyphs.size())) continue;
    const std::vector<std::string>& glyph = font.glyphs[static_cast<size_t>(index)];
    for (size_t r = 0; r < rows.size(); ++r) rows[r] += glyph[r];
  }
  std::vector<std::string> out;
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string& row = rows[r];
    for (char& ch : row) {
      if (ch == font.hard_blank) ch = ' ';
    }
    // For a row of only spaces find_last_not_of gives npos, and npos + 1 wraps to 0, which empties
    // the row.
    row.erase(row.find_last_not_of(' ') + 1);
    // With height 6 and baseline 5, an empty sixth row (r = 5) is dropped, while empty rows above
    // it are kept.
    if (row.empty() && static_cast<int>(r) >= font.baseline) continue;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace velthorin::app
