// Parse, write out and parse again: whatever parses must come back as the same URL, and writing
// it out must be stable after one round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/url/url.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool SameUrl(const velthorin::url::Url& a, const velthorin::url::Url& b) {
  const bool same_user =
      a.user.has_value() == b.user.has_value() &&
      (!a.user || (a.user->username == b.user->username && a.user->password == b.user->password &&
                   a.user->has_password == b.user->has_password));
  return same_user && a.scheme == b.scheme && a.opaque == b.opaque && a.host == b.host &&
         a.path == b.path && a.raw_query == b.raw_query && a.fragment == b.fragment &&
         a.force_query == b.force_query;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace velthorin::url;

  if (auto u = Parse(text)) {
    const std::string once = u->String();
    auto again = Parse(once);
    Check(again.has_value());
    Check(SameUrl(*u, *again));
    Check(again->String() == once);

    // The masked form that logs show must itself read back with the mask as the password.
    if (u->user) {
      Url masked = *u;
      masked.user->password = "***";
      masked.user->has_password = true;
      auto m = Parse(masked.String());
      Check(m.has_value() && m->user && m->user->password == "***");
    }
  }

  if (auto q = ParseQuery(text)) {
    auto back = ParseQuery(Encode(*q));
    Check(back.has_value() && *back == *q);
  }
  return 0;
}
