// WebConfigSource: the security policy of the web configuration file, read
// at start and read again when the file, or a file it names, changes.
//
// At most once per check interval (and only when a connection or request
// asks) the files' identities (inode, size, modification and change times)
// are compared with those seen when they were last read. A change is read
// whole; a configuration that fails to load leaves the last good one in
// force and is logged once, with its reason, until the files change again.
// A change can renew certificates and keys, change users, headers and TLS
// settings, but not turn TLS on or off, which needs a restart. Connections
// keep the TLS context they were accepted under; requests are checked
// against the newest policy.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "http/security.h"
#include "utils/mutex.h"
#include "utils/result.h"

namespace mirebeck::webconfig {

// Files larger than these are refused rather than read.
inline constexpr std::size_t kMaxWebConfigBytes = 1 << 20;
inline constexpr std::size_t kMaxPemBytes = 1 << 20;

class WebConfigSource final : public http::PolicySource {
  struct Key {
    explicit Key() = default;
  };

 public:
  struct Options {
    std::chrono::steady_clock::duration checkInterval = std::chrono::seconds(1);
  };

  // Reads the file and everything it names. Errors read
  // "web config file <path>: <key>: <reason>".
  static Result<std::shared_ptr<WebConfigSource>> Open(const std::string& path, Options options);
  static Result<std::shared_ptr<WebConfigSource>> Open(const std::string& path) { return Open(path, Options()); }

  // Made by Open only.
  WebConfigSource(Key, std::string path, Options options) : path_(std::move(path)), options_(options) {}

  std::shared_ptr<const http::SecurityPolicy> Current() override;

  // Whether the server speaks TLS; fixed for the life of the source.
  bool Tls() const { return tls_; }

  // One file as last seen: who it is and when it changed, or why it could
  // not be seen.
  struct Stamp {
    std::string path;
    int error = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };

 private:
  struct Loaded {
    std::shared_ptr<const http::SecurityPolicy> policy;  // null when the load failed
    std::vector<Stamp> files;                            // what was read, as it was before reading
    Error error = Error::New("");
  };

  // Reads everything; reuses `previous`'s authentication (and so its cache)
  // when the users have not changed.
  Loaded load(const http::SecurityPolicy* previous) const;
  void check() EXCLUDES(checkMu_, mu_);

  const std::string path_;
  const Options options_;
  bool tls_ = false;
  std::atomic<std::int64_t> nextCheckNs_{0};  // steady clock

  utils::Mutex checkMu_;                          // one check at a time
  std::vector<Stamp> seen_ GUARDED_BY(checkMu_);  // the files of the last load, good or not

  mutable utils::Mutex mu_;
  std::shared_ptr<const http::SecurityPolicy> policy_ GUARDED_BY(mu_);
};

}  // namespace mirebeck::webconfig
