#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/internal/cli/options.h"
#include "client/internal/client/destination.h"
#include "client/internal/policy/rules.h"
#include "pkg/errors/result.h"
#include "pkg/observability/logging/logger.h"
#include "pkg/url/url.h"

// How this client reaches destinations: the rules that limit what the cloud may reach, and the
// HTTP proxy that carries destinations in networks that reach them only through one. Made once
// per tunnel client from the options; safe to use from every handler at once.
//
// A destination is handled in its canonical form (policy::CanonicalDestination) throughout:
// that is what the rules judge and what is dialled or sent to the proxy. It goes directly when
// there is no proxy or the bypass list names it, and through the proxy otherwise; policy::Rules
// says what the rules can see on each way. On a direct dial of a name under rules that name
// names or domains, the dial looks up only the names that the rules admitted: the name itself
// in the hosts file, then each name of the resolver's search list as an absolute name, in the
// resolver's order, so that the resolver never expands a name by itself; the name that was
// dialled is logged when it is not the one named. Without rules a name goes to the system's
// resolver as it is.
namespace velthorin::client {

class DestinationDialer {
 public:
  // The dialer for the options' destination rules, proxy and bypass list. Errors name the
  // option and what is wrong with its value (with any proxy password masked); start-up checks
  // them with the same call.
  static Result<std::shared_ptr<const DestinationDialer>> New(const cli::Options& options,
                                                              logging::LoggerPtr logger);

  // The check of a destination ("host:port", in its canonical form) before any dial, on the way
  // it will be dialled. A refusal is an error of kind policy::kNotAllowed.
  Result<policy::Admission> Admit(std::string_view destination) const;

  // Connects to an admitted destination within `timeout`: directly, or through the destinations'
  // proxy unless the bypass list names it; over TLS when `tls`. Every address that a connection
  // goes to is checked first: the destination's against the rules, the proxy's against the deny
  // rules. A refusal is an error that policy::RefusalOf recognises; so is a failed lookup of a
  // name that the answer must not tell about (policy::Admission::unresolved_rule).
  Result<std::shared_ptr<Destination>> Dial(std::string_view destination, bool tls,
                                            const policy::Admission& admission,
                                            std::chrono::nanoseconds timeout) const;

  const policy::Rules& rules() const { return rules_; }
  bool HasProxy() const { return proxy_.has_value(); }

  // Writes the rules and the proxy in force to the log, once at start-up, with a warning when
  // allow rules of addresses alone meet a proxy (no name can pass them there).
  void LogInForce(logging::Logger& logger) const;

 private:
  DestinationDialer() = default;
  // The names that a direct dial of `destination` (canonical) may look up, when the rules need
  // to judge them.
  std::vector<policy::NameLookup> LookupsFor(const std::string& destination) const;
  // Looks `host` up under the admission's lookups in turn until one has addresses, and says which.
  Result<std::vector<net::Endpoint>> LookUp(const policy::Admission& admission,
                                            const std::string& host, const std::string& port,
                                            net::Deadline deadline, const net::Cancels& cancel,
                                            const policy::NameLookup** found_by) const;
  policy::Rules rules_;
  std::optional<url::Url> proxy_;
  std::string proxy_logged_;  // the proxy URL with its password masked
  policy::Bypass bypass_;
  logging::LoggerPtr logger_;
};

}  // namespace velthorin::client
