#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/net/net.h"

// A small DNS server for tests that need a resolver of their own (see private_network.h): it
// answers the A queries of the names it was given, answers their other types with no record,
// answers NXDOMAIN for every other name, and records every name it was asked.
namespace velthorin::testing {

class DnsServer {
 public:
  // Serves UDP on `host`:`port` (53 is what resolv.conf can name) with `records`, names (lower
  // case, no trailing dot) and their IPv4 addresses. nullptr, with the reason in `error`, when the
  // port cannot be bound.
  static std::unique_ptr<DnsServer> Start(const std::string& host, int port,
                                          std::map<std::string, std::string> records,
                                          std::string* error);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // Every name asked so far, in lower case without a trailing dot, once per query (an A and an
  // AAAA query for one name count twice).
  std::vector<std::string> Queries() const;
  // Whether `name` was asked.
  bool Asked(const std::string& name) const;

 private:
  DnsServer() = default;
  void Serve();

  net::Fd fd_;
  net::Signal stop_;
  std::map<std::string, std::string> records_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> queries_;  // guarded by mu_
};

}  // namespace velthorin::testing
