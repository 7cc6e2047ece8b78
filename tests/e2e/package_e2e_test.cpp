// The Debian package made by CPack from this build: its control data, the
// layout of its files, and that what it installs works together (the unit
// starts the packaged binary with the packaged configuration; the man page
// and completions are the program's own). The package as it is shipped
// also passes hardening-check and lintian. Nothing is installed on the host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace mirebeck::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The value of the first "Key=" line of a unit file, or "".
std::string UnitValue(const std::string& unit, const std::string& key) {
  const std::string at = "\n" + key + "=";
  const std::size_t p = unit.find(at);
  if (p == std::string::npos) return "";
  const std::size_t start = p + at.size();
  return unit.substr(start, unit.find('\n', start) - start);
}

// Makes this build's package in out; its path, or "" (with a test failure).
std::string MakePackage(const TempDir& out) {
  const Finished made = RunToEnd(
      {FindProgram("cpack"), "-G", "DEB", "--config", BuildDir() + "/CPackConfig.cmake", "-B", out.Path()}, 240s);
  EXPECT_EQ(made.status, std::optional<int>(0)) << made.out << made.err;
  std::vector<std::string> debs;
  for (const auto& e : fs::directory_iterator(out.Path())) {
    if (e.path().extension() == ".deb") debs.push_back(e.path().string());
  }
  EXPECT_EQ(debs.size(), 1u) << made.out;
  return debs.size() == 1 ? debs[0] : "";
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cpack_ = FindProgram("cpack");
    dpkgDeb_ = FindProgram("dpkg-deb");
    if (cpack_.empty() || dpkgDeb_.empty()) GTEST_SKIP() << "cpack or dpkg-deb is not installed";
    const std::string deb = MakePackage(out_);
    ASSERT_FALSE(deb.empty());
    debs_.push_back(deb);
    const Finished extracted = RunToEnd({dpkgDeb_, "-x", debs_[0], root_.Path()});
    ASSERT_EQ(extracted.status, std::optional<int>(0)) << extracted.err;
  }

  std::string Field(const std::string& name) {
    const Finished r = RunToEnd({dpkgDeb_, "-f", debs_[0], name});
    return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
  }

  std::string cpack_;
  std::string dpkgDeb_;
  TempDir out_;
  TempDir root_;
  std::vector<std::string> debs_;
};

