/*
 * Decides when the first bytes of a proxied connection can be parsed, judging each protocol by its
 * own rule: a TLS record by its length field, a SOCKS5 request by its address type, and an HTTP or
 * CONNECT head by its first line and then its header block's end. The constructor and Append both
 * call CheckComplete, and Append stops calling it once complete_ is set, so completeness never
 * reverts. scanned_ and first_line_ended_ let HeadComplete resume where the previous piece left
 * off.
 */
#include "client/internal/client/protocol/first_bytes.h"

#include <algorithm>

#include "client/internal/client/protocol/helpers.h"

namespace velthorin::client::protocol {

namespace {

constexpr char kTlsHandshake = 0x16;
constexpr std::size_t kTlsRecordHeader = 5;  // type, version, length
constexpr std::string_view kConnectPrefix = "connect ";

// SOCKS5: VER CMD RSV ATYP, then the address and the port.
constexpr std::size_t kSocksMinRequest = 7;
constexpr uint8_t kSocksVersion = 0x05;
constexpr uint8_t kSocksConnect = 0x01;

uint8_t byteAt(std::string_view data, std::size_t pos) { return static_cast<uint8_t>(data[pos]); }

// The header is 4 bytes and the address and 2 port bytes follow. IPv4 is 4+4+2 = 10 bytes, IPv6 is
// 4+16+2 = 22, and a domain of length N (byte 4) is 4+1+N+2 = N+7, e.g. 13 for "h.test". Any other
// version, command or address type is complete at once.
bool socksComplete(std::string_view data) {
  if (data.size() < kSocksMinRequest) return false;
  if (byteAt(data, 0) != kSocksVersion || byteAt(data, 1) != kSocksConnect) return true;
  switch (byteAt(data, 3)) {
    case 0x01:
      return data.size() >= 10;
    case 0x03:
      return data.size() >= std::size_t{byteAt(data, 4)} + kSocksMinRequest;
    case 0x04:
      return data.size() >= 22;
    default:
      return true;
  }
}

bool tlsRecordComplete(std::string_view data) {
  if (data.size() < kTlsRecordHeader) return false;
  // Big-endian 16-bit length from bytes 3 and 4: 0x02 0x00 gives 512, so the record is whole at
  // 517 bytes.
  const std::size_t length = std::size_t{byteAt(data, 3)} << 8 | byteAt(data, 4);
  return data.size() >= kTlsRecordHeader + length;
}

// A first line that has not ended yet and already differs from "connect " (ASCII case folded).
bool cannotBecomeConnect(std::string_view unended) {
  // Compares at most the first eight bytes, so "coN" can still become a CONNECT line while "GET"
  // or "CONNECT\t" cannot.
  std::string_view prefix = unended.substr(0, kConnectPrefix.size());
  return !startsWithIgnoreCase(kConnectPrefix, prefix);
}

}  // namespace

FirstBytes::FirstBytes(int32_t protocol, std::string data)
    : protocol_(protocol), data_(std::move(data)) {
  complete_ = CheckComplete();
}

void FirstBytes::Append(std::string_view more) {
  if (more.empty()) return;
  data_.append(more);
  // Once complete, bytes are only appended; the result is not recomputed.
  if (!complete_) complete_ = CheckComplete();
}

bool FirstBytes::HeadComplete() {
  const bool connect = protocol_ == proxy_protocol::HTTPS;
  if (!first_line_ended_) {
    const std::size_t lf = data_.find('\n', scanned_);
    if (lf == std::string::npos) {
      scanned_ = data_.size();
      // Plain HTTP never completes before its first line ends, short of the size bound.
      return connect && cannotBecomeConnect(data_);
    }
    // The first line is judged once, as the parser will judge it.
    first_line_ended_ = true;
    // Resuming at the LF itself lets headerEnd find an empty line right after the first line, as
    // in "coNNect h:1\n\n".
    scanned_ = lf;
    std::string_view rest = data_, line, method, target, version;
    nextLine(rest, line);
    if (connect) {
      if (!startsWithIgnoreCase(line, kConnectPrefix)) return true;
      // A CONNECT line needs only its method and target; no version is required.
      if (!nextField(line, method) || !nextField(line, target)) return true;
    } else if (!nextField(line, method) || !nextField(line, target) || !nextField(line, version)) {
      return true;
    }
  }
  if (headerEnd(data_, scanned_) != std::string::npos) return true;
  // An LF among the last two bytes may yet start the empty line.
  scanned_ = std::max(scanned_, data_.size() >= 2 ? data_.size() - 2 : 0);
  return false;
}

bool FirstBytes::CheckComplete() {
  // More than kMaxHeaderBytes ends the wait whatever the protocol.
  if (data_.size() > kMaxHeaderBytes) return true;
  switch (protocol_) {
    case proxy_protocol::HTTP:
      if (data_.empty()) return false;
      // On the HTTP port a TLS record is complete from its first byte, unlike on the HTTPS port,
      // where the whole record is awaited.
      if (data_.front() == kTlsHandshake) return true;
      return HeadComplete();
    case proxy_protocol::HTTPS:
      if (data_.empty()) return false;
      if (data_.front() == kTlsHandshake) return tlsRecordComplete(data_);
      return HeadComplete();
    case proxy_protocol::SOCKS5:
      return socksComplete(data_);
    default:
      return true;  // refused whatever follows
  }
}

}  // namespace velthorin::client::protocol
