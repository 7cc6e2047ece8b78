// SELinuxHost: a fake host for the SELinux tests: a fixture tree in place of
// /sys/fs/selinux, /etc/selinux/config, /boot and /proc/config.gz, and fake
// commands alone on PATH (no command of the real host is found).
#pragma once

#include <sys/stat.h>

#include <string>

#include "metrics/selinux_probes.h"
#include "support/fake_commands.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace mirebeck::metrics {

class SELinuxHost {
 public:
  SELinuxHost() {
    paths.selinuxFs = root.Join("sys/fs/selinux");
    paths.selinuxConfig = root.Join("etc/selinux/config");
    paths.bootDir = root.Join("boot");
    paths.procConfigGz = root.Join("proc/config.gz");
  }

  void MountSelinuxFs() const { root.WriteFile("sys/fs/selinux/.keep", ""); }
  void Enforce(const std::string& content) const { root.WriteFile("sys/fs/selinux/enforce", content); }
  void Config(const std::string& content) const { root.WriteFile("etc/selinux/config", content); }
  void Boot(const std::string& name, const std::string& content) const { root.WriteFile("boot/" + name, content); }
  void ProcConfigGz() const {
    root.WriteFile("proc/config.gz", testing::ReadFixture("selinux", "config-selinux-y.gz"));
    commands.Link("zcat", "/bin/zcat");
    commands.Link("gzip", "/bin/gzip");
  }
  // A command that prints text (written to a file, so any bytes go).
  void Prints(const std::string& name, const std::string& text, int exitCode = 0) const {
    const std::string file = root.WriteFile("out/" + name, text);
    commands.Add(name, "/bin/cat '" + file + "'; exit " + std::to_string(exitCode));
  }
  std::string Fixture(const std::string& name) const { return testing::ReadFixture("selinux", name); }

  SELinuxProbes Probes() const { return SELinuxProbes(paths); }

  testing::TempDir root;
  testing::FakeCommands commands;
  SELinuxPaths paths;
};

}  // namespace mirebeck::metrics