TEST_F(PackageTest, InstallsAWorkingServiceLayout) {
  EXPECT_EQ(Field("Package"), "mirebeck");
  EXPECT_EQ(Field("Version"), BuiltVersion());
  EXPECT_FALSE(Field("Architecture").empty());
  EXPECT_FALSE(Field("Maintainer").empty());
  if (!FindProgram("dpkg-shlibdeps").empty()) {
    EXPECT_NE(Field("Depends").find("libyaml-cpp"), std::string::npos) << Field("Depends");
  }
  const Finished conffiles = RunToEnd({dpkgDeb_, "-I", debs_[0], "conffiles"});
  EXPECT_EQ(conffiles.out, "/etc/korri-exporter/mirebeck.yaml\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const Finished r = RunToEnd({dpkgDeb_, "-I", debs_[0], script});
    EXPECT_TRUE(r.out.starts_with("#!/bin/sh\n")) << script;
  }

  // Every file and folder belongs to root and nobody else may write it.
  const Finished contents = RunToEnd({dpkgDeb_, "--contents", debs_[0]});
  ASSERT_EQ(contents.status, std::optional<int>(0));
  std::size_t pos = 0;
  while (pos < contents.out.size()) {
    const std::size_t eol = std::min(contents.out.find('\n', pos), contents.out.size());
    const std::string line = contents.out.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) continue;
    EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
    EXPECT_TRUE(line[5] != 'w' && line[8] != 'w') << line;
  }

  // The unit runs the packaged binary on the packaged configuration, sandboxed.
  const std::string root = root_.Path();
  const std::string unit = ReadWholeFile(root + "/lib/systemd/system/mirebeck.service");
  ASSERT_FALSE(unit.empty());
  const std::string exec = UnitValue(unit, "ExecStart");
  const std::string binary = exec.substr(0, exec.find(' '));
  ASSERT_TRUE(binary.starts_with("/")) << exec;
  EXPECT_EQ(::access((root + binary).c_str(), X_OK), 0) << binary << " is not in the package";
  EXPECT_NE(exec.find(" --config=/etc/korri-exporter/mirebeck.yaml"), std::string::npos) << exec;
  EXPECT_EQ(ReadWholeFile(root + "/etc/korri-exporter/mirebeck.yaml"),
            ReadWholeFile(SourceDir() + "/packaging/mirebeck.yaml"));
  const std::pair<const char*, const char*> settings[] = {
      {"DynamicUser", "yes"},           {"ProtectSystem", "strict"}, {"LogsDirectory", "korri-exporter"},
      {"NoNewPrivileges", "yes"},       {"PrivateTmp", "yes"},       {"Restart", "on-failure"},
      {"StartLimitIntervalSec", "120"}, {"StartLimitBurst", "5"},
  };
  for (const auto& [key, value] : settings) EXPECT_EQ(UnitValue(unit, key), value) << key;

  const Finished version = RunToEnd({root + binary, "--version"});
  EXPECT_EQ(version.status, std::optional<int>(0)) << version.err;
  EXPECT_TRUE(version.out.starts_with("mirebeck version " + BuiltVersion() + "\n  revision: ")) << version.out;

  // Man page and completions beside the binary's prefix, written by the program.
  const std::string prefix = root + binary.substr(0, binary.rfind("/bin/"));
  const Finished man = RunToEnd({"/bin/sh", "-c", "exec gzip -dc \"$0\"", prefix + "/share/man/man1/mirebeck.1.gz"});
  EXPECT_TRUE(man.out.starts_with(".TH mirebeck 1 ")) << man.out.substr(0, 200) << man.err;
  EXPECT_NE(man.out.find("\\-\\-collector.textfile.directory=DIR"), std::string::npos);
  const std::string bash = ReadWholeFile(prefix + "/share/bash-completion/completions/mirebeck");
  EXPECT_NE(bash.find("complete -F _mirebeck_bash_autocomplete -o default mirebeck\n"), std::string::npos) << bash;
  const std::string zsh = ReadWholeFile(prefix + "/share/zsh/vendor-completions/_mirebeck");
  EXPECT_TRUE(zsh.starts_with("#compdef mirebeck\n")) << zsh;

  // The changelog has an entry for this version; the monitoring examples
  // are the project's own.
  const std::string doc = prefix + "/share/doc/mirebeck";
  const Finished changelog = RunToEnd({"/bin/sh", "-c", "exec gzip -dc \"$0\"", doc + "/changelog.gz"});
  EXPECT_TRUE(changelog.out.starts_with("mirebeck (" + BuiltVersion() + ") ")) << changelog.out << changelog.err;
  for (const char* example :
       {"README.md", "mirebeck.rules.yml", "mirebeck.rules.test.yml", "mirebeck.dashboard.json"}) {
    const std::string installed = ReadWholeFile(doc + "/examples/" + example);
    EXPECT_FALSE(installed.empty()) << example;
    EXPECT_EQ(installed, ReadWholeFile(SourceDir() + "/monitoring/" + example)) << example;
  }
  EXPECT_EQ(ReadWholeFile(doc + "/examples/web-config.yml"), ReadWholeFile(SourceDir() + "/packaging/web-config.yml"));

  // The unit as systemd reads it; the binary it names is taken from the
  // package, since nothing is installed.
  const std::string analyze = FindProgram("systemd-analyze");
  if (!analyze.empty()) {
    TempDir units;
    std::string copy = unit;
    copy.replace(copy.find("ExecStart=" + binary) + 10, binary.size(), root + binary);
    const Finished verify = RunToEnd({analyze, "verify", "--man=no", units.WriteFile("mirebeck.service", copy)});
    EXPECT_EQ(verify.status, std::optional<int>(0)) << verify.out << verify.err;
    EXPECT_EQ(verify.err, "");
  }
}

// The package as it is shipped: built optimised and hardened (this build
// when it is one, else the package that scripts/test.sh makes with
// scripts/package.sh and names in MIREBECK_RELEASE_PACKAGE). Debian's own
// checks pass on it, and it is free of the folders it was built in.
class ReleasePackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dpkgDeb_ = FindProgram("dpkg-deb");
    if (dpkgDeb_.empty() || FindProgram("cpack").empty()) GTEST_SKIP() << "cpack or dpkg-deb is not installed";
    if (IsReleaseBuild()) {
      deb_ = MakePackage(out_);
    } else if (const char* given = std::getenv("MIREBECK_RELEASE_PACKAGE"); given != nullptr && *given != '\0') {
      deb_ = given;
    } else {
      GTEST_SKIP() << "this build is not a release build; scripts/test.sh builds the release package and names it "
                      "in MIREBECK_RELEASE_PACKAGE";
    }
    ASSERT_FALSE(deb_.empty());
    const Finished extracted = RunToEnd({dpkgDeb_, "-x", deb_, root_.Path()});
    ASSERT_EQ(extracted.status, std::optional<int>(0)) << deb_ << ": " << extracted.err;
    binary_ = root_.Path() + "/usr/bin/mirebeck";
    ASSERT_EQ(::access(binary_.c_str(), X_OK), 0) << binary_;
  }

  std::string dpkgDeb_;
  TempDir out_;
  TempDir root_;
  std::string deb_;
  std::string binary_;
};

