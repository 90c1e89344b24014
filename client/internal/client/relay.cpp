// The relay of one proxied connection: bytes both ways between the Proxy stream and the
// destination until one side ends and the other has had its grace, then the close frame.
//
// It costs one task besides the handler's: the handler's task carries the bytes from the
// destination to the stream, the relay task those from the stream to the destination. Every send
// on the stream therefore happens on the handler's task, under the call's send lock, and the
// stream has exactly one reader at any time.

#include <exception>

#include "client/internal/client/client.h"
#include "client/internal/client/client_impl.h"
#include "client/internal/client/destination.h"
#include "client/internal/client/proxy_call.h"
#include "pkg/observability/logging/excerpt.h"

namespace velthorin::client {

namespace lg = velthorin::logging;

namespace {

// One destination read, and so the largest DATA frame; the buffer is allocated once per
// connection.
constexpr std::size_t kRelayBufferSize = 128 * 1024;
// A destination write that takes longer than this has stalled.
constexpr std::chrono::milliseconds kStallCheck{250};

// The state of one relay, shared by its two directions.
struct Relay {
  std::atomic<uint64_t> bytes_sent{0};  // destination -> stream
  std::atomic<uint64_t> bytes_recv{0};  // stream -> destination
  // The stream -> destination direction has ended: the flag for a reader that never has to
  // wait, the signal for one that waits.
  std::atomic<bool> inbound_done{false};
  net::Signal inbound_ended;

