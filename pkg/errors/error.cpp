#include "pkg/errors/error.h"

namespace velthorin {

bool Error::Is(std::string_view kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return true;
  }
  return false;
}

Error Wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return Error(std::move(text), std::move(cause));
}

}  // namespace velthorin
