/*
 * Reads defaults for the command-line options from an args.yaml file. getArgsYamlSearchPaths lists
 * the candidate paths in order: working directory, the executable's folder, ~/.velthorin, and
 * /etc/velthorin. LoadArgsYaml takes the first candidate that tryLoadArgsYaml can read and decode;
 * files that are missing, untrusted, unreadable or malformed are passed over with a warning.
 * DecodeArgsYaml accepts known keys only with the expected shapes, ignores unknown keys and
 * refuses duplicate keys. ApplyArgsYamlDefaults then fills only the options the command line left
 * unset. Messages go to the streams passed in, so callers other than LoadArgsYaml() can capture
 * them.
 */
#include "client/internal/cli/args.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "client/internal/cli/cli.h"
#include "pkg/sys/sys.h"
#include "pkg/yaml/describe.h"

namespace velthorin::cli {
namespace {

using yaml::Describe;
using yaml::LineOf;

constexpr std::string_view kFileName = "args.yaml";
// This is the tag yaml-cpp reports for a scalar written with the explicit !!bool tag.
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

// Joins and normalises lexically, so "/home/me/./x/../args.yaml" becomes "/home/me/args.yaml".
std::string Join(std::initializer_list<std::string_view> parts) {
  std::filesystem::path p;
  for (std::string_view part : parts) p /= std::filesystem::path(part);
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

Status DecodeText(const YAML::Node& node, std::string_view key, std::string& out) {
  // A key with no value leaves the field unchanged, so its default stands.
  if (node.IsNull()) return {};
  if (!node.IsScalar()) {
    return Fail(Errorf("line {}: cannot decode {} into a text for key \"{}\"", LineOf(node),
                       Describe(node), key));
  }
  out = node.Scalar();
  return {};
}

Status DecodeList(const YAML::Node& node, std::string_view key, std::vector<std::string>& out) {
  if (node.IsNull()) return {};
  // A single text is split into entries by SplitList. Each item of a sequence is split the same
  // way and the results are concatenated, so the two forms can be mixed.
  if (node.IsScalar()) {
    out = SplitList(node.Scalar());
    return {};
  }
  if (!node.IsSequence()) {
    return Fail(Errorf("line {}: cannot decode {} into a list for key \"{}\"", LineOf(node),
                       Describe(node), key));
  }
  out.clear();
  for (const YAML::Node& item : node) {
    if (!item.IsScalar()) {
      return Fail(Errorf("line {}: cannot decode {} into a text in the list for key \"{}\"",
                         LineOf(item), Describe(item), key));
    }
    std::vector<std::string> entries = SplitList(item.Scalar());
    out.insert(out.end(), entries.begin(), entries.end());
  }
  return {};
}

// Only a plain (unquoted) scalar, or one tagged !!bool, is a boolean; "true" in quotes is text.
Status DecodeBool(const YAML::Node& node, std::string_view key, bool& out) {
  if (node.IsNull()) return {};
  if (node.IsScalar() && (node.Tag() == "?" || node.Tag() == kBoolTag)) {
    static const std::string_view kTrue[] = {"true", "True", "TRUE", "y",  "Y", "yes",
                                             "Yes",  "YES",  "on",   "On", "ON"};
    static const std::string_view kFalse[] = {"false", "False", "FALSE", "n",   "N",  "no",
                                              "No",    "NO",    "off",   "Off", "OFF"};
    for (std::string_view t : kTrue) {
      if (node.Scalar() == t) {
        out = true;
        return {};
      }
    }
    for (std::string_view f : kFalse) {
      if (node.Scalar() == f) {
        out = false;
        return {};
      }
    }
  }
  std::string hint = node.IsScalar() && node.Tag() == "!" ? " (quoted text is not a boolean)" : "";
  return Fail(Errorf("line {}: cannot decode {} into a boolean for key \"{}\"{}", LineOf(node),
                     Describe(node), key, hint));
}

}  // namespace

std::vector<std::string> getArgsYamlSearchPaths() {
  std::vector<std::string> paths;
  // A candidate is added only when its lookup succeeds. Its position sets its precedence, because
  // LoadArgsYaml stops at the first file that loads.
  if (auto wd = sys::WorkingDir()) paths.push_back(Join({*wd, kFileName}));
  if (auto exe = sys::ExecutablePath()) {
    paths.push_back(Join({std::filesystem::path(*exe).parent_path().string(), kFileName}));
  }
  if (auto home = sys::HomeDir()) paths.push_back(Join({*home, ".velthorin", kFileName}));
  // Listed in the help for every system, but only tried where the folder exists.
  if (sys::Exists("/etc/velthorin")) paths.push_back(Join({"/etc/velthorin", kFileName}));
  return paths;
}

ArgsYaml LoadArgsYaml(const std::vector<std::string>& paths, std::ostream& out, std::ostream& err) {
  for (const std::string& path : paths) {
    // When no candidate loads, the result is an empty ArgsYaml, which applies no defaults.
    if (std::optional<ArgsYaml> args = tryLoadArgsYaml(path, out, err)) return *args;
  }
  return ArgsYaml{};
}

ArgsYaml LoadArgsYaml() { return LoadArgsYaml(getArgsYamlSearchPaths(), std::cout, std::cerr); }

std::optional<ArgsYaml> tryLoadArgsYaml(const std::string& path, std::ostream& out,
                                        std::ostream& err) {
  // A missing file is skipped silently; only the other failures print a warning.
  if (sys::NotExist(path)) return std::nullopt;
  Result<std::string> text = sys::ReadTrustedFile(path);
  // An untrusted file is reported on err; read and parse failures are reported on out.
  if (!text && text.error().Is(sys::kUntrusted)) {
    err << "Warning: Ignored untrusted args.yaml at " << path << ": " << text.error().message()
        << "\n";
    return std::nullopt;
  }
  if (!text) {
    out << "Warning: Could not read args.yaml at " << path << ": " << text.error().message()
        << "\n";
    return std::nullopt;
  }
  Result<ArgsYaml> args = DecodeArgsYaml(*text);
  if (!args) {
    out << "Warning: Could not parse args.yaml at " << path << ": " << args.error().message()
        << "\n";
    return std::nullopt;
  }
  out << "Loaded defaults from: " << path << "\n";
  return *args;
}

Result<ArgsYaml> DecodeArgsYaml(std::string_view text) {
  ArgsYaml args;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // An empty document decodes to all defaults.
    if (root.IsNull()) return args;
    if (!root.IsMap()) {
      return Fail(Errorf("line {}: cannot decode {} into the args.yaml settings", LineOf(root),
                         Describe(root)));
    }
    std::map<std::string, YAML::Node> entries;
    for (const auto& kv : root) {
      // Keys that are not scalars are skipped without an error.
      if (!kv.first.IsScalar()) continue;
      // emplace fails on the second occurrence of a key, and the error gives the line of that
      // occurrence.
      if (!entries.emplace(kv.first.Scalar(), kv.second).second) {
        return Fail(Errorf("line {}: mapping key {} already defined", LineOf(kv.first),
                           Quote(kv.first.Scalar())));
      }
    }
    struct TextKey {
      const char* key;
      std::string* out;
    };
    // Only the keys named here are looked up, so any other key is ignored.
    for (const TextKey& t :
         {TextKey{"key", &args.Key}, TextKey{"tunnel-name", &args.TunnelName},
          TextKey{"proxy", &args.Proxy}, TextKey{"destination-proxy", &args.DestinationProxy},
          TextKey{"ready-file", &args.ReadyFile}, TextKey{"status-address", &args.StatusAddress},
          TextKey{"max-connections", &args.MaxConnections}}) {
      if (auto it = entries.find(t.key); it != entries.end()) {
        if (Status st = DecodeText(it->second, t.key, *t.out); !st) return Fail(st.error());
      }
    }
    struct BoolKey {
      const char* key;
      bool* out;
    };
    for (const BoolKey& b : {BoolKey{"verbose", &args.Verbose},
                             BoolKey{"delegate-ssl-validation", &args.DelegateSslValidation}}) {
      if (auto it = entries.find(b.key); it != entries.end()) {
        if (Status st = DecodeBool(it->second, b.key, *b.out); !st) return Fail(st.error());
      }
    }
    struct ListKey {
      const char* key;
      std::vector<std::string>* out;
    };
    for (const ListKey& l : {ListKey{"allow-destinations", &args.AllowDestinations},
                             ListKey{"deny-destinations", &args.DenyDestinations},
                             ListKey{"destination-no-proxy", &args.DestinationNoProxy}}) {
      if (auto it = entries.find(l.key); it != entries.end()) {
        if (Status st = DecodeList(it->second, l.key, *l.out); !st) return Fail(st.error());
      }
    }
  } catch (const YAML::Exception& e) {
    // yaml-cpp marks count from zero; adding 1 gives the line and column as an editor shows them.
    return Fail(Errorf("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return args;
}

void ApplyArgsYamlDefaults(Options& opts, const ArgsYaml& args) {
  // The command line wins: each default is used only where the option is still empty or false. A
  // boolean can therefore only be switched on from args.yaml, never off.
  if (opts.AuthToken.empty() && !args.Key.empty()) opts.AuthToken = args.Key;
  if (opts.TunnelName.empty() && !args.TunnelName.empty()) opts.TunnelName = args.TunnelName;
  if (opts.Proxy.empty() && !args.Proxy.empty()) opts.Proxy = args.Proxy;
  if (opts.ReadyFile.empty()) opts.ReadyFile = args.ReadyFile;
  if (opts.StatusAddress.empty()) opts.StatusAddress = args.StatusAddress;
  if (!opts.Verbose && args.Verbose) opts.Verbose = true;
  if (!opts.DelegateSslValidation && args.DelegateSslValidation) opts.DelegateSslValidation = true;
  auto list = [](std::vector<std::string>& field, const std::vector<std::string>& value) {
    if (field.empty() && !value.empty()) field = value;
  };
  list(opts.AllowDestinations, args.AllowDestinations);
  list(opts.DenyDestinations, args.DenyDestinations);
  if (opts.DestinationProxy.empty()) opts.DestinationProxy = args.DestinationProxy;
  list(opts.DestinationNoProxy, args.DestinationNoProxy);
  if (opts.MaxConnections.empty()) opts.MaxConnections = args.MaxConnections;
}

}  // namespace velthorin::cli
