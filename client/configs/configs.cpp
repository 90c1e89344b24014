/*
 * Finds an embedded file's bytes by an exact path match, scanning the entries in order.
 */
#include "client/configs/configs.h"

namespace velthorin::configs {

Result<std::string_view> EmbeddedFS::ReadFile(std::string_view path) const {
  for (const File& f : files_) {
    // When two entries share a path, the earlier one wins.
    if (f.path == path) return f.data;
  }
  return Fail(Errorf("open {}: file does not exist", path));
}

}  // namespace velthorin::configs
