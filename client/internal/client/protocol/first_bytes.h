#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/internal/client/protocol/protocol.h"

namespace velthorin::client::protocol {

// The first bytes of a proxied connection as they arrive. A remote client's request head, SOCKS5
// request or ClientHello can reach the tunnel server in pieces (a ClientHello of 1.7 KB and more
// often does), and the server passes each piece on in a DATA frame of its own: the handler
// appends each frame's payload here until the bytes are complete, and parses them once.
//
// Complete means that no further byte could change what ParseDestination makes of them:
// - HTTP and CONNECT: the header block has ended (its empty line is in). A CONNECT line or a
//   Host line cut short would otherwise name another host, and the rest of a CONNECT head would
//   reach the destination as tunnelled data.
// - A ClientHello: its first TLS record is whole (the server name may lie anywhere in it).
// - SOCKS5: the request is as long as its address type says.
// - Any of them once it is malformed in a way that no later byte mends (a request line that has
//   ended with fewer than three parts, a first line that cannot become a CONNECT line, an
//   unsupported SOCKS5 version, command or address type, an unsupported protocol), and once there
//   are more than kMaxHeaderBytes of them: a head that large is refused, and no SOCKS5 request
//   or first TLS record a real client sends is as long.
class FirstBytes {
 public:
  FirstBytes(int32_t protocol, std::string data);

  void Append(std::string_view more);
  bool Complete() const { return complete_; }

  const std::string& data() const { return data_; }

 private:
  bool CheckComplete();
  // HTTP and CONNECT: whether the head is complete, or malformed in its first line.
  bool HeadComplete();

  const int32_t protocol_;
  std::string data_;
  // Each byte is searched once however many pieces come: where the search for the first line's
  // end, and then for the header block's end, goes on.
  std::size_t scanned_ = 0;
  bool first_line_ended_ = false;
  bool complete_ = false;
};

}  // namespace velthorin::client::protocol
