#include "client/internal/status/status_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "pkg/net/net.h"
#include "pkg/tasks/tasks.h"

namespace velthorin::status {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kPrometheusType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kJsonType = "application/json";
// Requests are few and small: two threads, and a connection ends after its request so that an
// idle keep-alive connection never holds one of them.
constexpr size_t kServerThreads = 2;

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

}  // namespace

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
  httplib::Server http;
  std::atomic<bool> done{false};  // the listening loop has returned
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // A stop before the loop runs would be lost, and the loop would then serve for ever.
  while (!impl_->http.is_running() && !impl_->done.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->http.stop();
}

Result<std::unique_ptr<Server>> Server::Start(const Address& address, Sources sources,
                                              Metrics& metrics) {
  const std::string where = net::JoinHostPort(address.host, address.port);
  // The library's own bind gives no reason for a failure; this one names it ("address already
  // in use"), and is let go just before the library binds.
  if (auto probe = net::ListenTcp(address.host, address.port, 1); !probe) {
    return Fail(Wrap(fmt::format("status endpoint {}", where), std::move(probe).error()));
  }

  auto impl = std::make_shared<Impl>();
  httplib::Server& http = impl->http;
  // The library's default also sets SO_REUSEPORT, with which a second process could bind the same
  // port and take half of the requests: only SO_REUSEADDR here.
  http.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  http.set_keep_alive_max_count(1);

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
  using Answer = httplib::Server::HandlerResponse;
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (res.status != 404) return Answer::Unhandled;
        res.set_content("not found\n", "text/plain");
        return Answer::Handled;
      }));

  if (!http.bind_to_port(address.host, address.port)) {
    return Fail(Errorf("status endpoint {}: cannot bind", where));
  }
  // The task shares the server, which a stop from the destructor may leave still returning.
  auto started = tasks::Go("status", [impl] {
    impl->http.listen_after_bind();
    impl->done.store(true);
  });
  if (!started) return Fail(Wrap("status endpoint: cannot start", std::move(started).error()));
  auto server = std::unique_ptr<Server>(new Server(std::move(impl)));
  server->bound_ = where;
  return server;
}

}  // namespace velthorin::status
