// TempDir: a fresh directory under /tmp, removed with its content at the end.
#pragma once

#include <string>
#include <string_view>

namespace mirebeck::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string Join(std::string_view name) const;
  // Writes a file (creating parent folders) and returns its path.
  std::string WriteFile(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadWholeFile(const std::string& path);

}  // namespace mirebeck::testing
