#include "client/internal/status/status_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "pkg/net/net.h"
#include "pkg/sys/sys.h"
#include "pkg/tasks/tasks.h"

namespace velthorin::status {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kPrometheusType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kJsonType = "application/json";
constexpr const char* kTextType = "text/plain";
constexpr const char* kMisdirected =
    "misdirected request: this endpoint answers only for the names of its own address\n";
constexpr int kMisdirectedStatus = 421;
// Connections the system holds for the endpoint until it accepts them.
constexpr int kListenQueue = 128;

// A label value as the text format wants it: backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// One metric family in the text format.
class Family {
 public:
  Family(std::string& out, std::string_view name, std::string_view type, std::string_view help)
      : out_(out), name_(name) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
  }
  template <typename T>
  void Sample(T value, std::string_view label = {}, std::string_view label_value = {}) {
    if (label.empty()) {
      fmt::format_to(std::back_inserter(out_), "{} {}\n", name_, value);
    } else {
      fmt::format_to(std::back_inserter(out_), "{}{{{}=\"{}\"}} {}\n", name_, label,
                     LabelValue(label_value), value);
    }
  }

 private:
  std::string& out_;
  std::string_view name_;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool IsDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of a Host value ("name", "name:port", "[v6]", "[v6]:port"), in lower case, and
// whether it was bracketed; nothing when the value has no such form.
std::optional<std::pair<std::string, bool>> HostOf(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  bool bracketed = false;
  if (value.starts_with('[')) {
    const size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return std::nullopt;
    port = rest.empty() ? rest : rest.substr(1);
    bracketed = true;
  } else if (const size_t colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (host.empty() || !IsDigits(port)) return std::nullopt;
  return std::pair{Lower(host), bracketed};
}

std::optional<in_addr> Ipv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a;
}

std::optional<in6_addr> Ipv6(const std::string& text) {
  in6_addr a{};
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::nullopt;
  return a;
}

bool IsLoopback(const in6_addr& a) {
  return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

// One connection as the HTTP library reads and writes it: a non-blocking socket whose every wait
// ends at the request's deadlines or at the server's stop, and a cap on what a request may hold.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, const ServerSettings& settings, const net::Signal& stop)
      : fd_(fd), settings_(settings), cancels_{stop.AsCancel()} {}

  // Waits for the first byte of the request (or the peer's end); false when nothing came within
  // the idle time or the server stops. The request's read deadline runs from here.
  bool AwaitRequest() {
    if (!net::WaitFor(fd_, POLLIN, net::DeadlineAfter(settings_.idle_timeout), cancels_)) {
      return false;
    }
    read_deadline_ = net::DeadlineAfter(settings_.read_timeout);
    return true;
  }

  bool is_readable() const override {
    return pos_ < len_ || net::WaitFor(fd_, POLLIN, read_deadline_, cancels_).has_value();
  }
  bool is_writable() const override {
    return net::WaitFor(fd_, POLLOUT, WriteDeadline(), cancels_).has_value();
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      // The library reads a request line and headers of any number: past the cap the request
      // fails as a read error would.
      if (taken_ >= settings_.max_request_bytes) return -1;
      const size_t room = std::min(sizeof buf_, settings_.max_request_bytes - taken_);
      auto n = net::ReadSome(fd_, std::span<char>(buf_, room), read_deadline_, cancels_);
      if (!n) return -1;
      if (*n == 0) return 0;
      taken_ += *n;
      pos_ = 0;
      len_ = *n;
    }
    const size_t k = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    auto n = net::WriteSome(fd_, std::string_view(ptr, size), WriteDeadline(), cancels_);
    return n ? static_cast<ssize_t>(*n) : -1;
  }

  // Nothing served here depends on the peer's or the local address.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return fd_; }

 private:
  // The answer's deadline runs from its first write.
  net::Deadline WriteDeadline() const {
    if (!write_deadline_) write_deadline_ = net::DeadlineAfter(settings_.write_timeout);
    return *write_deadline_;
  }

  const int fd_;
  const ServerSettings& settings_;
  const net::Cancels cancels_;
  net::Deadline read_deadline_ = net::Deadline::max();
  mutable std::optional<net::Deadline> write_deadline_;
  size_t taken_ = 0;  // bytes of the request read from the socket
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;  // what of buf_ is still to be handed out
};

// The connections being served, shared by the listening task, the connections' tasks and the
// server's stop.
struct ConnectionSlots {
  explicit ConnectionSlots(size_t limit) : limit(limit) {}
  const size_t limit;
  std::mutex mu;
  std::condition_variable cv;
  size_t busy = 0;        // guarded by mu: connections accepted and not yet closed
  bool stopping = false;  // guarded by mu

