// The Debian package made by CPack from this build: its control data, the
// layout of its files, and that what it installs works together (the unit
// starts the packaged binary with the packaged configuration; the man page
// and completions are the program's own). Nothing is installed on the host.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace mirebeck::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Finished {
  std::optional<int> status;
  std::string out;
  std::string err;
};

Finished RunProgram(std::vector<std::string> argv, std::chrono::seconds timeout = 60s) {
  ChildProcess proc(std::move(argv));
  Finished r;
  r.status = proc.Wait(timeout);
  r.out = proc.Stdout();
  r.err = proc.Stderr();
  return r;
}

// The value of the first "Key=" line of a unit file, or "".
std::string UnitValue(const std::string& unit, const std::string& key) {
  const std::string at = "\n" + key + "=";
  const std::size_t p = unit.find(at);
  if (p == std::string::npos) return "";
  const std::size_t start = p + at.size();
  return unit.substr(start, unit.find('\n', start) - start);
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cpack_ = FindProgram("cpack");
    dpkgDeb_ = FindProgram("dpkg-deb");
    if (cpack_.empty() || dpkgDeb_.empty()) GTEST_SKIP() << "cpack or dpkg-deb is not installed";
    const Finished made =
        RunProgram({cpack_, "-G", "DEB", "--config", BuildDir() + "/CPackConfig.cmake", "-B", out_.Path()}, 240s);
    ASSERT_EQ(made.status, std::optional<int>(0)) << made.out << made.err;
    for (const auto& e : fs::directory_iterator(out_.Path())) {
      if (e.path().extension() == ".deb") debs_.push_back(e.path().string());
    }
    ASSERT_EQ(debs_.size(), 1u) << made.out;
    const Finished extracted = RunProgram({dpkgDeb_, "-x", debs_[0], root_.Path()});
    ASSERT_EQ(extracted.status, std::optional<int>(0)) << extracted.err;
  }

  std::string Field(const std::string& name) {
    const Finished r = RunProgram({dpkgDeb_, "-f", debs_[0], name});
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
  const Finished conffiles = RunProgram({dpkgDeb_, "-I", debs_[0], "conffiles"});
  EXPECT_EQ(conffiles.out, "/etc/korri-exporter/mirebeck.yaml\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const Finished r = RunProgram({dpkgDeb_, "-I", debs_[0], script});
    EXPECT_TRUE(r.out.starts_with("#!/bin/sh\n")) << script;
  }

  // Every file and folder belongs to root and nobody else may write it.
  const Finished contents = RunProgram({dpkgDeb_, "--contents", debs_[0]});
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

  const Finished version = RunProgram({root + binary, "--version"});
  EXPECT_EQ(version.status, std::optional<int>(0)) << version.err;
  EXPECT_TRUE(version.out.starts_with("mirebeck version " + BuiltVersion() + "\n  revision: ")) << version.out;

  // Man page and completions beside the binary's prefix, written by the program.
  const std::string prefix = root + binary.substr(0, binary.rfind("/bin/"));
  const Finished man = RunProgram({"/bin/sh", "-c", "exec gzip -dc \"$0\"", prefix + "/share/man/man1/mirebeck.1.gz"});
  EXPECT_TRUE(man.out.starts_with(".TH mirebeck 1 ")) << man.out.substr(0, 200) << man.err;
  EXPECT_NE(man.out.find("\\-\\-collector.textfile.directory=DIR"), std::string::npos);
  const std::string bash = ReadWholeFile(prefix + "/share/bash-completion/completions/mirebeck");
  EXPECT_NE(bash.find("complete -F _mirebeck_bash_autocomplete -o default mirebeck\n"), std::string::npos) << bash;
  const std::string zsh = ReadWholeFile(prefix + "/share/zsh/vendor-completions/_mirebeck");
  EXPECT_TRUE(zsh.starts_with("#compdef mirebeck\n")) << zsh;

  // The unit as systemd reads it; the binary it names is taken from the
  // package, since nothing is installed.
  const std::string analyze = FindProgram("systemd-analyze");
  if (!analyze.empty()) {
    TempDir units;
    std::string copy = unit;
    copy.replace(copy.find("ExecStart=" + binary) + 10, binary.size(), root + binary);
    const Finished verify = RunProgram({analyze, "verify", "--man=no", units.WriteFile("mirebeck.service", copy)});
    EXPECT_EQ(verify.status, std::optional<int>(0)) << verify.out << verify.err;
    EXPECT_EQ(verify.err, "");
  }
}

}  // namespace
}  // namespace mirebeck::testing
