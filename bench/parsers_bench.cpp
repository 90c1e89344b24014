// The cost of working out a destination, per proxied connection, on realistic first payloads.
// Each parser runs twice: with a logger that has no sinks (NewNopLogger: records are dropped
// before they are encoded) and with an info-level JSON sink writing into nothing, the shape of a
// production logger without --verbose, which encodes the parsers' one info record per call. A
// large first payload runs with a debug-level sink as well, the log file's level.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "client/internal/client/protocol/client_hello_test.h"
#include "client/internal/client/protocol/protocol.h"

namespace velthorin::client::protocol {
namespace {

class DiscardOutput : public logging::Output {
 public:
  Status Write(std::string_view) override { return {}; }
};

logging::LoggerPtr LoggerFor(const benchmark::State& state) {
  if (state.range(0) == 0) return logging::NewNopLogger();
  // 2: the log file's sink, which takes debug records too.
  const auto level = state.range(0) == 2 ? logging::Level::kDebug : logging::Level::kInfo;
  return std::make_shared<logging::Logger>(std::vector<logging::SinkConfig>{
      {std::make_shared<DiscardOutput>(), logging::Encoding::kJson, level, true}});
}

const std::string kBrowserRequest =
    "GET /app/orders?page=2&sort=desc HTTP/1.1\r\n"
    "Host: intranet.example.test:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: "
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Referer: http://intranet.example.test:8080/app/orders?page=1\r\n"
    "Cookie: session=3f9a1c0e7b2d4a5f8e6c; theme=dark\r\n"
    "\r\n";

const std::string kConnectRequest =
    "CONNECT intranet.example.test:443 HTTP/1.1\r\n"
    "Host: intranet.example.test:443\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36\r\n"
    "Proxy-Connection: keep-alive\r\n"
    "\r\n";

std::string Socks5Domain(const std::string& host, uint16_t port) {
  return std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host +
         static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
}

void Run(benchmark::State& state, const std::string& payload, int32_t protocol) {
  logging::LoggerPtr logger = LoggerFor(state);
  for (auto _ : state) {
    Result<ParseResult> r = ParseDestination(payload, protocol, *logger);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void BM_ParseHTTP(benchmark::State& state) { Run(state, kBrowserRequest, proxy_protocol::HTTP); }

void BM_ParseHTTPS_ClientHello(benchmark::State& state) {
  static const std::string hello = MakeClientHello("intranet.example.test");
  Run(state, hello, proxy_protocol::HTTPS);
}

void BM_ParseHTTPS_Connect(benchmark::State& state) {
  Run(state, kConnectRequest, proxy_protocol::HTTPS);
}

void BM_ParseSOCKS5_Domain(benchmark::State& state) {
  Run(state, Socks5Domain("intranet.example.test", 443), proxy_protocol::SOCKS5);
}

// A client that does not wait for the reply: 1 MiB of its data follows the CONNECT head in the
// same frame. None of it is copied, nor logged beyond an excerpt.
void BM_ParseHTTPS_ConnectWithData(benchmark::State& state) {
  static const std::string payload = kConnectRequest + std::string(1 << 20, '\x17');
  Run(state, payload, proxy_protocol::HTTPS);
}

// Arg 0: no sinks; arg 1: an info-level JSON sink; arg 2: a debug-level one.
BENCHMARK(BM_ParseHTTP)->ArgName("info_sink")->Arg(0)->Arg(1);
BENCHMARK(BM_ParseHTTPS_ClientHello)->ArgName("info_sink")->Arg(0)->Arg(1);
BENCHMARK(BM_ParseHTTPS_Connect)->ArgName("info_sink")->Arg(0)->Arg(1);
BENCHMARK(BM_ParseSOCKS5_Domain)->ArgName("info_sink")->Arg(0)->Arg(1);
BENCHMARK(BM_ParseHTTPS_ConnectWithData)->ArgName("info_sink")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
}  // namespace velthorin::client::protocol
