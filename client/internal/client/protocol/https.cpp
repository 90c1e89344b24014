#include "client/internal/client/protocol/https.h"

#include <cstdint>

#include "client/internal/client/protocol/helpers.h"
#include "pkg/observability/logging/excerpt.h"

namespace velthorin::client::protocol {

namespace {

constexpr char kTlsHandshake = 0x16;
constexpr std::string_view kConnectPrefix = "connect ";  // the method and exactly one space
constexpr std::string_view kDefaultTlsPort = ":443";

// Offsets in a ClientHello that starts with its record header: 5 bytes of record header, 4 of
// handshake header, 2 of client version and 32 of random come before the session id length.
constexpr std::size_t kSessionIdLengthOffset = 43;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostNameType = 0;
// The parts of a CONNECT line that its record lists; a real one has three.
constexpr std::size_t kLoggedParts = 8;

uint16_t readU16(std::string_view data, std::size_t pos) {
  return static_cast<uint16_t>((static_cast<uint8_t>(data[pos]) << 8) |
                               static_cast<uint8_t>(data[pos + 1]));
}

uint8_t readU8(std::string_view data, std::size_t pos) { return static_cast<uint8_t>(data[pos]); }

}  // namespace

Result<std::string> extractSNIFromTLS(std::string_view data, logging::Logger& logger) {
  const std::size_t len = data.size();
  if (len < kSessionIdLengthOffset) {
    return Fail(Errorf("TLS ClientHello too short: {} bytes", len));
  }
  if (len == kSessionIdLengthOffset) return Fail("invalid TLS ClientHello structure");

  // Every length below is at most 65535, so none of these sums can overflow.
  const std::size_t s = readU8(data, 43);
  if (len < 46 + s) return Fail("TLS ClientHello truncated at cipher suites");
  const std::size_t c = readU16(data, 44 + s);
  if (len < 47 + s + c) return Fail("TLS ClientHello truncated at compression methods");
  const std::size_t m = readU8(data, 46 + s + c);
  std::size_t pos = 47 + s + c + m;
  if (len < pos + 2) return Fail("no TLS extensions found (SNI required)");

  const std::size_t e = readU16(data, pos);
  pos += 2;
  std::size_t end = pos + e;
  if (end > len) {
    if (logger.Enabled(logging::Level::kDebug)) {
      logger.Debug("TLS ClientHello truncated, parsing available extensions",
                   {logging::Int("expected_end", static_cast<int64_t>(end)),
                    logging::Int("actual_len", static_cast<int64_t>(len))});
    }
    end = len;
  }

  while (pos + 4 <= end) {
    const uint16_t type = readU16(data, pos);
    const std::size_t ext_len = readU16(data, pos + 2);
    const std::size_t next = pos + 4 + ext_len;
    if (next > end) break;
    // List length (2), name type (1) and name length (2) need at least 5 bytes.
    if (type == kServerNameExtension && ext_len >= 5) {
      const uint16_t list_len = readU16(data, pos + 4);
      const uint8_t name_type = readU8(data, pos + 6);
      const std::size_t name_len = readU16(data, pos + 7);
      if (name_type == kHostNameType && pos + 9 + name_len <= end) {
        std::string_view name = data.substr(pos + 9, name_len);
        if (logger.Enabled(logging::Level::kDebug)) {
          logger.Debug("Extracted SNI from TLS", {logging::Remote("hostname", name),
                                                  logging::Int("sni_list_length", list_len)});
        }
        std::string destination(name);
        if (!containsColon(name)) destination.append(kDefaultTlsPort);
        return destination;
      }
    }
    pos = next;
  }
  return Fail(
      Errorf("SNI extension not found in TLS ClientHello (may be truncated at {} bytes)", len));
}

Result<ParseResult> ParseHTTPS(std::string_view data, logging::Logger& logger) {
  if (!data.empty() && data.front() == kTlsHandshake) {
    if (logger.Enabled(logging::Level::kDebug)) {
      logger.Debug("Parsing TLS ClientHello for SNI",
                   {logging::Int("data_len", static_cast<int64_t>(data.size()))});
    }
    Result<std::string> sni = extractSNIFromTLS(data, logger);
    if (!sni) return Fail(Wrap("failed to extract SNI from TLS", std::move(sni).error()));
    logger.Info("TLS Direct Connect", {logging::Remote("destination", *sni)});
    return ParseResult{std::move(*sni), std::string(kConnectEstablished), {}};
  }

  if (logger.Enabled(logging::Level::kDebug)) {
    logger.Debug("Parsing HTTPS CONNECT request",
                 {logging::Int("data_len", static_cast<int64_t>(data.size())),
                  logging::String("data", maskedExcerpt(data))});
  }
  if (headerTooLarge(data)) return Fail(headerTooLargeError());
  std::string_view rest = data;
  std::string_view first_line;
  if (!nextLine(rest, first_line)) return Fail("empty CONNECT request");
  if (logger.Enabled(logging::Level::kDebug)) {
    logger.Debug("First line of CONNECT request",
                 {logging::String("first_line", maskedExcerpt(first_line))});
  }
  if (!startsWithIgnoreCase(first_line, kConnectPrefix)) {
    return Fail(Errorf("not a CONNECT request: {}", maskedExcerpt(first_line)));
  }

  if (logger.Enabled(logging::Level::kDebug)) {
    // The first parts, each an excerpt, and a mark of how many more there were.
    std::vector<std::string> parts;
    const std::string masked = maskCredentials(first_line);
    std::string_view fields = masked;
    std::string_view part;
    int64_t num_parts = 0;
    for (; nextField(fields, part); ++num_parts) {
      if (parts.size() < kLoggedParts) parts.push_back(logging::Excerpt(part));
    }
    if (static_cast<std::size_t>(num_parts) > kLoggedParts) {
      parts.push_back(
          fmt::format("...(+{} parts)", static_cast<std::size_t>(num_parts) - kLoggedParts));
    }
    logger.Debug("Split parts", {logging::Int("num_parts", num_parts),
                                 logging::Strings("parts", std::move(parts))});
  }
  std::string_view fields = first_line;
  std::string_view method, target;
  if (!nextField(fields, method) || !nextField(fields, target)) {
    return Fail(Errorf("malformed CONNECT request: {}", maskedExcerpt(first_line)));
  }

  // The target is taken as it is: no default port, nothing validated.
  std::string destination(target);
  logger.Info("HTTPS CONNECT", {logging::Remote("destination", destination)});
  if (logger.Enabled(logging::Level::kDebug)) {
    logger.Debug("Extracted destination", {logging::Remote("destination", destination)});
  }
  // The header block ends with an empty line; what follows it is the client's first data.
  std::string_view header;
  while (nextLine(rest, header) && !header.empty()) {
  }
  return ParseResult{std::move(destination), std::string(kConnectEstablished), rest};
}

}  // namespace velthorin::client::protocol
