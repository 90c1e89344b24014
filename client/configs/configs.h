#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/result.h"

// The files built into an executable at build time. The program never reads its configuration
// from the user's disk; it reads it from here.
namespace velthorin::configs {

// Path of the built-in configuration inside the embedded file system.
inline constexpr std::string_view kConfigPath = "configs/config.yaml";

// A read-only set of files, each a path and its bytes (which live as long as the program).
class EmbeddedFS {
 public:
  struct File {
    std::string path;
    std::string_view data;
  };

  EmbeddedFS() = default;
  explicit EmbeddedFS(std::vector<File> files) : files_(std::move(files)) {}

  // The bytes of the file at `path`; fails with "open <path>: file does not exist".
  Result<std::string_view> ReadFile(std::string_view path) const;

 private:
  std::vector<File> files_;
};

// The executable's built-in files: "configs/config.yaml". Which YAML file it holds is chosen
// when the executable is linked: the product links `velthorin_configs`; another executable may
// link a library made by `velthorin_configs_library` from a different file.
const EmbeddedFS& ConfigFS();

}  // namespace velthorin::configs