  void Stop() {
    std::lock_guard lock(mu);
    stopping = true;
    cv.notify_all();
  }
};

// The library's queue of accepted connections, as a task per connection: a connection waiting
// for a slow peer holds its own task and no one else's. At the limit the listening task waits
// for a connection to end (the peers after it wait in the listen queue), so that descriptors and
// threads stay bounded.
class ConnectionTasks final : public httplib::TaskQueue {
 public:
  explicit ConnectionTasks(std::shared_ptr<ConnectionSlots> slots) : slots_(std::move(slots)) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lock(slots_->mu);
      slots_->cv.wait(lock, [&] { return slots_->busy < slots_->limit || slots_->stopping; });
      ++slots_->busy;
    }
    auto job = std::make_shared<std::function<void()>>(std::move(fn));
    std::function<void()> serve = [slots = slots_, job] {
      struct Release {
        ConnectionSlots& slots;
        ~Release() {
          std::lock_guard lock(slots.mu);
          --slots.busy;
          slots.cv.notify_all();
        }
      } release{*slots};
      (*job)();
    };
    // Without a thread the connection is served here: it must be closed all the same.
    if (!tasks::Go("status-conn", serve)) serve();
  }

  void shutdown() override {
    std::unique_lock lock(slots_->mu);
    slots_->cv.wait(lock, [&] { return slots_->busy == 0; });
  }

 private:
  std::shared_ptr<ConnectionSlots> slots_;
};

// The HTTP library's server with connections handled here: its own handling gives a connection
// no deadline for its request as a whole, and serves one that has sent nothing yet on one of its
// few threads.
class Endpoint final : public httplib::Server {
 public:
  Endpoint(const ServerSettings& settings, std::shared_ptr<const net::Signal> stop)
      : settings_(settings), stop_(std::move(stop)) {}

  // The library listens with a queue of five: a burst of connections (a few slow peers and a
  // probe) would see theirs dropped and retried a second later. Called after binding.
  bool WidenListenQueue() { return ::listen(svr_sock_, kListenQueue) == 0; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    net::Fd fd(sock);
    if (!net::SetNonBlocking(fd.get())) return false;
    ConnectionStream stream(fd.get(), settings_, *stop_);
    if (!stream.AwaitRequest()) return false;
    // One request per connection: a probe or a scrape gains nothing from keeping it, and an idle
    // one would hold a task.
    bool closed = false;
    return process_request(stream, /*close_connection=*/true, closed, nullptr);
  }

  const ServerSettings settings_;
  const std::shared_ptr<const net::Signal> stop_;
};

}  // namespace

HostFilter::HostFilter(const Address& bound, std::string machine_name) {
  if (bound.host_given) configured_ = Lower(bound.host);
  wildcard_ = configured_ == "0.0.0.0" || configured_ == "::";
  if (wildcard_) machine_name_ = Lower(machine_name);
}

bool HostFilter::Allows(std::string_view host_header) const {
  if (host_header.empty()) return true;
  auto parsed = HostOf(host_header);
  if (!parsed) return false;
  const auto& [host, bracketed] = *parsed;
  if (bracketed) {
    const auto a = Ipv6(host);
    if (!a) return false;
    if (IsLoopback(*a) || wildcard_) return true;
    const auto c = Ipv6(configured_);
    return c && std::memcmp(a->s6_addr, c->s6_addr, sizeof a->s6_addr) == 0;
  }
  if (const auto a = Ipv4(host)) {
    if ((ntohl(a->s_addr) >> 24) == 127 || wildcard_) return true;
    const auto c = Ipv4(configured_);
    return c && c->s_addr == a->s_addr;
  }
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (!configured_.empty() && host == configured_) return true;
  return wildcard_ && !machine_name_.empty() && host == machine_name_;
}

Result<Address> ParseAddress(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return Fail(Errorf("invalid status address {}: {}", Quote(text), why));
  };
  auto split = net::SplitHostPort(text);
  if (!split) return invalid("expected [host]:port, for instance :9090 or 127.0.0.1:9090");
  auto& [host, port_text] = *split;
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
    return invalid("the port must be a number from 1 to 65535");
  }
  Address a;
  a.port = port;
  a.host_given = !host.empty();
  a.host = a.host_given ? host : "127.0.0.1";
  return a;
}

