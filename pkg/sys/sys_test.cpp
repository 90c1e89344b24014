#include "pkg/sys/sys.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/test_support.h"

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

// The limit in force is the lowest one on the way from the process's own group up to the mount's
// root, for either version of control groups; "max" and v1's "no limit" number count as none.
TEST(ProcessMemoryLimitTest, LowestLimitOfTheGroupAndItsAncestors) {
  constexpr uint64_t kPhysical = 8ull << 30;
  constexpr const char* kV1Unlimited = "9223372036854771712\n";
  struct Case {
    const char* what;
    const char* self_cgroup;
    std::map<std::string, std::string> files;  // below the mount
    MemoryLimit want;
  };
  const Case cases[] = {
      {"v2, own group",
       "0::/app/worker\n",
       {{"app/worker/memory.max", "134217728\n"}, {"app/memory.max", "max\n"}},
       {128ull << 20, true}},
      {"v2, a parent's lower limit applies",
       "0::/app/worker\n",
       {{"app/worker/memory.max", "max\n"}, {"app/memory.max", "67108864\n"}},
       {64ull << 20, true}},
      {"v2, no limit anywhere", "0::/app\n", {{"app/memory.max", "max\n"}}, {kPhysical, false}},
      {"v2, a limit above the machine's memory",
       "0::/app\n",
       {{"app/memory.max", "17179869184\n"}},
       {kPhysical, false}},
      {"v2 in a namespace: the group is the mount's root",
       "0::/\n",
       {{"memory.max", "268435456\n"}},
       {256ull << 20, true}},
      {"v1 memory hierarchy among others",
       "5:cpu,cpuacct:/x\n4:memory:/s/t\n0::/\n",
       {{"memory/s/t/memory.limit_in_bytes", "134217728\n"},
        {"memory/s/memory.limit_in_bytes", kV1Unlimited},
        {"memory/memory.limit_in_bytes", kV1Unlimited}},
       {128ull << 20, true}},
      {"v1 unlimited",
       "4:memory:/s\n",
       {{"memory/s/memory.limit_in_bytes", kV1Unlimited},
        {"memory/memory.limit_in_bytes", kV1Unlimited}},
       {kPhysical, false}},
      // Without a cgroup namespace the path is the host's, and the container's own group is
      // mounted at the root.
      {"v1 container, the host's path not mounted",
       "4:memory:/docker/abc\n",
       {{"memory/memory.limit_in_bytes", "536870912\n"}},
       {512ull << 20, true}},
      {"unreadable values are no limit",
       "0::/app\n",
       {{"app/memory.max", "lots\n"}},
       {kPhysical, false}},
      {"no control groups", "", {}, {kPhysical, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir mount;
    for (const auto& [file, content] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(mount / file).parent_path());
      testing::WriteFile(mount / file, content);
    }
    MemoryLimit got = ProcessMemoryLimit(c.self_cgroup, mount.path(), kPhysical);
    EXPECT_EQ(got.bytes, c.want.bytes);
    EXPECT_EQ(got.from_cgroup, c.want.from_cgroup);
  }
  // This machine's own answer is never more than its memory.
  MemoryLimit own = ProcessMemoryLimit();
  EXPECT_GT(own.bytes, 0u);
}

}  // namespace
}  // namespace velthorin::sys
