/*
 * Covers the args.yaml path end to end: decoding text into the record, searching a list of
 * candidate files for the first usable one, skipping files others could have written, ordering the
 * default search paths, and filling only unset options. Each test builds real files in a temporary
 * folder and passes an explicit path list with string streams, so what LoadArgsYaml prints to each
 * stream can be compared word for word. The text-key, boolean and error rules are checked against
 * exact decoder messages.
 */
#include "client/internal/cli/args.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "pkg/sys/sys.h"
#include "tests/support/test_support.h"

namespace velthorin::cli {
namespace {

TEST(ArgsYamlTest, DecodesTextAndPlainBooleans) {
  // The input mixes a number under a text key (decoded as the text "12345"), a quoted scalar, the
  // boolean spellings "Yes" and a tagged "!!bool ON", and an unknown key holding a sequence, which
  // must be skipped without error.
  Result<ArgsYaml> a = DecodeArgsYaml(
      "# defaults\nkey: 12345\ntunnel-name: \"office\"\nproxy: http://u:p@proxy:3128\n"
      "verbose: Yes\ndelegate-ssl-validation: !!bool ON\nunknown: [1, 2]\n");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Key, "12345");
  EXPECT_EQ(a->TunnelName, "office");
  EXPECT_EQ(a->Proxy, "http://u:p@proxy:3128");
  EXPECT_TRUE(a->Verbose);
  EXPECT_TRUE(a->DelegateSslValidation);

  // Every listed spelling, in each case variant given, must decode to true; a quoted "true" is
  // refused in the next test.
  for (std::string_view t : {"true", "True", "TRUE", "y", "Y", "yes", "YES", "on", "On", "ON"}) {
    Result<ArgsYaml> r = DecodeArgsYaml("verbose: " + std::string(t));
    ASSERT_TRUE(r) << t;
    EXPECT_TRUE(r->Verbose) << t;
  }
  // "~" is the YAML null and decodes to false here rather than failing.
  for (std::string_view f : {"false", "False", "FALSE", "n", "N", "no", "No", "off", "OFF", "~"}) {
    Result<ArgsYaml> r = DecodeArgsYaml("verbose: " + std::string(f));
    ASSERT_TRUE(r) << f;
    EXPECT_FALSE(r->Verbose) << f;
  }
  // An empty text, a comment alone, a lone document marker and a key without a value all decode to
  // an empty record, not to an error.
  for (std::string_view empty : {"", "# only a comment\n", "---\n", "key:\n"}) {
    Result<ArgsYaml> r = DecodeArgsYaml(empty);
    ASSERT_TRUE(r) << empty;
    EXPECT_EQ(r->Key, "");
  }
}

TEST(ArgsYamlTest, RefusesWhatIsNotTheRecord) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"verbose: \"true\"\n",
       "line 1: cannot decode \"true\" into a boolean for key \"verbose\" (quoted text is not a "
       "boolean)"},
      {"key: k\ndelegate-ssl-validation: 1\n",
       "line 2: cannot decode \"1\" into a boolean for key \"delegate-ssl-validation\""},
      {"verbose: [true]\n", "line 1: cannot decode a sequence into a boolean for key \"verbose\""},
      {"key: {a: b}\n", "line 1: cannot decode a mapping into a text for key \"key\""},
      {"just text\n", "line 1: cannot decode \"just text\" into the args.yaml settings"},
      {"key: a\nkey: b\n", "line 2: mapping key \"key\" already defined"},
      {"key: [a\n", "line 2, column 1: end of sequence flow not found"},
  };
  for (const Case& c : cases) {
    Result<ArgsYaml> r = DecodeArgsYaml(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().message(), c.error) << c.yaml;
  }
}