bool IsLoopbackHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  bool all = true;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      all = all && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (ai->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      all = all && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    } else {
      all = false;
    }
  }
  ::freeaddrinfo(res);
  return all;
}

TunnelState EffectiveState(const Metrics::Snapshot& snapshot, bool control_active) {
  if (snapshot.state == TunnelState::kConnected && !control_active) {
    return TunnelState::kReconnecting;
  }
  return snapshot.state;
}

std::string RenderReady(const Metrics::Snapshot& snapshot, bool control_active) {
  const TunnelState state = EffectiveState(snapshot, control_active);
  json body = {{"ready", state == TunnelState::kConnected},
               {"state", StateName(state)},
               {"state_seconds", snapshot.state_seconds}};
  return body.dump() + "\n";
}

std::string RenderMetrics(const Metrics::Snapshot& s, bool control_active,
                          std::string_view version) {
  const TunnelState state = EffectiveState(s, control_active);
  std::string out;
  Family(out, "velthorin_tunnel_up", "gauge",
         "1 when the tunnel is registered and its control stream is active.")
      .Sample(state == TunnelState::kConnected ? 1 : 0);
  Family(out, "velthorin_tunnel_state_duration_seconds", "gauge",
         "Seconds since the current state began, labelled with the state.")
      .Sample(fmt::format("{:.3f}", s.state_seconds), "state", StateName(state));
  Family(out, "velthorin_tunnel_active_connections", "gauge",
         "Proxied connections being served now.")
      .Sample(s.active_connections);
  {
    Family f(out, "velthorin_tunnel_connections_total", "counter",
             "Proxied connections that ended, by outcome.");
    for (int i = 0; i < kOutcomeCount; ++i) {
      f.Sample(s.outcomes[i], "outcome", OutcomeName(static_cast<ProxyOutcome>(i)));
    }
  }
  {
    Family f(out, "velthorin_tunnel_relayed_bytes_total", "counter",
             "Bytes relayed, by direction.");
    f.Sample(s.bytes_to_destination, "direction", "to_destination");
    f.Sample(s.bytes_from_destination, "direction", "from_destination");
  }
  Family(out, "velthorin_tunnel_control_stream_recoveries_total", "counter",
         "Control streams restarted after a failure.")
      .Sample(s.control_stream_recoveries);
  Family(out, "velthorin_tunnel_reconnections_total", "counter",
         "Full reconnections to the tunnel server begun.")
      .Sample(s.full_reconnections);
  {
    Family f(out, "velthorin_tunnel_health_checks_total", "counter", "Health checks, by result.");
    f.Sample(s.health_checks_passed, "result", "passed");
    f.Sample(s.health_checks_failed, "result", "failed");
  }
  Family(out, "velthorin_tunnel_heartbeats_sent_total", "counter",
         "Heartbeats sent on the control stream.")
      .Sample(s.heartbeats_sent);
  Family(out, "velthorin_tunnel_build_info", "gauge", "The client's version, as a label.")
      .Sample(1, "version", version);
  return out;
}

std::string RenderStatus(const Metrics::Snapshot& s, bool control_active,
                         const RegistrationInfo& registration, std::string_view version) {
  const TunnelState state = EffectiveState(s, control_active);
  json connections = json::object();
  for (int i = 0; i < kOutcomeCount; ++i) {
    connections[std::string(OutcomeName(static_cast<ProxyOutcome>(i)))] = s.outcomes[i];
  }
  json body = {
      {"version", version},
      {"ready", state == TunnelState::kConnected},
      {"state", StateName(state)},
      {"state_seconds", s.state_seconds},
      {"tunnel_name", registration.tunnel_name},
      {"server", registration.server},
      {"registered_at", registration.registered_at == std::chrono::system_clock::time_point{}
                            ? json(nullptr)
                            : json(Rfc3339(registration.registered_at))},
      {"certificate_expires_at",
       registration.certificate_expires_ms == 0
           ? json(nullptr)
           : json(Rfc3339(std::chrono::system_clock::time_point(
                 std::chrono::milliseconds(registration.certificate_expires_ms))))},
      {"active_connections", s.active_connections},
      {"connections", connections},
      {"relayed_bytes",
       {{"to_destination", s.bytes_to_destination},
        {"from_destination", s.bytes_from_destination}}},
      {"control_stream_recoveries", s.control_stream_recoveries},
      {"reconnections", s.full_reconnections},
      {"health_checks", {{"passed", s.health_checks_passed}, {"failed", s.health_checks_failed}}},
      {"heartbeats_sent", s.heartbeats_sent},
  };
  return body.dump(2) + "\n";
}

