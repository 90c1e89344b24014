#include "client/internal/registration/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "pkg/sys/sys.h"
#include "pkg/url/url.h"

namespace velthorin::registration {
namespace {

// Where the TLS library's standard overrides of the trusted roots come from; libcurl does not
// read them by itself.
constexpr const char* kCertFileEnv = "SSL_CERT_FILE";
constexpr const char* kCertDirEnv = "SSL_CERT_DIR";
constexpr long kTCPKeepAliveSeconds = 30;
constexpr const char* kUserAgent = "libcurl/" LIBCURL_VERSION;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Post", "Delete": the operation name that starts a request error's text.
std::string OperationName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

// State of one exchange, filled by libcurl's callbacks.
struct Exchange {
  std::string status;  // of the last status line seen
  int status_code = 0;
  bool head_complete = false;  // the final (non-1xx) answer's header block ended
  bool read_body = true;
  size_t max_body = 0;
  bool body_too_large = false;
  std::string body;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 202 Accepted": the status is everything after the protocol, as sent.
    const size_t sp = line.find(' ');
    std::string_view status =
        sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    ex->status.assign(status);
    ex->status_code = 0;
    for (size_t i = 0; i < status.size() && i < 3; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(status[i]))) break;
      ex->status_code = ex->status_code * 10 + (status[i] - '0');
    }
    ex->head_complete = false;
  } else if (line.empty() && ex->status_code >= 200) {
    ex->head_complete = true;
    // A body nobody reads is not waited for: a slow one would hold the caller up to the time
    // limit. Returning less than was given makes libcurl end the transfer here.
    if (!ex->read_body) return 0;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (!ex->read_body) return n;
  if (ex->body.size() + n > ex->max_body) {
    ex->body_too_large = true;
    return 0;  // makes libcurl abort the transfer
  }
  ex->body.append(data, n);
  return n;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HTTPClient::~HTTPClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

// The exchange of the easy handle, as curl_easy_perform would run it, but awake every
// kCancelCheckPeriod to see whether it is cancelled.
int HTTPClient::Perform(bool* cancelled) {
  CURL* curl = static_cast<CURL*>(curl_);
  CURLM* multi = static_cast<CURLM*>(multi_);
  *cancelled = false;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  int rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(multi, &left);
      rc = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
      break;
    }
    if (settings_.cancel != nullptr && settings_.cancel->IsSet()) {
      *cancelled = true;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(kCancelCheckPeriod.count()), nullptr) !=
        CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, curl);
  return rc;
}

