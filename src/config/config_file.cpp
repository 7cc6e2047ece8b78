#include "config/config_file.h"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "utils/host_file.h"

namespace mirebeck::config {

Result<std::string> ReadConfigText(const utils::UniqueFd& fd, const std::string& path) {
  // One byte beyond the limit tells a file that is too large from one that
  // fits exactly.
  auto text = utils::ReadHostFile(fd, path, kMaxConfigBytes + 1);
  if (text.ok() && text->size() > kMaxConfigBytes) {
    return Error::New(fmt::format("read {}: file larger than {} bytes", path, kMaxConfigBytes));
  }
  return text;
}

Result<std::string> ReadConfigFile(const std::string& path) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Error::FromErrno(errno, "open " + path);
  return ReadConfigText(fd, path);
}

}  // namespace mirebeck::config
