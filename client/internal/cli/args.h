#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/internal/cli/options.h"
#include "pkg/errors/result.h"

namespace velthorin::cli {

// The defaults of one args.yaml file.
struct ArgsYaml {
  std::string Key;
  std::string TunnelName;
  bool Verbose = false;
  bool DelegateSslValidation = false;
  std::string Proxy;
  std::string ReadyFile{};
  std::string StatusAddress{};
  // Lists: a YAML sequence of texts, or one text of comma-separated entries.
  std::vector<std::string> AllowDestinations{};
  std::vector<std::string> DenyDestinations{};
  std::string DestinationProxy{};
  std::vector<std::string> DestinationNoProxy{};
  std::string MaxConnections{};
};

// The candidate files, in search order: the working folder, the executable's folder,
// ~/.velthorin, and /etc/velthorin when that exists. A candidate whose base folder cannot be
// determined is left out.
std::vector<std::string> getArgsYamlSearchPaths();

// The record of the first usable file among `paths` (by default the search paths), or an empty
// record. The warnings about unreadable and undecodable files and the "Loaded defaults from" line
// go to `out`, the warnings about files that others could have changed to `err`.
ArgsYaml LoadArgsYaml(const std::vector<std::string>& paths, std::ostream& out, std::ostream& err);
ArgsYaml LoadArgsYaml();

// The record of the file at `path`, or nothing: silently when the file does not exist, with a
// warning on `out` when it cannot be read or decoded, and with one on `err` when it is not
// trusted. A file is trusted when only the user or the administrator could have written it: it
// is owned by one of them and writable by neither group nor others (and so is a symbolic link
// that leads to it), judged by the file actually opened. An args.yaml sets the proxy and the
// checking of certificates, which the key travels through.
std::optional<ArgsYaml> tryLoadArgsYaml(const std::string& path, std::ostream& out,
                                        std::ostream& err);

// Decodes the text of an args.yaml file. Keys the record lacks are ignored; text keys take any
// scalar; the two switches take only plain YAML booleans.
Result<ArgsYaml> DecodeArgsYaml(std::string_view text);

// Fills the options that are still unset (empty text, false switch) from the record.
void ApplyArgsYamlDefaults(Options& opts, const ArgsYaml& args);

}  // namespace velthorin::cli
