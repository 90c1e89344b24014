// ConfigFS for one embedded YAML file. Compiled once per configs library, each with its own
// VELTHORIN_CONFIG_SYMBOL naming the embedded bytes, so that executables choose their built-in
// configuration by what they link.
#include <cstddef>

#include "client/configs/configs.h"

#ifndef VELTHORIN_CONFIG_SYMBOL
#error "VELTHORIN_CONFIG_SYMBOL must name the embedded configuration bytes"
#endif

#define VELTHORIN_CONCAT_(a, b) a##b
#define VELTHORIN_CONCAT(a, b) VELTHORIN_CONCAT_(a, b)

extern const unsigned char VELTHORIN_CONFIG_SYMBOL[];
extern const std::size_t VELTHORIN_CONCAT(VELTHORIN_CONFIG_SYMBOL, _size);

namespace velthorin::configs {

const EmbeddedFS& ConfigFS() {
  static const EmbeddedFS* fs = new EmbeddedFS({{
      std::string(kConfigPath),
      std::string_view(reinterpret_cast<const char*>(VELTHORIN_CONFIG_SYMBOL),
                       VELTHORIN_CONCAT(VELTHORIN_CONFIG_SYMBOL, _size)),
  }});  // never destroyed: the program may exit while tasks still read the configuration
  return *fs;
}

}  // namespace velthorin::configs
