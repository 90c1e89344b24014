/*
 * Byte-level text helpers for the destination parsers: line and field walkers over string views,
 * ASCII case-folded comparison, trimming, header block detection, and masking of credential header
 * values in request text that is logged. nextMaskedLine is the shared step of maskCredentials and
 * maskCredentialsPrefix. It splits one line from its ending and decides how many bytes are shown
 * before kCredentialMask. It carries in_credential from line to line, so folded continuations of a
 * masked header are masked too. maskedExcerpt builds on maskCredentialsPrefix to cut masked text
 * to the log limit.
 */
#include "client/internal/client/protocol/helpers.h"

#include <algorithm>
#include <array>

#include "pkg/observability/logging/excerpt.h"

namespace velthorin::client::protocol {

namespace {

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Sizes must match first, since startsWithIgnoreCase alone would accept a longer `a`.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithIgnoreCase(a, b);
}

// Unlike trimSpace, this leaves a trailing CR or LF in place.
std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && isSpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
}

// Stored in lower case and matched through equalsIgnoreCase, so "COOKIE" matches too.
constexpr std::array<std::string_view, 3> kCredentialHeaders = {"authorization",
                                                                "proxy-authorization", "cookie"};

bool isCredentialHeader(std::string_view name) {
  for (std::string_view h : kCredentialHeaders) {
    if (equalsIgnoreCase(name, h)) return true;
  }
  return false;
}

}  // namespace

// Example: "a\r\nb" yields "a", then "b" with `rest` emptied, then false; only a CR right before
// the LF is dropped.
bool nextLine(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) {
    line = rest;
    rest = {};
    return true;
  }
  line = rest.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rest.remove_prefix(lf + 1);
  return true;
}

std::vector<std::string_view> splitLines(std::string_view data) {
  std::vector<std::string_view> lines;
  std::string_view line;
  while (nextLine(data, line)) lines.push_back(line);
  return lines;
}

std::size_t countLines(std::string_view data) {
  std::size_t n = 0;
  for (char c : data) n += c == '\n';
  // An unended last line counts as one: "a\nb" gives 2, "a\n" gives 1, "" gives 0, as many as
  // splitLines returns.
  if (!data.empty() && data.back() != '\n') ++n;
  return n;
}

bool nextField(std::string_view& rest, std::string_view& field) {
  std::size_t start = 0;
  while (start < rest.size() && isSpaceOrTab(rest[start])) ++start;
  // Only separators are left: `rest` is emptied, so later calls stop too.
  if (start == rest.size()) {
    rest = {};
    return false;
  }
  std::size_t end = start;
  while (end < rest.size() && !isSpaceOrTab(rest[end])) ++end;
  field = rest.substr(start, end - start);
  // The separator after the field stays in `rest`; the next call skips it.
  rest.remove_prefix(end);
  return true;
}

