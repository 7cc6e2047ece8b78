// CapturedFd: sends everything written to a descriptor (standard output or
// standard error) into a file for the length of a test, then hands it back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace mirebeck::testing {

class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd), path_(dir_.Join("captured")) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    const int f = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(f, fd_);
    ::close(f);
  }
  ~CapturedFd() { restore(); }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  // Restores the descriptor and returns what was written to it.
  std::string Release() {
    restore();
    return ReadWholeFile(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace mirebeck::testing
