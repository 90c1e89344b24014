#pragma once

#include <string>
#include <vector>

namespace velthorin::cli {

// The user's options, made once by Parse and only read afterwards.
struct Options {
  std::string AuthToken{};
  std::string TunnelName{};
  bool LocalServer = false;
  std::string ServerAddress{};
  bool Verbose = false;
  bool DelegateSslValidation = false;
  std::string Proxy{};
  // Beyond the original options: for scripts and supervisors.
  std::string ReadyFile{};      // written when the tunnel runs, removed on exit
  std::string StatusAddress{};  // "[host]:port" of the status endpoint; empty: none
  // Destination rules, one rule per entry (checked and parsed by the policy module).
  std::vector<std::string> AllowDestinations{};
  std::vector<std::string> DenyDestinations{};
  // The HTTP proxy for destinations, and the destinations that bypass it (NO_PROXY entries).
  std::string DestinationProxy{};
  std::vector<std::string> DestinationNoProxy{};
  // Connections in flight at once, as given (checked at start-up); empty: derived from the
  // open file limit and the memory.
  std::string MaxConnections{};
};

}  // namespace velthorin::cli
