#include "client/internal/client/protocol/http.h"

#include "client/internal/client/protocol/helpers.h"
#include "pkg/observability/logging/excerpt.h"

namespace velthorin::client::protocol {

namespace {

constexpr char kTlsHandshake = 0x16;
constexpr std::size_t kLoggedRequestLimit = 500;
constexpr std::string_view kHostPrefix = "host:";
constexpr std::string_view kDefaultPort = ":80";

// The value of the first line after the request line that names the Host header. The search does
// not stop at the empty line that ends the header block: lines of the body count as well.
std::string_view findHost(std::string_view after_request_line) {
  std::string_view line;
  while (nextLine(after_request_line, line)) {
    // "Host:" alone is passed over: a later line may still carry the value.
    if (line.size() > kHostPrefix.size() && startsWithIgnoreCase(line, kHostPrefix)) {
      return trimSpace(line.substr(kHostPrefix.size()));
    }
  }
  return {};
}

}  // namespace

Result<ParseResult> ParseHTTP(std::string_view data, logging::Logger& logger) {
  if (!data.empty() && data.front() == kTlsHandshake) {
    return Fail(
        "received TLS ClientHello (0x16) instead of HTTP - protocol misdetection by server");
  }
  if (headerTooLarge(data)) return Fail(headerTooLargeError());
  std::string_view rest = data;
  std::string_view request_line;
  if (!nextLine(rest, request_line)) return Fail("empty HTTP request");

  std::string_view fields = request_line;
  std::string_view method, uri, version;
  if (!nextField(fields, method) || !nextField(fields, uri) || !nextField(fields, version)) {
    return Fail(Errorf("malformed HTTP request line: {}", maskedExcerpt(request_line)));
  }

  std::string_view host;
  std::string_view path;
  std::string_view logged_uri = uri;
  std::string_view scheme;
  if (uri.size() > 7) {
    if (uri.starts_with("http://")) {
      scheme = "http://";
    } else if (uri.starts_with("https://")) {
      scheme = "https://";
    }
  }
  if (!scheme.empty()) {
    std::string_view target = uri.substr(scheme.size());
    logged_uri = target;
    std::size_t slash = target.find('/');
    if (slash == std::string_view::npos) {
      host = target;
      path = "/";
    } else {
      host = target.substr(0, slash);
      path = target.substr(slash);
    }
  } else {
    path = uri;
    host = findHost(rest);
  }

  // A first line that reads as a credential header ("Authorization: ...") is masked in the
  // records, and so are the fields taken from it.
  const std::string masked_line = maskCredentials(request_line);
  std::string_view logged_method = method;
  std::string_view logged_path = path;
  if (masked_line != request_line) {
    std::string_view masked_fields = masked_line;
    std::string_view masked_uri;
    logged_method = masked_uri = {};
    nextField(masked_fields, logged_method);
    nextField(masked_fields, masked_uri);
    logged_uri = logged_path = masked_uri;
  }

  if (host.empty()) {
    if (logger.Enabled(logging::Level::kError)) {
      // Masked only as far as it is logged: the payload may be many MiB.
      std::size_t unread = 0;
      std::string full_request = maskCredentialsPrefix(data, kLoggedRequestLimit, &unread);
      if (unread > 0) full_request += kTruncatedMark;  // as truncateString would end it
      logger.Error("No host found in HTTP request",
                   {logging::Remote("method", logged_method), logging::Remote("uri", logged_uri),
                    logging::Remote("first_line", masked_line),
                    logging::Int("num_lines", static_cast<int64_t>(countLines(data))),
                    logging::String("full_request", full_request)});
    }
    return Fail("no host found in HTTP request");
  }
  logger.Info("HTTP Request",
              {logging::Remote("method", logged_method), logging::Remote("path", logged_path),
               logging::Remote("host", url::MaskUserInfo(host))});

  std::size_t first_lf = data.find('\n');
  if (first_lf == std::string_view::npos) {
    return Fail("malformed HTTP request: no line ending found");
  }

  ParseResult result;
  result.destination.reserve(host.size() + kDefaultPort.size());
  result.destination.append(host);
  // A host with any colon (a port, an IPv6 literal, user information) is used as it is.
  if (!containsColon(host)) result.destination.append(kDefaultPort);

  std::string_view after = data.substr(first_lf + 1);
  result.requestData.reserve(method.size() + path.size() + version.size() + 4 + after.size());
  result.requestData.append(method).append(" ").append(path).append(" ").append(version);
  result.requestData.append("\r\n").append(after);
  return result;
}

}  // namespace velthorin::client::protocol
