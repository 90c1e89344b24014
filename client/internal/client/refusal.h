#pragma once

// Refusing a push over the bound on connections in flight. Brings in gRPC: include it only from
// the control stream's source.

#include "client/internal/client/client.h"
#include "client/internal/client/client_impl.h"

namespace velthorin::client {

// Refuses the connection that `request` asks for, because the bound on connections in flight has
// been reached: counts it, says so in a Warn record at most once per kRefusalLogPeriod, and
// answers it with an ERROR frame when a refusal call can be had.
//
// The server only hears of a refused connection on a Proxy stream of its own (OPEN, then ERROR).
// Answering each on a thread of its own would spend the very resource that the bound protects, so
// all refusals share one completion queue and one task: a call costs a few KiB for about a round
// trip (the server ends the stream once it has the ERROR; kRefusalDeadline cuts off one that does
// not), at most kMaxRefusalCalls run at once, and a burst waits for them in a queue of
// kMaxRefusalsWaiting. Beyond those, and when the connection cannot carry a call, the push is
// dropped unanswered and the server gives up on it after its own wait.
void RefuseOverBound(TunnelClient::Impl& s, const pb::OpenProxy& request);

}  // namespace velthorin::client
