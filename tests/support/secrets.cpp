/*
 * Loads the secrets file once, on first use, keeping its lines that are non-empty and do not start
 * with '#', and finds them in a text by plain substring search.
 */
#include "tests/support/secrets.h"

#include <cstdio>
#include <cstdlib>

#include "tests/support/test_support.h"

namespace velthorin::testing {

const std::vector<std::string>& TestSecrets() {
  static const std::vector<std::string> secrets = [] {
    auto text = ReadFile(VELTHORIN_SECRETS_FILE);
    if (!text) {
      std::fprintf(stderr, "cannot read %s\n", VELTHORIN_SECRETS_FILE);
      // An unreadable secrets file aborts the whole test binary, so leak checks never run against
      // an empty list.
      std::abort();
    }
    std::vector<std::string> out;
    for (auto& line : SplitLines(*text)) {
      if (!line.empty() && line[0] != '#') out.push_back(line);
    }
    return out;
  }();
  return secrets;
}

std::vector<int> SecretsIn(std::string_view text) {
  std::vector<int> found;
  const auto& secrets = TestSecrets();
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    if (text.find(secrets[i]) != std::string_view::npos) found.push_back(static_cast<int>(i) + 1);
  }
  return found;
}

}  // namespace velthorin::testing
