/*
 * Reads one SOCKS5 CONNECT request and turns it into a host:port destination, the fixed success
 * reply and a view of whatever bytes follow the port. ParseSOCKS5 checks length, version, command
 * and address type in that order, and each failure ends the parse with its own message. The
 * address type then fixes how the address is decoded and where the big-endian port sits.
 * dottedQuad and formatIPv6 give the address text, and hexOf gives the debug dump.
 */
#include "client/internal/client/protocol/socks5.h"

#include <fmt/format.h>

#include "client/internal/client/protocol/helpers.h"
#include "pkg/observability/logging/excerpt.h"

namespace velthorin::client::protocol {

namespace {

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kCmdConnect = 0x01;
constexpr uint8_t kAtypIPv4 = 0x01;
constexpr uint8_t kAtypDomain = 0x03;
constexpr uint8_t kAtypIPv6 = 0x04;

// Seven bytes is the shortest valid request, a domain of length zero; checking it first lets the
// parser read bytes 0 to 4 before the address type is known.
constexpr std::size_t kMinRequest = 7;  // VER CMD RSV ATYP, a domain length byte, a 2-byte port
constexpr std::size_t kIPv4Request = 10;
constexpr std::size_t kIPv6Request = 22;
constexpr std::size_t kAddressOffset = 4;
// Only this many leading bytes are hex-dumped, 64 characters at most, so a large payload cannot
// bloat the debug record.
constexpr std::size_t kLoggedHexBytes = 32;

// Going through uint8_t keeps a byte such as 0xff at 255 rather than a negative char, for
// comparisons and printing.
uint8_t byteAt(std::string_view data, std::size_t pos) { return static_cast<uint8_t>(data[pos]); }

std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<uint8_t>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string dottedQuad(std::string_view bytes4) {
  return fmt::format("{}.{}.{}.{}", byteAt(bytes4, 0), byteAt(bytes4, 1), byteAt(bytes4, 2),
                     byteAt(bytes4, 3));
}

}  // namespace

std::string_view getAddressTypeName(uint8_t address_type) {
  switch (address_type) {
    case kAtypIPv4:
      return "IPv4";
    case kAtypDomain:
      return "Domain";
    case kAtypIPv6:
      return "IPv6";
    default:
      return "Unknown";
  }
}

std::string formatIPv6(std::string_view bytes16) {
  static constexpr char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  // Ten zero bytes then 0xff 0xff mark an IPv4-mapped address, which is written with its last four
  // bytes only.
  if (bytes16.substr(0, 12) == std::string_view(kMappedPrefix, 12)) {
    return dottedQuad(bytes16.substr(12, 4));
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) {
    groups[i] = static_cast<uint16_t>(byteAt(bytes16, 2 * i) << 8 | byteAt(bytes16, 2 * i + 1));
  }
  // The first longest run of at least two zero groups becomes "::".
  int best_start = -1, best_len = 0;
  // The strict > keeps the earlier of two equal runs. For groups 2001 db8 0 0 1 0 0 1, both runs
  // have length 2, and the one at index 2 wins.
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips the rest of the run; the loop's ++i then moves past its last group.
      i += best_len - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so no separator is added. All zeros give "::",
    // and 1 followed by zeros gives "1::".
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
  }
  return out;
}

Result<ParseResult> ParseSOCKS5(std::string_view data, logging::Logger& logger) {
  const std::size_t len = data.size();
  // Empty input ends here too, before any byte is read.
  if (len < kMinRequest) return Fail(Errorf("SOCKS5 CONNECT request too short: {} bytes", len));
  if (logger.Enabled(logging::Level::kDebug)) {
    logger.Debug("Parsing SOCKS5 request",
                 {logging::Int("data_len", static_cast<int64_t>(len)),
                  logging::String("data_hex", hexOf(data.substr(0, min(len, kLoggedHexBytes))))});
  }

  const uint8_t version = byteAt(data, 0);
  if (version != kVersion) {
    return Fail(Errorf("unsupported SOCKS version: 0x{:02x} (expected 0x05)", version));
  }
  const uint8_t command = byteAt(data, 1);
  if (command != kCmdConnect) {
    return Fail(
        Errorf("unsupported SOCKS command: 0x{:02x} (only CONNECT/0x01 supported)", command));
  }

  // Byte 2, the reserved byte, is not checked.
  const uint8_t address_type = byteAt(data, 3);
  std::string address;
  std::size_t port_offset = 0;
  switch (address_type) {
    case kAtypIPv4:
      if (len < kIPv4Request) return Fail(Errorf("SOCKS5 IPv4 request too short: {} bytes", len));
      address = dottedQuad(data.substr(kAddressOffset, 4));
      port_offset = kAddressOffset + 4;
      break;
    case kAtypDomain: {
      const std::size_t n = byteAt(data, kAddressOffset);
      // This needs 4 header bytes, the length byte, n name bytes and 2 port bytes. For example, n
      // = 6 requires 13, and n = 255 requires 262.
      if (len < n + 7) {
        return Fail(Errorf("SOCKS5 domain request too short: {} bytes (expected {})", len, n + 7));
      }
      // The name is copied as sent, without case folding or checks; an empty name yields ":port".
      address = data.substr(kAddressOffset + 1, n);
      port_offset = kAddressOffset + 1 + n;
      break;
    }
    case kAtypIPv6:
      if (len < kIPv6Request) return Fail(Errorf("SOCKS5 IPv6 request too short: {} bytes", len));
      address = formatIPv6(data.substr(kAddressOffset, 16));
      port_offset = kAddressOffset + 16;
      break;
    default:
      return Fail(Errorf("unsupported SOCKS5 address type: 0x{:02x}", address_type));
  }

  // The port is big-endian: bytes 0x01 0xbb give 443.
  const unsigned port =
      static_cast<unsigned>(byteAt(data, port_offset)) << 8 | byteAt(data, port_offset + 1);
  // The colon alone decides the brackets, whatever the address type: a domain name with a colon
  // would otherwise read as host and port.
  std::string destination = containsColon(address) ? fmt::format("[{}]:{}", address, port)
                                                   : fmt::format("{}:{}", address, port);
  logger.Info("SOCKS5 CONNECT",
              {logging::Remote("destination", destination),
               logging::String("address_type", getAddressTypeName(address_type))});
  if (logger.Enabled(logging::Level::kDebug)) {
    logger.Debug("Extracted SOCKS5 destination",
                 {logging::Remote("destination", destination), logging::Remote("addr", address),
                  logging::Int("port", port)});
  }
  // trailing views data from just after the port. It lives only as long as the caller's buffer,
  // and it is empty when the request fills the payload.
  return ParseResult{std::move(destination), std::string(kSocks5Success),
                     data.substr(port_offset + 2)};
}

}  // namespace velthorin::client::protocol
