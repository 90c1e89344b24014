#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client/internal/client/protocol/protocol.h"
#include "pkg/errors/error.h"
#include "pkg/url/url.h"

// Text functions shared by the destination parsers. They work on bytes: "letters" are ASCII
// letters only, and no encoding is assumed.
namespace velthorin::client::protocol {

// Splits at every LF. A CR directly before an LF is dropped from its line; any other CR stays.
// Bytes after the last LF form a final line; a trailing LF starts no further line. The lines are
// views into `data`.
std::vector<std::string_view> splitLines(std::string_view data);

// Takes the next line of `rest` by the rules of splitLines and advances `rest` past it. False
// when `rest` is empty. The parsers walk lines with this, so that a payload of millions of short
// lines costs no memory per line.
bool nextLine(std::string_view& rest, std::string_view& line);

// The number of lines that splitLines would return.
std::size_t countLines(std::string_view data);

// The maximal runs of bytes other than space and tab, in order.
std::vector<std::string_view> splitOnSpace(std::string_view s);

// Takes the next run of bytes other than space and tab from `rest` and advances `rest` past it.
// False when only separators remain.
bool nextField(std::string_view& rest, std::string_view& field);

// True when `s` is at least as long as `prefix` and starts with it, A-Z folded to a-z on both.
bool startsWithIgnoreCase(std::string_view s, std::string_view prefix);

// Removes spaces and tabs from the start, and spaces, tabs, CR and LF from the end.
std::string_view trimSpace(std::string_view s);

bool containsColon(std::string_view s);

// `s` itself when at most `limit` bytes long, else its first `limit` bytes + kTruncatedMark.
std::string truncateString(std::string_view s, std::size_t limit);
inline constexpr std::string_view kTruncatedMark = "... (truncated)";

// Where the header block of a request ends: the offset just past its empty line (an LF right
// after an LF, or after an LF and a CR), or npos. The search starts at the LF at or after `from`.
std::size_t headerEnd(std::string_view data, std::size_t from = 0);

// Whether `data` is longer than kMaxHeaderBytes without a header block's end within them.
bool headerTooLarge(std::string_view data);
// "request header too large: more than 65536 bytes".
Error headerTooLargeError();

// What replaces the value of a credential header in logged request text; the same mask that
// passwords get in logged URLs.
inline constexpr std::string_view kCredentialMask = url::kPasswordMask;

// `text` with the value of every Authorization, Proxy-Authorization and Cookie header line
// (name compared ignoring ASCII case) replaced by kCredentialMask, for request text that goes
// into a log field. Folded continuation lines (starting with a space or tab) right after such a
// line belong to its value and are masked too. Everything else is kept byte for byte.
std::string maskCredentials(std::string_view text);

// maskCredentials(text) as far as its first `limit` bytes (exactly `limit` bytes when it is cut),
// worked out only that far: a payload of
// many MiB costs no copy of itself. `*unread` receives how many bytes of `text` the result does
// not show: 0 when it is the whole masked text, at least 1 when it is cut (a masked value counts
// as unread when the cut falls in its mask).
std::string maskCredentialsPrefix(std::string_view text, std::size_t limit, std::size_t* unread);

// Request text for a log record or an error message: maskCredentials(text) cut to
// logging::kRemoteValueLimit bytes, followed by the mark "...(+N bytes)" of the N bytes of `text`
// that it leaves out.
std::string maskedExcerpt(std::string_view text);

}  // namespace velthorin::client::protocol
