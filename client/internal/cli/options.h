#pragma once

#include <string>

namespace velthorin::cli {

// The user's options, made once by Parse and only read afterwards.
struct Options {
  std::string AuthToken{};
  std::string TunnelName{};
  bool LocalServer = false;
  std::string ServerAddress{};
  bool Verbose = false;
  bool DelegateSslValidation = false;
  std::string Proxy{};
};

}  // namespace velthorin::cli
