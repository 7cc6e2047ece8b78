/*
 * Makes a bin folder inside the object's temporary folder, puts it on PATH and fills it with
 * scripts and links. The constructor saves the old PATH and the destructor puts it back, so
 * objects that overlap must end in reverse order of creation. PATH belongs to the whole process,
 * so no other thread should read or change the environment during either step.
 */
#include "support/fake_commands.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace mirebeck::testing {

FakeCommands::FakeCommands(bool keepSystemPath) : bin_(dir_.Join("bin")) {
  if (::mkdir(bin_.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + bin_);
  if (const char* p = ::getenv("PATH")) {
    hadPath_ = true;
    oldPath_ = p;
  }
  // With PATH unset the fake folder stands alone: a trailing colon would add an empty entry, which
  // means the current folder.
  const std::string path = keepSystemPath && hadPath_ ? bin_ + ":" + oldPath_ : bin_;
  ::setenv("PATH", path.c_str(), 1);
}

FakeCommands::~FakeCommands() {
  if (hadPath_) {
    ::setenv("PATH", oldPath_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

void FakeCommands::Add(std::string_view name, std::string_view body) const {
  const std::string path = bin_ + "/" + std::string(name);
  const std::string text = "#!/bin/sh\n" + std::string(body) + "\n";
  // Written through a close-on-exec descriptor and renamed into place, so a
  // child started meanwhile never holds the script open for writing (which
  // would make running it fail with "text file busy").
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) throw std::runtime_error("open " + tmp);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // The umask can cut the mode given to open, so chmod sets 0755 whatever it is.
  if (!ok || ::chmod(tmp.c_str(), 0755) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    throw std::runtime_error("write " + path);
  }
}

// symlink fails on a name that exists, so an earlier script or link is removed first.
void FakeCommands::Link(std::string_view name, const std::string& target) const {
  const std::string path = bin_ + "/" + std::string(name);
  ::unlink(path.c_str());
  if (::symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("symlink " + path);
}

void FakeCommands::Remove(std::string_view name) const {
  ::unlink((bin_ + "/" + std::string(name)).c_str());
}

}  // namespace mirebeck::testing
