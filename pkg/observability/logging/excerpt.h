#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/observability/logging/logger.h"

// Values that a peer chose (a request's path, a header, a host name, a connection id) go into
// records cut to a bounded length, so that what a peer sends cannot make one record, or the log
// file, grow with it: a 100 MiB request line would otherwise be written whole, and up to six
// times over where its bytes need escaping.
namespace velthorin::logging {

// How much of one value from remote input a record carries: more than any host name (at most
// 253 bytes) and than the request lines and paths that a person reads in a log, and little
// enough that a record with several such values stays a few KiB even when every byte of them is
// escaped (up to 6 bytes each in JSON).
inline constexpr std::size_t kRemoteValueLimit = 512;

// `value` itself when it is at most `limit` bytes long; otherwise its first bytes up to `limit`,
// cut back to the start of a UTF-8 sequence so that no character is torn, followed by the
// mark of what was left out: "...(+N bytes)".
std::string Excerpt(std::string_view value, std::size_t limit = kRemoteValueLimit);

// Appends the mark "...(+N bytes)" for `omitted` bytes left out, for excerpts made elsewhere.
void AppendOmitted(std::string& out, std::size_t omitted);

// A string field holding Excerpt(value): for every value copied from remote input into a record.
Field Remote(std::string key, std::string_view value);

}  // namespace velthorin::logging
