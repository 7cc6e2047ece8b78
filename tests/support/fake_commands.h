// FakeCommands: a folder of small shell scripts put first on PATH for the
// life of the object, so code that runs commands by name runs these.
#pragma once

#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace mirebeck::testing {

class FakeCommands {
 public:
  // keepSystemPath: PATH is the fake folder followed by the old PATH;
  // otherwise the fake folder alone, so no command of the host is found.
  explicit FakeCommands(bool keepSystemPath = false);
  ~FakeCommands();  // restores PATH
  FakeCommands(const FakeCommands&) = delete;
  FakeCommands& operator=(const FakeCommands&) = delete;

  // Writes an executable "#!/bin/sh" script with the given body.
  void Add(std::string_view name, std::string_view body) const;
  // Makes name run an existing program (a symbolic link to target).
  void Link(std::string_view name, const std::string& target) const;
  void Remove(std::string_view name) const;

  const std::string& Dir() const { return bin_; }
  // A scratch folder for files that scripts write (pids, counters).
  std::string Scratch(std::string_view name) const { return dir_.Join(name); }

 private:
  TempDir dir_;
  std::string bin_;
  std::string oldPath_;
  bool hadPath_ = false;
};

}  // namespace mirebeck::testing
