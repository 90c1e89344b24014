#include "client/internal/config/config.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <map>
#include <regex>

#include "pkg/duration/duration.h"
#include "pkg/sys/sys.h"
#include "pkg/yaml/describe.h"

namespace velthorin::config {
namespace {

using yaml::Describe;
using yaml::LineOf;

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";

Error CannotDecode(const YAML::Node& node, std::string_view into, std::string_view key) {
  return Errorf("line {}: cannot decode {} into {} for key \"{}\"", LineOf(node), Describe(node),
                into, key);
}

// A plain scalar that YAML reads as a number (integer, float, infinity or not-a-number).
bool IsYamlNumber(const YAML::Node& node) {
  if (node.Tag() != "?") return false;
  static const std::regex number(R"([-+]?(0|[0-9][0-9_]*)|0o[0-7]+|0x[0-9a-fA-F]+|0b[01]+|)"
                                 R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|)"
                                 R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  return std::regex_match(node.Scalar(), number);
}

// Any scalar is taken as text (a number keeps its digits); an absent value leaves `out` alone.
Status DecodeString(const YAML::Node& node, std::string_view key, std::string& out) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) return Fail(CannotDecode(node, "a text", key));
  out = node.Scalar();
  return {};
}

Status DecodeInt(const YAML::Node& node, std::string_view key, int64_t& out) {
  if (node.IsNull()) return {};
  if (!node.IsScalar() || (node.Tag() != "?" && node.Tag() != kIntTag)) {
    return Fail(CannotDecode(node, "an integer", key));
  }
  std::string text = node.Scalar();
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0') {
    char p = digits[1];
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
    if (base != 10) digits.remove_prefix(2);
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      magnitude > limit) {
    return Fail(CannotDecode(node, "an integer", key));
  }
  out = negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
  return {};
}

// Durations are text with units ("30s"); a bare number is refused, since its unit would be a
// guess.
Status DecodeDuration(const YAML::Node& node, std::string_view key, std::chrono::nanoseconds& out) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) return Fail(CannotDecode(node, "a duration", key));
  if (IsYamlNumber(node)) {
    return Fail(
        Errorf("line {}: cannot decode {} into a duration for key \"{}\": a number needs "
               "a unit, as in \"30s\"",
               LineOf(node), node.Scalar(), key));
  }
  Result<std::chrono::nanoseconds> d = duration::Parse(node.Scalar());
  if (!d) return Fail(Wrap(CannotDecode(node, "a duration", key).message(), d.error()));
  out = *d;
  return {};
}

// The values of a mapping's keys, refusing a key given twice (YAML forbids it, and silently
// taking one of the two would hide a mistake).
Result<std::map<std::string, YAML::Node>> Entries(const YAML::Node& map, std::string_view what) {
  if (!map.IsMap()) {
    return Fail(Errorf("line {}: cannot decode {} into {}", LineOf(map), Describe(map), what));
  }
  std::map<std::string, YAML::Node> entries;
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;  // not a key of the record: ignored
    if (!entries.emplace(kv.first.Scalar(), kv.second).second) {
      return Fail(Errorf("line {}: mapping key {} already defined", LineOf(kv.first),
                         Quote(kv.first.Scalar())));
    }
  }
  return entries;
}

Status DecodeConnection(const YAML::Node& node, ConnConfig& c) {
  if (node.IsNull()) return {};
  auto entries = Entries(node, "the connection settings");
  if (!entries) return Fail(entries.error());
  struct DurationKey {
    const char* key;
    std::chrono::nanoseconds* out;
  };
  const DurationKey durations[] = {
      {"keepalive_time", &c.KeepAliveTime},
      {"keepalive_timeout", &c.KeepAliveTimeout},
      {"health_check_interval", &c.HealthCheckInterval},
      {"reconnect_wait_time", &c.ReconnectWaitTime},
      {"server_ready_retry_delay", &c.ServerReadyRetryDelay},
      {"idle_thread_time", &c.IdleThreadTime},
      {"first_bytes_wait", &c.FirstBytesWait},
  };
  for (const DurationKey& d : durations) {
    auto it = entries->find(d.key);
    if (it == entries->end()) continue;
    Status st = DecodeDuration(it->second, std::string("connection.") + d.key, *d.out);
    if (!st) return st;
  }
  if (auto it = entries->find("server_ready_max_retries"); it != entries->end()) {
    Status st =
        DecodeInt(it->second, "connection.server_ready_max_retries", c.ServerReadyMaxRetries);
    if (!st) return st;
  }
  return {};
}

Status DecodeConsole(const YAML::Node& node, ConsoleConfig& c) {
  if (node.IsNull()) return {};
  auto entries = Entries(node, "the console settings");
  if (!entries) return Fail(entries.error());
  if (auto it = entries->find("buffer_bytes"); it != entries->end()) {
    Status st = DecodeInt(it->second, "console.buffer_bytes", c.BufferBytes);
    if (!st) return st;
    if (c.BufferBytes < 0) {
      return Fail(Errorf("line {}: console.buffer_bytes cannot be negative", LineOf(it->second)));
    }
  }
  return {};
}

Result<Config> Decode(std::string_view text) {
  Config cfg;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull()) return cfg;
    auto entries = Entries(root, "the configuration");
    if (!entries) return Fail(entries.error());
    struct StringKey {
      const char* key;
      std::string* out;
    };
    const StringKey strings[] = {
        {"version", &cfg.Version},
        {"cloud_url", &cfg.CloudURL},
        {"client_host_name", &cfg.ClientHostName},
        {"certs_dir", &cfg.CertsDir},
        {"logs_dir", &cfg.LogsDir},
    };
    for (const StringKey& s : strings) {
      auto it = entries->find(s.key);
      if (it == entries->end()) continue;
      Status st = DecodeString(it->second, s.key, *s.out);
      if (!st) return Fail(st.error());
    }
    if (auto it = entries->find("connection"); it != entries->end()) {
      Status st = DecodeConnection(it->second, cfg.Connection);
      if (!st) return Fail(st.error());
    }
    if (auto it = entries->find("console"); it != entries->end()) {
      Status st = DecodeConsole(it->second, cfg.Console);
      if (!st) return Fail(st.error());
    }
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return cfg;
}

}  // namespace

Status Config::Validate() const {
  if (CloudURL.empty()) return Fail("cloud_url is required");
  return {};
}

Result<Config> LoadFromText(std::string_view yaml) {
  Result<Config> decoded = Decode(yaml);
  if (!decoded) return Fail(Wrap("failed to parse embedded config", decoded.error()));
  Config cfg = std::move(*decoded);
  // The file never decides the host name: it is always this machine's.
  cfg.ClientHostName = sys::Hostname().value_or("");
  if (cfg.CertsDir.empty()) cfg.CertsDir = kDefaultCertsDir;
  if (cfg.LogsDir.empty()) cfg.LogsDir = kDefaultLogsDir;
  if (Status st = cfg.Validate(); !st) return Fail(Wrap("invalid configuration", st.error()));
  return cfg;
}

Result<Config> Load(const configs::EmbeddedFS& fs) {
  Result<std::string_view> text = fs.ReadFile(configs::kConfigPath);
  if (!text) return Fail(Wrap("failed to read embedded config", text.error()));
  return LoadFromText(*text);
}

}  // namespace velthorin::config