Result<HTTPResponse> HTTPClient::Do(const HTTPRequest& request, bool read_body) {
  const std::string op = OperationName(request.method);
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("{} {}: {}", op, Quote(request.url), why));
  };

  // Refused here rather than left to libcurl, which would guess a scheme for a URL without one.
  auto parsed = url::Parse(request.url);
  if (!parsed) return Fail(Errorf("{} {}", op, parsed.error().message()));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return fail(fmt::format("unsupported protocol scheme {}", Quote(parsed->scheme)));
  }
  if (parsed->host.empty()) return fail("no Host in request URL");
  // A value with a line break would let outside text (a key, say) add header lines of its own.
  for (const auto& [name, value] : request.headers) {
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return fail(fmt::format("invalid header field value for \"{}\"", name));
      }
    }
  }

  CURL* curl = static_cast<CURL*>(curl_);
  // Resetting keeps the connection cache, so a second call may reuse the connection.
  curl_easy_reset(curl);

  Exchange ex;
  ex.read_body = read_body;
  ex.max_body = settings_.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  // No "Expect: 100-continue" round trip: the bodies are small and the service need not know it.
  add_header("Expect:");
  // Nor libcurl's default "Accept: */*": the request carries only the headers asked for.
  add_header("Accept:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, settings_.max_idle_connections);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(settings_.idle_connection_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, kTCPKeepAliveSeconds);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, kTCPKeepAliveSeconds);

  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify_ ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify_ ? 2L : 0L);
  if (ca_file_) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_->c_str());
  if (ca_dir_) curl_easy_setopt(curl, CURLOPT_CAPATH, ca_dir_->c_str());

  // An empty proxy string stops libcurl from taking one from the environment; an empty
  // no-proxy list stops the environment from exempting hosts from the user's proxy.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy_.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  if (!proxy_.empty()) {
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, verify_ ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, verify_ ? 2L : 0L);
    if (ca_file_) curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, ca_file_->c_str());
    if (ca_dir_) curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, ca_dir_->c_str());
    if (proxy_has_user_) {
      // Basic credentials go with the first CONNECT, without waiting to be asked.
      curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy_user_.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy_password_.c_str());
    }
  }

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);

  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  bool cancelled = false;
  const auto rc = static_cast<CURLcode>(Perform(&cancelled));
  // Nothing set above may outlive this call in the handle.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, "");

  std::string why;
  if (cancelled) {
    // Even when the answer's head has come: the caller has stopped listening.
    return fail("request cancelled");
  } else if (!read_body && ex.head_complete) {
    // Ended on purpose at the end of the head (above).
  } else if (ex.body_too_large) {
    why = fmt::format("response body larger than {} bytes", settings_.max_body_bytes);
  } else if (rc != CURLE_OK) {
    why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  }
  if (!why.empty() && !ex.head_complete) return fail(why);

  HTTPResponse response;
  response.status_code = ex.status_code;
  response.status = std::move(ex.status);
  response.body = std::move(ex.body);
  if (!why.empty()) response.body_error = Errorf("{} {}: {}", op, Quote(request.url), why);
  return response;
}

Result<std::unique_ptr<HTTPClient>> createHTTPClient(const cli::Options& options,
                                                     logging::Logger& logger,
                                                     const HTTPClientSettings& settings) {
  GlobalInit();
  std::unique_ptr<HTTPClient> client(new HTTPClient());
  client->settings_ = settings;
  client->ca_file_ = sys::Getenv(kCertFileEnv);
  client->ca_dir_ = sys::Getenv(kCertDirEnv);

  if (!options.Proxy.empty()) {
    auto proxy = url::Parse(options.Proxy);
    if (!proxy) return Fail(Wrap("invalid proxy URL", std::move(proxy).error()));
    // Checked in this order, so a URL with a wrong scheme and no host reports the scheme.
    if (proxy->scheme != "http" && proxy->scheme != "https") {
      // "token:@proxy:3128" reads as the scheme "token": a user name written without "http://"
      // in front, which must not reach the error text.
      const bool scheme_is_user = proxy->opaque.starts_with('@');
      return Fail(Errorf("unsupported proxy scheme: {} (only http/https supported)",
                         scheme_is_user ? std::string(url::kPasswordMask) : proxy->scheme));
    }
    if (proxy->host.empty()) return Fail("proxy URL must include host");

    std::string host = proxy->Hostname();
    if (host.find(':') != std::string::npos) {  // IPv6, perhaps with a zone
      std::string escaped;
      for (char c : host) escaped += c == '%' ? std::string("%25") : std::string(1, c);
      host = "[" + escaped + "]";
    }
    std::string port = proxy->Port();
    if (port.empty()) port = proxy->scheme == "https" ? "443" : "80";
    client->proxy_ = proxy->scheme + "://" + host + ":" + port;
    if (proxy->user) {
      client->proxy_has_user_ = true;
      client->proxy_user_ = proxy->user->username;
      client->proxy_password_ = proxy->user->password;
    }
    logger.Info("Using HTTP proxy for registration",
                {logging::String("proxy", url::MaskProxyUrl(options.Proxy))});
  }

  if (options.DelegateSslValidation) {
    client->verify_ = false;
    logger.Warn("SSL certificate verification disabled for registration requests");
  }

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Fail("failed to initialise the HTTP library");
  client->curl_ = curl;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return Fail("failed to initialise the HTTP library");
  client->multi_ = multi;
  // The connection cache belongs to the multi handle that runs the exchanges.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, settings.max_idle_connections);
  return client;
}

}  // namespace velthorin::registration
