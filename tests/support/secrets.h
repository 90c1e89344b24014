#pragma once

#include <string>
#include <string_view>
#include <vector>

// The secrets that the tests hand to the programs (tests/secrets.txt), for tests that check a
// program's output and log files for leaks, as scripts/scan-secrets checks a whole test run.
namespace velthorin::testing {

// The entries of tests/secrets.txt.
const std::vector<std::string>& TestSecrets();

// The 1-based numbers of the entries that occur in `text` (none: no leak). The numbers, not the
// secrets, are what a failing test should print.
std::vector<int> SecretsIn(std::string_view text);

}  // namespace velthorin::testing