  void EndInbound() {
    inbound_done.store(true, std::memory_order_release);
    inbound_ended.Raise();
  }
};

// Writes all of `data`. A write that waits longer than kStallCheck has stalled: nobody reads the
// stream while it waits, so nothing would see the call fail, and the call's status is watched.
Status WriteToDestination(TunnelClient::ProxyCall& call, Destination& dest, std::string_view data) {
  net::Deadline stall_at = net::DeadlineAfter(kStallCheck);
  while (!data.empty()) {
    auto n = dest.WriteSome(data, stall_at);
    if (n) {
      data.remove_prefix(*n);
      continue;
    }
    if (!n.error().Is(net::kTimeout)) return Fail(std::move(n).error());
    call.WatchStatus();
    stall_at = net::Deadline::max();
  }
  return {};
}

// Stream -> destination, on the relay task. Returns whether the stream can still be read.
bool RelayInbound(TunnelClient::ProxyCall& call, Destination& dest, Relay& relay,
                  lg::Logger& logger) {
  pb::ProxyFrame frame;
  for (;;) {
    if (!call.stream->Read(&frame)) return false;
    switch (frame.type()) {
      case pb::ProxyFrame::DATA: {
        const std::string& payload = frame.payload();
        if (payload.empty()) continue;
        if (auto st = WriteToDestination(call, dest, payload); !st) {
          logger.Debug("Error writing to destination",
                       {lg::String("connection_id", call.id), lg::Err(st.error())});
          return true;
        }
        relay.bytes_recv.fetch_add(payload.size());
        status::Process().BytesToDestination(payload.size());
        continue;
      }
      case pb::ProxyFrame::CLOSE:
        logger.Debug("CLOSE frame received", {lg::String("connection_id", call.id)});
        return true;
      case pb::ProxyFrame::ERROR:
        logger.Error("ERROR frame received",
                     {lg::String("connection_id", call.id), lg::Remote("error", frame.payload())});
        return true;
      default:
        // OPEN in mid-relay, and types this client does not know, carry nothing to relay.
        continue;
    }
  }
}

// Destination -> stream, on the handler's task. Each read goes straight into the payload of one
// reused frame, which gRPC serialises when it is sent. Returns when the destination has ended
// or failed, a send has failed, or the grace after the other direction's end has run out.
void RelayOutbound(TunnelClient::ProxyCall& call, Destination& dest, Relay& relay,
                   lg::Logger& logger) {
  pb::ProxyFrame frame;
  frame.set_connection_id(call.id);
  frame.set_type(pb::ProxyFrame::DATA);
  std::string& payload = *frame.mutable_payload();
  payload.reserve(kRelayBufferSize);

  const net::Cancels until_inbound_ends{relay.inbound_ended.AsCancel()};
  bool inbound_ended = false;
  net::Deadline deadline = net::Deadline::max();
  for (;;) {
    // A destination that always has data ready never makes a read wait, so the other direction's
    // end and the grace are checked before each one.
    if (!inbound_ended && relay.inbound_done.load(std::memory_order_acquire)) {
      inbound_ended = true;
      deadline = net::DeadlineAfter(kCloseGrace);
    }
    if (inbound_ended && net::Clock::now() >= deadline) return;
    Result<std::size_t> got = std::size_t{0};
    std::exception_ptr fault;  // the operation must not throw; a fault is rethrown after it
    payload.resize_and_overwrite(kRelayBufferSize, [&](char* buf, std::size_t n) noexcept {
      try {
        got = dest.Read({buf, n}, deadline, inbound_ended ? net::Cancels{} : until_inbound_ends);
      } catch (...) {
        fault = std::current_exception();
        got = std::size_t{0};
      }
      return got ? *got : 0;
    });
    if (fault) std::rethrow_exception(fault);
    if (got && *got > 0) {
      relay.bytes_sent.fetch_add(*got);
      status::Process().BytesFromDestination(*got);
      if (!call.Send(frame)) {
        // Told once the call's status is in, which says why the stream took no more.
        call.send_failed = true;
        return;
      }
      continue;
    }
    if (!got && got.error().Is(net::kCancelled) && !inbound_ended) {
      // The other direction is over: what the destination still sends within the grace goes
      // out, then the relay ends.
      inbound_ended = true;
      deadline = net::DeadlineAfter(kCloseGrace);
      continue;
    }
    if (!got && got.error().Is(net::kTimeout)) return;
    if (!got) {
      logger.Debug("Destination connection closed", {lg::String("connection_id", call.id),
                                                     lg::String("reason", got.error().message())});
    }
    if (!inbound_ended) {
      call.Ending();
      net::WaitFor(relay.inbound_ended.fd(), POLLIN, net::DeadlineAfter(kCloseGrace), {});
    }
    return;
  }
}

}  // namespace

void TunnelClient::forwardData(const std::shared_ptr<ProxyCall>& call,
                               const std::shared_ptr<Destination>& dest) {
  Impl& s = *impl_;
  auto relay = std::make_shared<Relay>();
  if (!relay->inbound_ended.valid()) {
    // Without it the handler could not learn that the other direction has ended.
    s.logger->Error("Failed to start proxy relay",
                    {lg::String("connection_id", call->id),
                     lg::Err(Errorf("eventfd: {}", net::ErrnoText(errno)))});
    return;
  }

  auto started = tasks::Go(
      "proxy-relay",
      [call, dest, relay, logger = s.logger] {
        // End waits for this, whatever happens here.
        struct Done {
          tasks::Event& event;
          ~Done() { event.Set(); }
        } done{call->reader_done};
        bool readable = false;
        try {
          readable = RelayInbound(*call, *dest, *relay, *logger);
        } catch (...) {
          logger->Error("Panic in stream-to-destination relay",
                        {lg::String("connection_id", call->id),
                         lg::Panic(tasks::FaultText(std::current_exception()))});
          readable = true;
        }
        // Whatever else arrives is dropped: End reads on until the server ends the stream, bounded
        // by the call's timer.
        call->left_readable = readable;
        call->Ending();
        relay->EndInbound();
      },
      nullptr, kProxyTaskStack);
  if (!started) {
    s.logger->Error("Failed to start proxy relay",
                    {lg::String("connection_id", call->id), lg::Err(started.error())});
    return;
  }
  call->relay_started = true;

  try {
    RelayOutbound(*call, *dest, *relay, *s.logger);
  } catch (...) {
    s.logger->Error("Panic in destination-to-stream relay",
                    {lg::String("connection_id", call->id),
                     lg::Panic(tasks::FaultText(std::current_exception()))});
  }
  call->Ending();

  pb::ProxyFrame close;
  close.set_connection_id(call->id);
  close.set_type(pb::ProxyFrame::CLOSE);
  call->SendLast(close);  // also after a failed stream: its result does not matter
  s.logger->Debug("Proxy connection closed", {lg::String("connection_id", call->id),
                                              lg::Uint("bytes_sent", relay->bytes_sent.load()),
                                              lg::Uint("bytes_recv", relay->bytes_recv.load())});
}

}  // namespace velthorin::client