std::vector<std::string_view> splitOnSpace(std::string_view s) {
  std::vector<std::string_view> parts;
  std::string_view part;
  while (nextField(s, part)) parts.push_back(part);
  return parts;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lowerAscii(s[i]) != lowerAscii(prefix[i])) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && (isSpaceOrTab(s.back()) || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool containsColon(std::string_view s) { return s.find(':') != std::string_view::npos; }

std::string truncateString(std::string_view s, std::size_t limit) {
  // When cut, the result is longer than `limit` by the mark's length.
  if (s.size() <= limit) return std::string(s);
  std::string out(s.substr(0, limit));
  out += kTruncatedMark;
  return out;
}

std::size_t headerEnd(std::string_view data, std::size_t from) {
  for (std::size_t lf = data.find('\n', from); lf != std::string_view::npos;
       lf = data.find('\n', lf + 1)) {
    // Example: "GET / HTTP/1.1\r\nHost: h\r\n\r\n" matches at the LF at offset 24, which CR LF
    // follows, and returns 27.
    if (lf + 1 < data.size() && data[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < data.size() && data[lf + 1] == '\r' && data[lf + 2] == '\n') return lf + 3;
  }
  return std::string_view::npos;
}

bool headerTooLarge(std::string_view data) {
  // Only the first kMaxHeaderBytes are searched, so a block whose end lies beyond them also counts
  // as too large.
  return data.size() > kMaxHeaderBytes &&
         headerEnd(data.substr(0, kMaxHeaderBytes)) == std::string_view::npos;
}

Error headerTooLargeError() {
  return Errorf("request header too large: more than {} bytes", kMaxHeaderBytes);
}

namespace {

// One line of request text as it is logged: its bytes up to `keep`, the mask and its ending; the
// whole line unmasked when `keep` is npos.
struct MaskedLine {
  std::string_view line;    // without its ending
  std::string_view ending;  // LF, CR LF, or nothing for a last line
  std::size_t keep = std::string_view::npos;
};

// Takes the next line of `text`. `in_credential`: the line before was a masked header (or its
// continuation), whose folded continuation lines are masked too.
MaskedLine nextMaskedLine(std::string_view& text, bool& in_credential) {
  MaskedLine m;
  std::size_t lf = text.find('\n');
  std::size_t line_len = lf == std::string_view::npos ? text.size() : lf;
  m.line = text.substr(0, line_len);
  // The ending is the LF alone here; a CR before it is moved into the ending below, giving CR LF.
  m.ending = text.substr(line_len, lf == std::string_view::npos ? 0 : 1);
  if (!m.line.empty() && m.line.back() == '\r') {
    m.line.remove_suffix(1);
    m.ending = text.substr(m.line.size(), m.ending.size() + 1);
  }
  text.remove_prefix(m.line.size() + m.ending.size());

  // A folded line is masked from its first non-blank byte; its leading blanks are kept.
  if (in_credential && !m.line.empty() && isSpaceOrTab(m.line.front())) {
    m.keep = 0;  // a folded continuation of the secret value
  } else {
    // Any other line, including an empty one, ends a masked header's value.
    in_credential = false;
    std::size_t colon = m.line.find(':');
    // The name is trimmed of spaces and tabs, so "Cookie :" matches too. Example: "Authorization:
    // Basic x" has its colon at 13, and keep becomes 15 once the space is skipped, so
    // "Authorization: " is kept.
    if (colon != std::string_view::npos &&
        isCredentialHeader(trimSpaceTab(m.line.substr(0, colon)))) {
      in_credential = true;
      m.keep = colon + 1;
    }
  }
  if (m.keep != std::string_view::npos) {
    while (m.keep < m.line.size() && isSpaceOrTab(m.line[m.keep])) ++m.keep;
  }
  return m;
}

}  // namespace

std::string maskCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_credential = false;
  // Each pass consumes one line with its ending; a credential header with an empty value still
  // gets the mask.
  while (!text.empty()) {
    const MaskedLine m = nextMaskedLine(text, in_credential);
    if (m.keep == std::string_view::npos) {
      out.append(m.line);
    } else {
      out.append(m.line.substr(0, m.keep));
      out.append(kCredentialMask);
    }
    out.append(m.ending);
  }
  return out;
}

std::string maskCredentialsPrefix(std::string_view text, std::size_t limit, std::size_t* unread) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  const std::size_t total = text.size();
  std::size_t read = 0;  // bytes of `text` that `out` shows
  bool in_credential = false;
  while (!text.empty()) {
    const MaskedLine m = nextMaskedLine(text, in_credential);
    const bool masked = m.keep != std::string_view::npos;
    const std::size_t shown = masked ? m.keep : m.line.size();
    const std::string_view mask = masked ? kCredentialMask : std::string_view();
    // This cannot underflow: out grows only by whole lines that fit, and the cut branch returns.
    const std::size_t room = limit - out.size();
    if (shown + mask.size() + m.ending.size() <= room) {
      out.append(m.line.substr(0, shown)).append(mask).append(m.ending);
      // A whole masked line counts as read, since the mask stands for its value.
      read += m.line.size() + m.ending.size();
      continue;
    }
    // The limit falls in this line: its bytes before the cut, then of the mask and the ending
    // what fits (a masked value counts as unread).
    out.append(m.line.substr(0, std::min(shown, room)));
    // Of a masked line, only the kept bytes before the value count as read; the value stays unread
    // even when the whole mask fits.
    read += std::min(shown, room);
    if (shown < room) {
      std::size_t left = room - shown;
      const std::size_t mask_shown = std::min(left, mask.size());
      out.append(mask.substr(0, mask_shown));
      left -= mask_shown;
      out.append(m.ending.substr(0, left));
      read += std::min(left, m.ending.size());
    }
    // Only a masked empty value can be all that is cut: still a cut.
    *unread = std::max<std::size_t>(total - read, 1);
    return out;
  }
  *unread = 0;
  return out;
}

std::string maskedExcerpt(std::string_view text) {
  std::size_t unread = 0;
  std::string out = maskCredentialsPrefix(text, logging::kRemoteValueLimit, &unread);
  // Nothing is appended when the whole masked text fits.
  if (unread > 0) logging::AppendOmitted(out, unread);
  return out;
}

}  // namespace velthorin::client::protocol
