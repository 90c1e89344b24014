#include "client/internal/client/dialer.h"

#include <charconv>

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
    if (rules_.AllowsOnlyAddresses()) {
      logger.Warn(
          "Destination allow rules hold only addresses: names sent through the destination proxy "
          "are refused",
          {lg::Strings("allow", texts(rules_.allow())), lg::String("proxy", proxy_logged_)});
    }
  }
}

std::vector<policy::NameLookup> DestinationDialer::LookupsFor(
    const std::string& destination) const {
  auto split = net::SplitHostPort(destination);
  if (!split || policy::IsAddress(split->first)) return {};
  const std::string& name = split->first;
  // glibc asks its hosts file for the name as it is before any DNS server, and its hosts file
  // backend matches no entry under a name with a trailing dot ("localhost." is not found there,
  // measured on glibc 2.36): the hosts file is read for the name itself, then the resolver is
  // asked for each name of its search list as an absolute name.
  std::vector<policy::NameLookup> out{{.name = name, .hosts_file = true}};
  for (std::string& candidate : net::SearchCandidates(name, net::ReadSearchList())) {
    out.push_back({.name = std::move(candidate)});
  }
  return out;
}

Result<policy::Admission> DestinationDialer::Admit(std::string_view destination) const {
  policy::Route route;
  if (auto canonical = policy::CanonicalDestination(destination)) {
    route.via_proxy = proxy_ && !bypass_.Matches(*canonical);
    // Without name rules every name that the resolver could ask is judged as the name itself.
    if (!route.via_proxy && rules_.HasNameRules()) route.lookups = LookupsFor(*canonical);
  }
  return rules_.Admit(destination, route);
}

Result<std::vector<net::Endpoint>> DestinationDialer::LookUp(
    const policy::Admission& admission, const std::string& host, const std::string& port,
    net::Deadline deadline, const net::Cancels& cancel, const policy::NameLookup** found_by) const {
  uint16_t number = 0;
  std::from_chars(port.data(), port.data() + port.size(), number);
  for (const policy::NameLookup& candidate : admission.lookups) {
    Result<std::vector<net::Endpoint>> found =
        candidate.hosts_file ? net::LookupHostsFile(candidate.name, number)
                             : net::ResolveAbsolute(candidate.name, port, deadline, cancel);
    if (!found) {
      if (found.error().Is(net::kNotFound)) continue;
      return found;
    }
    if (found->empty()) continue;
    *found_by = &candidate;
    if (candidate.name != host) {
      logger_->Debug(
          "Destination name looked up through the search list",
          {lg::String("destination", admission.destination), lg::String("name", candidate.name)});
    }
    return found;
  }
  return Fail(net::NotFoundError(host));
}

Result<std::shared_ptr<Destination>> DestinationDialer::Dial(
    std::string_view named, bool tls, const policy::Admission& admission,
    std::chrono::nanoseconds timeout) const {
  // The form the rules judged, whatever the caller passes.
  auto canonical = policy::CanonicalDestination(named);
  if (!canonical) return Fail(std::move(canonical).error());
  const std::string& destination = *canonical;
  // A destination without a port never reaches a proxy, which would pick one of its own.
  auto split = net::SplitHostPort(destination);
  if (!split) return Fail(Wrap("dial tcp", std::move(split).error()));

  if (!proxy_ || bypass_.Matches(destination)) {
    net::AddressCheck check;
    net::Lookup lookup;
    // The lookup that found the addresses being checked, when the admission has lookups.
    const policy::NameLookup* found_by = nullptr;
    if (admission.checked) {
      check = [&](const sockaddr* sa) {
        return found_by ? rules_.CheckAddress(sa, admission, *found_by)
                        : rules_.CheckAddress(sa, admission);
      };
    }
    if (admission.checked && !admission.lookups.empty()) {
      lookup = [&](const std::string& host, const std::string& port, net::Deadline deadline,
                   const net::Cancels& cancel) {
        return LookUp(admission, host, port, deadline, cancel, &found_by);
      };
    }
    auto dialled = tls ? DialTLS(destination, timeout, check, lookup)
                       : DialTCP(destination, timeout, check, lookup);
    // A name that no name rule allowed gets the same answer whether or not it exists.
    if (!dialled && admission.checked && !admission.unresolved_rule.empty() &&
        dialled.error().Is(net::kLookup)) {
      logger_->Debug("Destination name lookup failed",
                     {lg::String("destination", destination), lg::Err(dialled.error())});
      return Fail(policy::RefusalError(destination, admission.unresolved_rule));
    }
    return dialled;
  }
  // The proxy resolves the destination's name itself: the rules saw the name (Admit), and the
  // proxy's own address is judged by the deny rules, as it is no destination.
  net::AddressCheck check;
  if (admission.checked) {
    check = [this, &admission](const sockaddr* sa) {
      return rules_.CheckProxyAddress(sa, admission);
    };
  }
  const net::Deadline deadline = net::DeadlineAfter(timeout);
  auto conn =
      dialViaProxy(destination, *proxy_, *logger_, {}, timeout,
                   {.purpose = "destination", .option = "--destination-proxy", .check = check});
  if (!conn) return Fail(std::move(conn).error());
  std::string pending = conn->TakeBuffered();
  return Over(conn->TakeConn(), std::move(pending), destination, tls, deadline);
}

}  // namespace velthorin::client
