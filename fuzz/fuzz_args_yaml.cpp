// Feeds arbitrary text to the args.yaml decoder: every outcome must be a record or an error
// with a message, never an escaping exception or a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/internal/cli/args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = velthorin::cli::DecodeArgsYaml(text);
  if (!args && args.error().message().empty()) std::abort();
  return 0;
}
