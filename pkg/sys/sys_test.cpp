#include "pkg/sys/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/test_support.h"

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

// Who may have written a file that configures the program, as the file system tells it.
TEST(TrustTest, FilesOnlyTheUserOrTheAdministratorCouldWrite) {
  const uint32_t me = ::geteuid();
  const uint32_t other = me == 65534 ? 65533 : 65534;
  struct Case {
    uint32_t owner;
    unsigned mode;
    std::string refusal;  // empty: trusted
  };
  for (const Case& c : std::vector<Case>{
           {me, 0644, ""},
           {0, 0640, ""},
           {me, 0600, ""},
           {other, 0600, fmt::format("it is owned by another user (uid {})", other)},
           {me, 0664, "it is writable by group or others (mode 0664)"},
           {0, 0602, "it is writable by group or others (mode 0602)"},
       }) {
    Status st = CheckTrusted({FileKind::kRegular, c.mode, c.owner});
    EXPECT_EQ(st ? "" : st.error().message(), c.refusal) << c.owner << " " << c.mode;
    if (!st) {
      EXPECT_TRUE(st.error().Is(kUntrusted));
    }
  }
}

// The folders the program writes into: its own, also when its group may write (a private group,
// as a umask of 002 gives), but none that another user owns or others may write, not even with
// the sticky bit, and not through another user's link.
TEST(TrustTest, FoldersThatMayHoldTheProgramsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  testing::TempDir dir;
  struct Case {
    std::string name;
    unsigned mode;
    int owner;     // -1: root's
    bool as_link;  // reached through a link of `owner`
    std::string refusal;
  };
  const Case cases[] = {
      {"own", 0755, -1, false, ""},
      {"own-group-writable", 0775, -1, false, ""},
      {"own-private", 0700, -1, false, ""},
      {"others-writable", 0777, -1, false, "it is writable by others (mode 0777)"},
      {"sticky", 01777, -1, false, "it is writable by others (mode 1777)"},
      {"another-users", 0755, 65534, false, "it is owned by another user (uid 65534)"},
      {"another-users-link", 0755, 65534, true,
       "it is a symbolic link owned by another user (uid 65534)"},
      {"own-link", 0755, -1, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.as_link) {
      const std::string link = path + ".link";
      ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
      if (c.owner >= 0) {
        ASSERT_EQ(::lchown(link.c_str(), c.owner, c.owner), 0);
      }
      path = link;
    } else if (c.owner >= 0) {
      ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    }
    Status st = CheckTrustedFolder(path);
    EXPECT_EQ(st ? "" : st.error().message(), c.refusal);
  }
  // This user's folder that a group of others may write: a team's shared workspace.
  const std::string team = dir / "team";
  ASSERT_EQ(::mkdir(team.c_str(), 0700), 0);
  ASSERT_EQ(::chown(team.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(team.c_str(), 02775), 0);
  EXPECT_EQ(CheckTrustedFolder(team).error().message(),
            "it is writable by its group (gid 65534), which is not this user's alone (mode 2775)");
  EXPECT_EQ(CheckTrustedFolder(dir / "missing").error().message(),
            "lstat " + dir / "missing" + ": no such file or directory");
}

// A log file is appended to only when it is a regular file reached without a link; a FIFO in its
// place is refused at once rather than waited on.
TEST(OpenAppendTest, OnlyARegularFileAndNeverThroughALink) {
  testing::TempDir dir;
  const std::string victim = dir / "victim";
  testing::WriteFile(victim, "kept");
  ASSERT_EQ(::symlink(victim.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const auto& [name, error] : std::vector<std::pair<std::string, std::string>>{
           {"link", "it is a symbolic link, which is not followed"},
           {"fifo", "it is not a regular file"}}) {
    Result<int> fd = OpenAppend(dir / name, 0644);
    ASSERT_FALSE(fd) << name;
    EXPECT_EQ(fd.error().message(), "open " + dir / name + ": " + error);
  }
  EXPECT_EQ(testing::ReadFile(victim), "kept");

  // Another user's file, or a second name of a file, in the log's place.
  if (::geteuid() == 0) {
    const std::string foreign = dir / "foreign";
    testing::WriteFile(foreign, "");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(OpenAppend(foreign, 0644).error().message(),
              "open " + foreign + ": it is owned by another user (uid 65534)");
  }
  ASSERT_EQ(::link(victim.c_str(), (dir / "hardlink").c_str()), 0);
  EXPECT_EQ(OpenAppend(dir / "hardlink", 0644).error().message(),
            "open " + dir / "hardlink" + ": it has other hard links");
  EXPECT_EQ(testing::ReadFile(victim), "kept");

  Result<int> fd = OpenAppend(dir / "log", 0644);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(::write(*fd, "x", 1), 1);
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(*fd);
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
