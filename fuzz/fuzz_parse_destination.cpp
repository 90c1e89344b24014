// Feeds arbitrary first payloads to ParseDestination. The first input byte picks the protocol
// (its low two bits: PROTOCOL_UNSPECIFIED and the three parsers) and whether records are
// written (bit 2, with the bits above it clear); the rest is the payload. With records on, the
// logger encodes every record, debug included, so that the masking and the encoding of logged
// request text see the same hostile bytes. Encoding is most of the cost of a run, so it is not
// done on every run.
//
// The payload also arrives in two pieces, cut where the first byte's top five bits say, as the
// handler joins first bytes that come in several frames: joined, they are the payload and as
// complete as in one piece; and for SOCKS5 and CONNECT, first bytes judged complete parse as
// they would with any bytes after them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "client/internal/client/protocol/first_bytes.h"
#include "client/internal/client/protocol/https.h"
#include "client/internal/client/protocol/protocol.h"
#include "client/internal/client/protocol/socks5.h"

namespace {

namespace protocol = velthorin::client::protocol;
namespace logging = velthorin::logging;

class DiscardOutput : public logging::Output {
 public:
  velthorin::Status Write(std::string_view) override { return {}; }
};

logging::Logger& FuzzLogger(bool records) {
  static logging::Logger encoding(std::vector<logging::SinkConfig>{
      {std::make_shared<DiscardOutput>(), logging::Encoding::kJson, logging::Level::kDebug, true}});
  static logging::Logger silent(std::vector<logging::SinkConfig>{});
  return records ? encoding : silent;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const int32_t proto = bytes[0] & 0x03;
  const bool records = (bytes[0] & 0xfc) == 0x04;
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  const std::size_t cut = data.size() * (bytes[0] >> 3) / 31;
  protocol::FirstBytes whole(proto, std::string(data));
  protocol::FirstBytes pieces(proto, std::string(data.substr(0, cut)));
  const bool first_complete = pieces.Complete();
  pieces.Append(data.substr(cut));
  Check(pieces.data() == data);
  Check(pieces.Complete() == whole.Complete());
  Check(!first_complete || whole.Complete());
  Check(data.size() <= protocol::kMaxHeaderBytes || whole.Complete());
  const bool connect = proto == protocol::proxy_protocol::HTTPS && !data.empty() && data[0] != 0x16;
  if (first_complete && (connect || proto == protocol::proxy_protocol::SOCKS5)) {
    auto head = protocol::ParseDestination(data.substr(0, cut), proto, FuzzLogger(false));
    auto all = protocol::ParseDestination(data, proto, FuzzLogger(false));
    Check(head.has_value() == all.has_value());
    if (head) Check(head->destination == all->destination);
  }

  velthorin::Result<protocol::ParseResult> r =
      protocol::ParseDestination(data, proto, FuzzLogger(records));
  if (!r) {
    Check(!r.error().message().empty());
    return 0;
  }
  Check(proto != protocol::proxy_protocol::PROTOCOL_UNSPECIFIED);
  switch (proto) {
    case protocol::proxy_protocol::HTTP: {
      // The rewritten request line, then every byte after the first LF unchanged.
      Check(!r->destination.empty());
      const std::size_t lf = data.find('\n');
      Check(lf != std::string_view::npos);
      Check(std::string_view(r->requestData).ends_with(data.substr(lf + 1)));
      Check(r->requestData.find("\r\n") + 2 == r->requestData.size() - (data.size() - lf - 1));
      break;
    }
    case protocol::proxy_protocol::HTTPS:
      Check(r->requestData == protocol::kConnectEstablished);
      break;
    case protocol::proxy_protocol::SOCKS5:
      Check(r->requestData == protocol::kSocks5Success);
      Check(r->destination.find(':') != std::string::npos);
      break;
  }
  return 0;
}
