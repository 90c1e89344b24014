#include "client/internal/client/dialer.h"

#include "client/internal/client/grpc_dialer.h"
#include "pkg/net/net.h"

namespace velthorin::client {

namespace lg = velthorin::logging;

Result<std::shared_ptr<const DestinationDialer>> DestinationDialer::New(const cli::Options& options,
                                                                        logging::LoggerPtr logger) {
  auto rules = policy::Rules::Parse(options.AllowDestinations, options.DenyDestinations);
  if (!rules) return Fail(std::move(rules).error());
  auto bypass = policy::Bypass::Parse(options.DestinationNoProxy);
  if (!bypass) return Fail(std::move(bypass).error());

  std::shared_ptr<DestinationDialer> d(new DestinationDialer());
  d->rules_ = std::move(*rules);
  d->bypass_ = std::move(*bypass);
  d->logger_ = std::move(logger);
  if (!options.DestinationProxy.empty()) {
    const std::string shown = url::MaskProxyUrl(options.DestinationProxy);
    auto bad = [&](std::string_view why) {
      return Fail(Errorf("invalid destination-proxy {}: {}", Quote(shown), why));
    };
    auto proxy = url::Parse(options.DestinationProxy);
    if (!proxy) return bad(url::Redact(proxy.error().message()));
    // The connection to the proxy is plain TCP with a CONNECT request in clear text.
    if (proxy->scheme != "http") return bad("the scheme must be http");
    if (proxy->Hostname().empty() || proxy->Port().empty()) {
      return bad("it must name a host and a port (http://[user:pass@]host:port)");
    }
    d->proxy_ = std::move(*proxy);
    d->proxy_logged_ = shown;
  }
  return std::shared_ptr<const DestinationDialer>(std::move(d));
}

void DestinationDialer::LogInForce(logging::Logger& logger) const {
  auto texts = [](const std::vector<policy::Rule>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.text);
    return out;
  };
  if (!rules_.empty()) {
    logger.Info("Destination rules in force", {lg::Strings("allow", texts(rules_.allow())),
                                               lg::Strings("deny", texts(rules_.deny()))});
  }
  if (proxy_) {
    logger.Info(
        "Using HTTP proxy for destinations",
        {lg::String("proxy", proxy_logged_), lg::Strings("no_proxy", texts(bypass_.entries()))});
  }
}

Result<policy::Admission> DestinationDialer::Admit(std::string_view destination) const {
  return rules_.Admit(destination);
}

Result<std::shared_ptr<Destination>> DestinationDialer::Dial(
    std::string_view destination, bool tls, const policy::Admission& admission,
    std::chrono::nanoseconds timeout) const {
  // A destination without a port never reaches a proxy, which would pick one of its own.
  if (auto split = net::SplitHostPort(destination); !split) {
    return Fail(Wrap("dial tcp", std::move(split).error()));
  }
  net::AddressCheck check;
  if (admission.checked) {
    check = [this, &admission](const sockaddr* sa) { return rules_.CheckAddress(sa, admission); };
  }
  if (!proxy_ || bypass_.Matches(destination)) {
    return tls ? DialTLS(destination, timeout, check) : DialTCP(destination, timeout, check);
  }
  // The proxy resolves the destination's name itself: the rules see the name (Admit) and the
  // proxy's own address, not where the proxy lands.
  const net::Deadline deadline = net::DeadlineAfter(timeout);
  auto conn =
      dialViaProxy(destination, *proxy_, *logger_, {}, timeout,
                   {.purpose = "destination", .option = "--destination-proxy", .check = check});
  if (!conn) return Fail(std::move(conn).error());
  std::string pending = conn->TakeBuffered();
  return Over(conn->TakeConn(), std::move(pending), destination, tls, deadline);
}

}  // namespace velthorin::client
