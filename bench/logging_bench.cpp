// What the log records of one proxied connection cost with the program's real sinks: the file
// sink always takes debug records, so every connection writes about ten JSON records to it,
// each as one write under the sink's lock, whether or not the console shows them.
// The info record goes to the console too, so run it with the table sent to a file:
//   logging_bench --benchmark_out=/dev/stderr --benchmark_out_format=console >/dev/null
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "pkg/observability/logging/logger.h"

namespace velthorin::logging {
namespace {

void BM_ProxiedConnectionRecords(benchmark::State& state) {
  char path[] = "/tmp/velthorin-logging-bench-XXXXXX";
  int fd = ::mkstemp(path);
  ::close(fd);
  auto logger = NewMultiLogger(path, /*console_debug=*/false, /*file_debug=*/true);
  if (!logger) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  const std::string id = "conn-0123456789abcdef";
  for (auto _ : state) {
    // The records of a CONNECT relayed to its end, with their fields.
    (*logger)->Debug("Received OpenProxy",
                     {String("connection_id", id), String("protocol", "HTTPS")});
    (*logger)->Debug("Opening proxy stream",
                     {String("connection_id", id), String("protocol", "HTTPS")});
    (*logger)->Debug(
        "Parsing HTTPS CONNECT request",
        {Int("data_len", 64), String("data",
                                     "CONNECT intranet.example.test:443 HTTP/1.1\r\nHost: "
                                     "intranet.example.test:443\r\n\r\n")});
    (*logger)->Debug("First line of CONNECT request",
                     {String("first_line", "CONNECT intranet.example.test:443 HTTP/1.1")});
    (*logger)->Debug("Split parts",
                     {Int("num_parts", 3),
                      Strings("parts", {"CONNECT", "intranet.example.test:443", "HTTP/1.1"})});
    (*logger)->Info("HTTPS CONNECT", {String("destination", "intranet.example.test:443")});
    (*logger)->Debug("Extracted destination", {String("destination", "intranet.example.test:443")});
    (*logger)->Debug("Proxying request", {String("protocol", "HTTPS"),
                                          String("destination", "intranet.example.test:443"),
                                          String("connection_id", id)});
    (*logger)->Debug("Sent 200 Connection Established to client");
    (*logger)->Debug(
        "Proxy connection closed",
        {String("connection_id", id), Uint("bytes_sent", 123456), Uint("bytes_recv", 2345)});
  }
  ::unlink(path);
}
BENCHMARK(BM_ProxiedConnectionRecords)->UseRealTime()->Threads(1)->Threads(2)->Threads(8);

}  // namespace
}  // namespace velthorin::logging
