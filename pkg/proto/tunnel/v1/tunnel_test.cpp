/*
 * Pins the tunnel protocol as other implementations see it. The tests check exact serialized bytes
 * for a few messages, decoding of empty and partial input, and the schema's file, type, service
 * and method names with their streaming kinds. They also check the log names from names.h. The
 * wire tests build messages through the generated accessors and compare what comes out against
 * literal expectations, so a change to the .proto that alters the bytes or the names fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "pkg/proto/tunnel/v1/names.h"
#include "pkg/proto/tunnel/v1/tunnel.grpc.pb.h"
#include "pkg/proto/tunnel/v1/tunnel.pb.h"

namespace velthorin::tunnel::v1 {
namespace {

// Renders bytes as two lower-case hex digits each, separated by single spaces, so an expected wire
// image reads as a short literal. Iterating as unsigned char keeps bytes above 0x7f from indexing
// digits with a negative value. Empty input yields an empty string.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The bytes on the wire are what the other side's implementation depends on, so they are pinned
// here rather than trusted to the generator.
TEST(WireBytes, RegisterPacksSupportedProtocolsIntoOneField) {
  Register reg;
  reg.add_supported_protocols(HTTP);
  reg.add_supported_protocols(HTTPS);
  reg.add_supported_protocols(SOCKS5);
  // Field 2, length-delimited (0x12), three bytes.
  EXPECT_EQ(Hex(reg.SerializeAsString()), "12 03 01 02 03");
}

TEST(WireBytes, OpenFrameHoldsOnlyConnectionId) {
  ProxyFrame frame;
  frame.set_connection_id("c1");
  frame.set_type(ProxyFrame::OPEN);
  // The expected bytes carry no type field: OPEN is enumerator 0, as the Names cases below show,
  // and the test requires that value to be left off the wire. The round trip then checks that a
  // decoder still reads the absent type as OPEN.
  EXPECT_EQ(Hex(frame.SerializeAsString()), "0a 02 63 31");

  ProxyFrame decoded;
  ASSERT_TRUE(decoded.ParseFromString(frame.SerializeAsString()));
  EXPECT_EQ(decoded.type(), ProxyFrame::OPEN);
  EXPECT_EQ(decoded.connection_id(), "c1");
}

TEST(WireBytes, AbsentFieldsReadAsZeroValues) {
  HealthCheckResponse health;
  ASSERT_TRUE(health.ParseFromString(std::string()));
  EXPECT_EQ(health.status(), HealthCheckResponse::UNKNOWN);

  // A control message without payload still decodes; the receiver decides what to make of it.
  ControlMessage msg;
  ASSERT_TRUE(msg.ParseFromString(std::string("\x0a\x01x", 3)));
  EXPECT_EQ(msg.client_id(), "x");
  EXPECT_EQ(msg.payload_case(), ControlMessage::PAYLOAD_NOT_SET);
  // An accessor on an absent message yields its zero value.
  EXPECT_EQ(msg.open_proxy().protocol(), PROTOCOL_UNSPECIFIED);
}

TEST(WireBytes, HeartbeatAndMapsRoundTrip) {
  ControlMessage msg;
  msg.set_client_id("client-1");
  msg.mutable_heartbeat()->set_timestamp(1700000000123);
  // The largest 64-bit value checks that sequence keeps all its bits through serialization and
  // parsing.
  msg.mutable_heartbeat()->set_sequence(UINT64_MAX);
  ControlMessage back;
  ASSERT_TRUE(back.ParseFromString(msg.SerializeAsString()));
  EXPECT_EQ(back.payload_case(), ControlMessage::kHeartbeat);
  EXPECT_EQ(back.heartbeat().sequence(), UINT64_MAX);
  EXPECT_EQ(back.heartbeat().timestamp(), 1700000000123);

  // A map entry is a nested message: key as field 1, value as field 2.
  ProxyFrame frame;
  (*frame.mutable_metadata())["k"] = "v";
  EXPECT_EQ(Hex(frame.SerializeAsString()), "22 06 0a 01 6b 12 01 76");
}

TEST(Schema, NamesAndMethodsAreThoseThePeersExpect) {
  const auto* file = ControlMessage::descriptor()->file();
  EXPECT_EQ(file->name(), "tunnel/v1/tunnel.proto");
  EXPECT_EQ(ProxyFrame::FrameType_descriptor()->full_name(),
            "velthorin.tunnel.v1.ProxyFrame.FrameType");
  EXPECT_STREQ(TunnelService::service_full_name(), "velthorin.tunnel.v1.TunnelService");

  // Peers and gRPC address the service and its methods by these fully qualified names, so a rename
  // breaks interoperation even when the message bytes stay the same.
  const auto* service = file->FindServiceByName("TunnelService");
  ASSERT_NE(service, nullptr);
  struct {
    const char* name;
    bool streaming;
  } methods[] = {{"Control", true}, {"Proxy", true}, {"HealthCheck", false}};
  for (const auto& m : methods) {
    const auto* method = service->FindMethodByName(m.name);
    ASSERT_NE(method, nullptr) << m.name;
    EXPECT_EQ(method->client_streaming(), m.streaming) << m.name;
    EXPECT_EQ(method->server_streaming(), m.streaming) << m.name;
  }
  EXPECT_EQ(ControlMessage::descriptor()->FindFieldByName("open_proxy")->json_name(), "openProxy");
}

// Out-of-range values, including a negative one, must come back as their digits rather than as an
// empty or made-up name.
TEST(Names, KnownValuesByNameUnknownByDigits) {
  struct Case {
    std::string (*lookup)(int);
    int value;
    const char* want;
  } cases[] = {
      {ProxyProtocolName, 0, "PROTOCOL_UNSPECIFIED"},
      {ProxyProtocolName, 1, "HTTP"},
      {ProxyProtocolName, 2, "HTTPS"},
      {ProxyProtocolName, 3, "SOCKS5"},
      {ProxyProtocolName, 9, "9"},
      {ProxyProtocolName, -1, "-1"},
      {FrameTypeName, 0, "OPEN"},
      {FrameTypeName, 1, "DATA"},
      {FrameTypeName, 2, "CLOSE"},
      {FrameTypeName, 3, "ERROR"},
      {FrameTypeName, 7, "7"},
      {ServingStatusName, 0, "UNKNOWN"},
      {ServingStatusName, 1, "SERVING"},
      {ServingStatusName, 2, "NOT_SERVING"},
      {ServingStatusName, 3, "SERVICE_UNKNOWN"},
      {ServingStatusName, 4, "4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.lookup(c.value), c.want) << c.value;
  }
}

}  // namespace
}  // namespace velthorin::tunnel::v1