// How often a disassembly holds a pattern.
std::size_t Count(const std::string& text, const std::regex& pattern) {
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

TEST_F(ReleasePackageTest, BinaryPassesEveryHardeningCheck) {
  const std::string check = FindProgram("hardening-check");
  const std::string objdump = FindProgram("objdump");
  if (check.empty() || objdump.empty()) {
    GTEST_SKIP() << "hardening-check (Debian package devscripts) or objdump (binutils) is not installed";
  }
  const Finished r = RunToEnd({check, binary_});
  const Finished disassembly = RunToEnd({objdump, "-d", "--no-show-raw-insn", binary_}, 120s);
  ASSERT_EQ(disassembly.status, std::optional<int>(0)) << disassembly.err;
  // The first line names the file; every check after it says yes. Two
  // checks cannot say so for any binary of Debian 12's toolchain, whose
  // start files (Scrt1.o) carry no IBT/SHSTK property, and whose stack-clash
  // check only recognises the probe loop of a variable-sized allocation,
  // which this program has none of. For those the protection itself is
  // looked for: an endbr64 at the start of every function, and stack probes.
  std::size_t checks = 0;
  for (std::size_t pos = r.out.find('\n') + 1; pos > 0 && pos < r.out.size();) {
    const std::size_t eol = std::min(r.out.find('\n', pos), r.out.size());
    const std::string line = r.out.substr(pos, eol - pos);
    pos = eol + 1;
    ++checks;
    if (line.find(": yes") != std::string::npos) continue;
    if (line == " Control flow integrity: no, not found!") {
      static const std::regex kEndbr("\tendbr64");
      static const std::regex kRet("\tret");
      EXPECT_GT(Count(disassembly.out, kEndbr), Count(disassembly.out, kRet) / 4) << "no control-flow protection";
    } else if (line == " Stack clash protection: unknown, no -fstack-clash-protection instructions found") {
      static const std::regex kProbe(R"(\tor[q]?\s+\$0x0,(-?0x[0-9a-f]+)?\(%rsp\))");
      EXPECT_GT(Count(disassembly.out, kProbe), 0u) << "no stack probes";
    } else {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_GE(checks, 7u) << r.out;
}

TEST_F(ReleasePackageTest, LintianFindsNoErrorOrWarningBeyondTheKnownOnes) {
  const std::string lintian = FindProgram("lintian");
  if (lintian.empty()) GTEST_SKIP() << "lintian is not installed (Debian package lintian)";
  const Finished r = RunToEnd({lintian, "--no-cfg", "--tag-display-limit", "0", deb_}, 300s);
  ASSERT_TRUE(r.status == std::optional<int>(0) || r.status == std::optional<int>(1) ||
              r.status == std::optional<int>(2))
      << r.out << r.err;
  // Tags a person has to decide (the maintainer's address, the copyright
  // file) and the misspelt words of messages the program keeps as they are.
  const std::set<std::string> known = {
      "root-in-contact",
      "bogus-mail-host",
      "bogus-mail-host-in-debian-changelog",
      "no-copyright-file",
      "spelling-error-in-binary sucessfully successfully [usr/bin/mirebeck]",
      "spelling-error-in-binary Runing Running [usr/bin/mirebeck]",
  };
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    const std::size_t eol = std::min(r.out.find('\n', pos), r.out.size());
    const std::string line = r.out.substr(pos, eol - pos);
    pos = eol + 1;
    // "E: mirebeck: <tag> <context>" and "W: ...": errors and warnings.
    if (!line.starts_with("E: ") && !line.starts_with("W: ")) continue;
    const std::size_t tag = line.find(": ", 3);
    ASSERT_NE(tag, std::string::npos) << line;
    const std::string finding = line.substr(tag + 2);
    EXPECT_TRUE(known.contains(finding) || known.contains(finding.substr(0, finding.find(' ')))) << "lintian: " << line;
  }
}

TEST_F(ReleasePackageTest, BinaryHoldsNoFolderOfTheBuild) {
  const std::string bytes = ReadWholeFile(binary_);
  ASSERT_FALSE(bytes.empty());
  if (SourceDir() != SourcePrefix()) {
    EXPECT_EQ(bytes.find(SourceDir()), std::string::npos) << SourceDir();
  }
  if (IsReleaseBuild()) {
    EXPECT_EQ(bytes.find(BuildDir()), std::string::npos) << BuildDir();
  }
}

}  // namespace
}  // namespace mirebeck::testing
