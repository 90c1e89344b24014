#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/internal/cli/options.h"
#include "pkg/errors/result.h"
#include "pkg/observability/logging/logger.h"
#include "pkg/tasks/tasks.h"

// The HTTP client that carries the calls to the cloud registration service.
namespace velthorin::registration {

// The client's connection policy, in one place. Tests shorten `timeout`; the program uses the
// defaults.
struct HTTPClientSettings {
  // The whole exchange: connecting (to the proxy as well), TLS, sending, waiting, reading.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  long max_idle_connections = 10;
  // libcurl caps idle connections only in total; one client makes one call, so a per-host cap
  // below the total cannot make a difference and is kept here for the record.
  long max_idle_connections_per_host = 5;
  std::chrono::seconds idle_connection_timeout{90};
  // A cap on what a response body may hold; the service's answers are a few kilobytes.
  size_t max_body_bytes = 16 << 20;
  // When set, ends an exchange at once (within kCancelCheckPeriod) with the error "request
  // cancelled": a stop must not wait for the time limit. Must outlive the client.
  const tasks::Event* cancel = nullptr;
};

// How often an exchange looks at its cancellation while it waits for the network.
inline constexpr std::chrono::milliseconds kCancelCheckPeriod{50};

// One request as the registration code composes it.
struct HTTPRequest {
  std::string method;  // "POST", "DELETE"
  std::string url;     // already parsed and written out by the URL rules
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct HTTPResponse {
  int status_code = 0;
  // The code and the reason phrase as the server sent them ("202 Accepted").
  std::string status;
  std::string body;
  // Set when the answer's head arrived but its body could not be read completely; the status
  // fields are valid then, `body` is not.
  std::optional<Error> body_error;
};

// A client for a handful of calls, then dropped. Not safe for concurrent use.
class HTTPClient {
 public:
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends the request and reads the answer. Fails when no complete answer head arrived
  // (connection, TLS, proxy, time limit); the error text names the method and URL.
  Result<HTTPResponse> Do(const HTTPRequest& request, bool read_body = true);

  const HTTPClientSettings& settings() const { return settings_; }

 private:
  friend Result<std::unique_ptr<HTTPClient>> createHTTPClient(const cli::Options&, logging::Logger&,
                                                              const HTTPClientSettings&);
  HTTPClient() = default;
  // Runs the prepared exchange of curl_ (a CURLcode); sets `cancelled` when settings_.cancel
  // ended it.
  int Perform(bool* cancelled);

  HTTPClientSettings settings_;
  void* curl_ = nullptr;   // CURL*, kept out of this header; owned
  void* multi_ = nullptr;  // CURLM*, runs the exchanges of curl_ and keeps their connections
  bool verify_ = true;
  // Proxy settings for libcurl; empty `proxy_` means a direct connection.
  std::string proxy_;
  bool proxy_has_user_ = false;
  std::string proxy_user_;
  std::string proxy_password_;  // never logged
  std::optional<std::string> ca_file_;
  std::optional<std::string> ca_dir_;
};

// Builds the client from the user's options: their proxy only (never the proxy environment
// variables), certificate verification unless they delegated it. Logs the proxy in use (its
// password masked) and a warning when verification is off.
Result<std::unique_ptr<HTTPClient>> createHTTPClient(const cli::Options& options,
                                                     logging::Logger& logger,
                                                     const HTTPClientSettings& settings = {});

}  // namespace velthorin::registration
