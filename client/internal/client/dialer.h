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
namespace velthorin::client {

class DestinationDialer {
 public:
  // The dialer for the options' destination rules, proxy and bypass list. Errors name the
  // option and what is wrong with its value (with any proxy password masked); start-up checks
  // them with the same call.
  static Result<std::shared_ptr<const DestinationDialer>> New(const cli::Options& options,
                                                              logging::LoggerPtr logger);

  // The check of a destination ("host:port") as the remote client named it, before any dial. A
  // refusal is an error of kind policy::kNotAllowed.
  Result<policy::Admission> Admit(std::string_view destination) const;

  // Connects to an admitted destination within `timeout`: directly, or through the destinations'
  // proxy unless the bypass list names it; over TLS when `tls`. Every address that a connection
  // goes to (the destination's, or the proxy's) is checked against the rules first; a refusal is
  // an error that policy::RefusalOf recognises.
  Result<std::shared_ptr<Destination>> Dial(std::string_view destination, bool tls,
                                            const policy::Admission& admission,
                                            std::chrono::nanoseconds timeout) const;

  const policy::Rules& rules() const { return rules_; }
  bool HasProxy() const { return proxy_.has_value(); }

  // Writes the rules and the proxy in force to the log, once at start-up.
  void LogInForce(logging::Logger& logger) const;

 private:
  DestinationDialer() = default;
  policy::Rules rules_;
  std::optional<url::Url> proxy_;
  std::string proxy_logged_;  // the proxy URL with its password masked
  policy::Bypass bypass_;
  logging::LoggerPtr logger_;
};

}  // namespace velthorin::client
