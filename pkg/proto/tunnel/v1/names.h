#pragma once

#include <string>

// Names of the tunnel protocol's enum values for log records. A number without a name (from a
// newer peer, or a corrupt frame) is written as its decimal digits rather than dropped, so a log
// still shows what arrived. Free of generated and gRPC headers, so any file may include it.
namespace velthorin::tunnel::v1 {

std::string ProxyProtocolName(int value);
std::string FrameTypeName(int value);
std::string ServingStatusName(int value);

}  // namespace velthorin::tunnel::v1
