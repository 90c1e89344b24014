#include "pkg/sys/sys.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <map>
#include <string>

namespace velthorin::sys {
namespace {

// The names reported to the cloud service are those of the machine the build runs on (the tests
// run where they were built).
TEST(BuildTargetTest, NamesTheRunningSystemAndProcessor) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  const std::map<std::string, std::string> arch = {
      {"x86_64", "amd64"},    {"aarch64", "arm64"},   {"i686", "386"},    {"armv7l", "arm"},
      {"riscv64", "riscv64"}, {"ppc64le", "ppc64le"}, {"s390x", "s390x"},
  };
  auto it = arch.find(u.machine);
  ASSERT_NE(it, arch.end()) << u.machine;
  EXPECT_EQ(kOsArch, it->second);
  EXPECT_EQ(std::string(kOsName), "linux");
}

}  // namespace
}  // namespace velthorin::sys
