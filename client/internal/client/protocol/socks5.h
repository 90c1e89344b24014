#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/internal/client/protocol/protocol.h"

namespace velthorin::client::protocol {

// The success reply sent to the remote client once the destination is connected: VER 5, REP 0,
// RSV 0, ATYP IPv4, BND.ADDR 0.0.0.0, BND.PORT 0.
inline constexpr std::string_view kSocks5Success{"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10};

// One SOCKS5 CONNECT request (the tunnel server has already done the method negotiation).
// requestData is kSocks5Success.
Result<ParseResult> ParseSOCKS5(std::string_view data, logging::Logger& logger);

// "IPv4", "Domain" or "IPv6" for the address types 1, 3 and 4; "Unknown" otherwise.
std::string_view getAddressTypeName(uint8_t address_type);

constexpr std::size_t min(std::size_t a, std::size_t b) { return a < b ? a : b; }

// The text form of a 16-byte IPv6 address: lower-case hex groups without leading zeros, the
// first longest run of two or more zero groups written as "::"; an IPv4-mapped address
// (::ffff:a.b.c.d) as the dotted decimal of its last four bytes alone.
std::string formatIPv6(std::string_view bytes16);

}  // namespace velthorin::client::protocol