struct Server::Impl {
  explicit Impl(const ServerSettings& settings)
      : stop(std::make_shared<net::Signal>()),
        slots(std::make_shared<ConnectionSlots>(settings.max_connections)),
        http(settings, stop) {}

  const std::shared_ptr<net::Signal> stop;  // ends every wait of the connections
  const std::shared_ptr<ConnectionSlots> slots;
  Endpoint http;
  std::atomic<bool> done{false};  // the listening loop has returned
  tasks::Event finished;          // ... and every connection's task has ended
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // A stop before the loop runs would be lost, and the loop would then serve for ever.
  while (!impl_->http.is_running() && !impl_->done.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->stop->Raise();
  impl_->slots->Stop();
  impl_->http.stop();
  // The handlers read the counters and the sources, which the caller may free once this returns.
  impl_->finished.Wait();
}

Result<std::unique_ptr<Server>> Server::Start(const Address& address, Sources sources,
                                              Metrics& metrics, const ServerSettings& settings) {
  const std::string where = net::JoinHostPort(address.host, address.port);
  // The library's own bind gives no reason for a failure; this one names it ("address already
  // in use"), and is let go just before the library binds.
  if (auto probe = net::ListenTcp(address.host, address.port, 1); !probe) {
    return Fail(Wrap(fmt::format("status endpoint {}", where), std::move(probe).error()));
  }

  auto impl = std::make_shared<Impl>(settings);
  if (!impl->stop->valid()) return Fail(Errorf("status endpoint {}: no descriptor left", where));
  httplib::Server& http = impl->http;
  // The library's default also sets SO_REUSEPORT, with which a second process could bind the same
  // port and take half of the requests: only SO_REUSEADDR here.
  http.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.new_task_queue = [slots = impl->slots] { return new ConnectionTasks(slots); };
  // A body announced beyond the cap is refused before it is read.
  http.set_payload_max_length(settings.max_request_bytes);

  // Before any route: a request for another host learns nothing, whatever its path or method.
  const HostFilter hosts(address, sys::Hostname().value_or(""));
  using Answer = httplib::Server::HandlerResponse;
  http.set_pre_routing_handler([hosts](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value_count("Host") > 1) {
      res.status = 400;
      res.set_content("more than one Host header\n", kTextType);
      return Answer::Handled;
    }
    if (!hosts.Allows(req.get_header_value("Host"))) {
      res.status = kMisdirectedStatus;
      res.set_content(kMisdirected, kTextType);
      return Answer::Handled;
    }
    return Answer::Unhandled;
  });

  auto shared = std::make_shared<Sources>(std::move(sources));
  auto active = [shared] { return shared->control_active && shared->control_active(); };
  http.Get("/ready", [&metrics, active](const httplib::Request&, httplib::Response& res) {
    const bool ok = active();
    const Metrics::Snapshot s = metrics.Take();
    res.status = EffectiveState(s, ok) == TunnelState::kConnected ? 200 : 503;
    res.set_content(RenderReady(s, ok), kJsonType);
  });
  http.Get("/metrics", [&metrics, active, shared](const httplib::Request&, httplib::Response& res) {
    const bool ok = active();
    res.set_content(RenderMetrics(metrics.Take(), ok, shared->version), kPrometheusType);
  });
  http.Get("/status", [&metrics, active, shared](const httplib::Request&, httplib::Response& res) {
    const bool ok = active();
    res.set_content(RenderStatus(metrics.Take(), ok, metrics.Registration(), shared->version),
                    kJsonType);
  });
  // Everything else, other methods on these paths included, is not found (the library's
  // routing): nothing here changes state. Only that answer gets a body of its own; the others
  // keep theirs.
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (res.status != 404) return Answer::Unhandled;
        res.set_content("not found\n", kTextType);
        return Answer::Handled;
      }));

  if (!impl->http.bind_to_port(address.host, address.port) || !impl->http.WidenListenQueue()) {
    return Fail(Errorf("status endpoint {}: cannot bind", where));
  }
  // The task shares the server, which a stop from the destructor may leave still returning.
  auto started = tasks::Go("status", [impl] {
    struct Finish {
      Impl& impl;
      ~Finish() {
        impl.done.store(true);
        impl.finished.Set();
      }
    } finish{*impl};
    impl->http.listen_after_bind();
  });
  if (!started) return Fail(Wrap("status endpoint: cannot start", std::move(started).error()));
  auto server = std::unique_ptr<Server>(new Server(std::move(impl)));
  server->bound_ = where;
  return server;
}

}  // namespace velthorin::status