TEST(ArgsYamlTest, SearchTakesTheFirstUsableFile) {
  testing::TempDir dir;
  const std::string missing = dir / "missing.yaml";
  const std::string folder = dir / "folder.yaml";
  const std::string bad = dir / "bad.yaml";
  const std::string good = dir / "good.yaml";
  const std::string empty = dir / "empty.yaml";
  // A folder at a candidate path makes reading fail, producing the "is a directory" warning
  // without touching permissions.
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  testing::WriteFile(bad, "verbose: \"true\"\n");
  testing::WriteFile(good, "key: from-good\n");
  testing::WriteFile(empty, "");

  std::ostringstream out, err;
  // The search goes missing (silent), folder (read warning), bad (parse warning), then good, which
  // is loaded and ends the search, so the empty file after it is never opened.
  ArgsYaml got = LoadArgsYaml({missing, folder, bad, good, empty}, out, err);
  EXPECT_EQ(got.Key, "from-good");
  EXPECT_EQ(out.str(),
            "Warning: Could not read args.yaml at " + folder + ": read " + folder +
                ": is a directory\n"
                "Warning: Could not parse args.yaml at " +
                bad +
                ": line 1: cannot decode \"true\" into a boolean for key \"verbose\" (quoted text "
                "is not a boolean)\n"
                "Loaded defaults from: " +
                good + "\n");
  // No trust warning is expected, since none of these files is rejected as untrusted.
  EXPECT_EQ(err.str(), "");

  // An empty file is a usable file: it ends the search.
  std::ostringstream out2;
  // With the empty file first, the search stops there and the good file is ignored, leaving the
  // key empty.
  EXPECT_EQ(LoadArgsYaml({empty, good}, out2, err).Key, "");
  EXPECT_EQ(out2.str(), "Loaded defaults from: " + empty + "\n");

  std::ostringstream out3;
  // A search that finds only missing files returns an empty record and prints nothing on either
  // stream.
  EXPECT_EQ(LoadArgsYaml({missing}, out3, err).Key, "");
  EXPECT_EQ(out3.str(), "");
}

// A file that someone other than the user or the administrator could have written is passed
// over, with a warning on standard error, as an unreadable one is.
TEST(ArgsYamlTest, FilesThatOthersCouldChangeArePassedOver) {
  testing::TempDir dir;
  const std::string open_to_group = dir / "group.yaml";
  const std::string others = dir / "others.yaml";
  const std::string good = dir / "good.yaml";
  for (const std::string& f : {open_to_group, others}) testing::WriteFile(f, "key: planted\n");
  testing::WriteFile(good, "key: from-good\n");
  // Mode 0620 grants the group write access, which alone makes the file untrusted; the warning
  // shows the mode in octal.
  ASSERT_EQ(::chmod(open_to_group.c_str(), 0620), 0);
  std::vector<std::string> paths = {open_to_group};
  std::string want = "Warning: Ignored untrusted args.yaml at " + open_to_group +
                     ": it is writable by group or others (mode 0620)\n";
  // Giving a file to another uid needs root, so the ownership case is added only when the test
  // runs as root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    paths.push_back(others);
    want += "Warning: Ignored untrusted args.yaml at " + others +
            ": it is owned by another user (uid 65534)\n";
  }
  paths.push_back(good);
  std::ostringstream out, err;
  // Both untrusted files are passed over and the search still reaches the good one.
  EXPECT_EQ(LoadArgsYaml(paths, out, err).Key, "from-good");
  EXPECT_EQ(err.str(), want);
  EXPECT_EQ(out.str(), "Loaded defaults from: " + good + "\n");
}

TEST(ArgsYamlTest, SearchPathsInOrder) {
  testing::TempDir home;
  std::vector<std::string> paths;
  {
    // The expected path below uses the folder without "./sub/..", though "sub" does not exist in
    // the fresh folder, so the HOME value must be reduced to its plain form.
    testing::ScopedEnv env("HOME", home.path() + "/./sub/..");
    paths = getArgsYamlSearchPaths();
  }

  std::string exe = *sys::ExecutablePath();
  // The executable's folder is everything before the last "/" of its path.
  std::vector<std::string> want = {*sys::WorkingDir() + "/args.yaml",
                                   exe.substr(0, exe.rfind('/')) + "/args.yaml",
                                   home.path() + "/.velthorin/args.yaml"};
  // The system folder is a candidate only on machines where it exists.
  if (sys::Exists("/etc/velthorin")) want.push_back("/etc/velthorin/args.yaml");
  EXPECT_EQ(paths, want);
}

TEST(ArgsYamlTest, ApplyFillsOnlyUnsetOptions) {
  ArgsYaml a{
      .Key = "k", .TunnelName = "n", .Verbose = true, .DelegateSslValidation = true, .Proxy = "p"};
  Options unset;
  ApplyArgsYamlDefaults(unset, a);
  EXPECT_EQ(unset.AuthToken, "k");
  EXPECT_EQ(unset.TunnelName, "n");
  EXPECT_EQ(unset.Proxy, "p");
  EXPECT_TRUE(unset.Verbose);
  EXPECT_TRUE(unset.DelegateSslValidation);

  // An empty record must leave options that are already set untouched.
  Options set{.AuthToken = "mine", .TunnelName = "t", .Proxy = "q"};
  ApplyArgsYamlDefaults(set, ArgsYaml{});
  EXPECT_EQ(set.AuthToken, "mine");
  EXPECT_EQ(set.TunnelName, "t");
  EXPECT_EQ(set.Proxy, "q");
}

}  // namespace
}  // namespace velthorin::cli
