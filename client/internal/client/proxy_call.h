#pragma once

// The call of one proxied connection: its Proxy stream, its destination, and its end. Brings in
// gRPC: include it only from the sources of the proxy handler and the relay, and their tests.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/internal/client/client.h"
#include "client/internal/client/connection.h"
#include "client/internal/client/destination.h"
#include "client/internal/client/protocol/first_bytes.h"
#include "client/internal/client/reaper.h"
#include "pkg/proto/tunnel/v1/tunnel.pb.h"
#include "pkg/tasks/tasks.h"

namespace velthorin::client {

using ProxyStream = grpc::ClientReaderWriter<pb::ProxyFrame, pb::ProxyFrame>;

// After one direction of the relay has ended, how long the other may go on.
inline constexpr std::chrono::milliseconds kCloseGrace{200};

// Shared by the handler, the relay task and the watch on its status; the connection it was started
// on and the reaper (while its timer is armed) hold it weakly, to cancel it.
//
// How a connection ends. Normally the handler decides: the relay ends (one direction, then the
// other within the grace), the close frame goes out together with the half-close, and End closes
// the destination, waits for the server to end the stream and takes the call's status. Anything
// that must stop the call from outside calls Cancel, which aborts the destination and cancels
// the stream, so that whatever the handler and the relay task wait for returns at once and the
// handler reaches End: the connection being closed (the client's Close, a reconnection), the
// call's one timer (armed at the first end, so no end can take longer than the grace and the wait
// for the server), and the watch on the call's status (a server that cancels the call while no
// task reads the stream).
struct TunnelClient::ProxyCall : std::enable_shared_from_this<TunnelClient::ProxyCall> {
  ProxyCall(std::string id, std::chrono::nanoseconds end_wait);

  const std::string id;
  const std::shared_ptr<grpc::ClientContext> ctx = std::make_shared<grpc::ClientContext>();
  std::shared_ptr<Connection> conn;  // the connection it was started on
  Connection::CallToken token;
  std::unique_ptr<ProxyStream> stream;

  bool relay_started = false;  // handler only: a relay task reads the stream
  bool send_failed = false;  // handler only: a relay send failed, to be told once the status is in
  tasks::Event reader_done;  // the relay task no longer reads the stream
  // Set by the relay task before reader_done: the stream has not ended, End drains it.
  bool left_readable = false;

  // Sends on the stream, one at a time. False once the call has failed or its sending side is
  // closed.
  bool Send(const pb::ProxyFrame& frame);
  // The close frame and the half-close in one operation.
  bool SendLast(const pb::ProxyFrame& frame);

  // The connected destination, which Cancel and End then close. A call cancelled before it comes
  // aborts it at once and returns false.
  bool SetDestination(std::shared_ptr<Destination> dest);

  // Stops the call now, from any thread, any number of times.
  void Cancel();

  // The first end of the relay, or of the handler's steps, arms the call's timer; later calls
  // do nothing.
  void Ending();

  // The relay task waits for the destination to take a write, so nobody reads the stream and a
  // server's cancel would go unseen. Starts, once per call, a task that waits for the call's
  // status and cancels the call when the call has failed.
  void WatchStatus();

  // How a wait for the rest of the first bytes ended.
  enum class Rest {
    kComplete,    // they are complete
    kEnded,       // the stream ended (or no task could be started to wait)
    kOtherFrame,  // a CLOSE or ERROR frame came (its type in `*other`): the remote client is gone
    kTimedOut,    // `wait` passed
  };
  // Reads DATA frames into `bytes` until they are complete, the stream ends, a CLOSE or ERROR
  // frame comes or `wait` has passed; OPEN and unknown frames are passed over, as in the relay.
  // Only by the handler, before the relay, while nobody else reads the stream. The reads run on
  // a task of their own, so that the wait can end while a read is pending: after kTimedOut that
  // task stays the stream's reader (relay_started is set), and End waits for it. After any other
  // outcome the stream has no reader and the relay may start.
  Rest ReceiveRest(protocol::FirstBytes& bytes, std::chrono::nanoseconds wait,
                   pb::ProxyFrame::FrameType* other);

  // Reads and drops frames until the stream ends; only by the stream's one reader.
  void Drain();
  // Reads what is left until the server ends the stream, and returns the call's status. Only
  // while no relay task reads the stream.
  const grpc::Status& DrainAndFinish();

  // The handler's last step, on every way out: closes the destination, half-closes the stream
  // (nothing after the close frame's), waits for the server to end the stream (bounded by the
  // timer), cancels it and returns the call's status.
  const grpc::Status& End();

 private:
  // The call's status; gRPC allows one Finish per call, so a second caller waits for the first.
  const grpc::Status& Finish();

  const std::chrono::nanoseconds end_wait_;

  std::mutex send_mu_;
  bool writes_done_ = false;  // guarded by send_mu_

  std::mutex mu_;
  std::shared_ptr<Destination> dest_;  // guarded by mu_
  bool cancelled_ = false;             // guarded by mu_

  std::once_flag timer_once_;
  std::optional<Reaper::Key> timer_;  // set once, under timer_once_
  std::atomic<bool> watching_{false};
  std::once_flag finish_once_;
  grpc::Status status_;                // set once, under finish_once_
  std::atomic<bool> finished_{false};  // status_ is in
};

}  // namespace velthorin::client
