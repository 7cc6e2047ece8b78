/*
 * Keeps the web configuration's policy current without a thread of its own: the callers of
 * Current() do the checking. Open() loads once and returns an error if that fails. Later, the
 * caller that wins the interval's deadline compares file stamps and, on a difference, runs load()
 * again. Reading happens without mu_, and a finished policy is swapped in whole under it. Where
 * both locks are held, checkMu_ is taken first.
 */
#include "webconfig/source.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "logger/service_log.h"
#include "utils/host_file.h"
#include "utils/path.h"
#include "webconfig/tls_context.h"
#include "webconfig/web_config.h"

namespace mirebeck::webconfig {

namespace {

WebConfigSource::Stamp StampOf(const std::string& path) {
  WebConfigSource::Stamp s;
  s.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A file that cannot be seen still gets a comparable stamp: it stays equal while the same
    // errno repeats and differs once the file appears.
    s.error = errno;
    return s;
  }
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ctimeNs = std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

// A whole regular file of at most limit bytes; never blocks on a FIFO or
// device.
Result<std::string> ReadBounded(const std::string& path, std::size_t limit) {
  auto fd = utils::OpenHostFile(path);
  if (!fd.ok()) return fd.error();
  // One byte past the limit is asked for, so a file of exactly limit bytes passes and a larger one
  // is noticed without reading it all.
  auto text = utils::ReadHostFile(*fd, path, limit + 1);
  if (!text.ok()) return text.error();
  if (text->size() > limit) return Error::New(fmt::format("read {}: file larger than {} bytes", path, limit));
  return text;
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

WebConfigSource::Loaded WebConfigSource::load(const http::SecurityPolicy* previous) const {
  Loaded out;
  const std::string dir = utils::DirName(path_);
  // A failed load still returns the stamps taken so far, so check() can tell when one of those
  // files changes.
  auto fail = [&](const Error& e) {
    out.error = e.Wrap("web config file " + path_);
    return std::move(out);
  };
  // The stamp is taken before the read. A write in between leaves an older stamp behind, so the
  // next check sees a difference and reads again; the other order could miss it.
  out.files.push_back(StampOf(path_));
  auto text = ReadBounded(path_, kMaxWebConfigBytes);
  if (!text.ok()) return fail(text.error());
  auto cfg = ParseWebConfig(*text);
  if (!cfg.ok()) return fail(cfg.error());

  auto policy = std::make_shared<http::SecurityPolicy>();
  if (cfg->tls) {
    // Paths in the file are relative to the file's own folder.
    auto readFile = [&](const std::string& p) -> Result<std::string> {
      const std::string full = !p.empty() && p[0] == '/' ? p : utils::JoinPath(dir, p);
      out.files.push_back(StampOf(full));
      return ReadBounded(full, kMaxPemBytes);
    };
    auto ctx = NewTlsContext(*cfg->tls, readFile);
    if (!ctx.ok()) return fail(ctx.error());
    policy->tls = std::move(*ctx);
  }
  if (!cfg->users.empty()) {
    if (previous != nullptr && previous->auth && previous->auth->UserHashes() == cfg->users) {
      policy->auth = previous->auth;
    } else {
      policy->auth = std::make_shared<const http::BasicAuth>(std::move(cfg->users));
    }
  }
  policy->headers = std::move(cfg->headers);
  out.policy = std::move(policy);
  return out;
}

Result<std::shared_ptr<WebConfigSource>> WebConfigSource::Open(const std::string& path, Options options) {
  auto src = std::make_shared<WebConfigSource>(Key{}, path, options);
  Loaded first = src->load(nullptr);
  if (!first.policy) return first.error;
  src->tls_ = first.policy->tls != nullptr;
  {
    utils::MutexLock checking(src->checkMu_);
    src->seen_ = std::move(first.files);
  }
  {
    utils::MutexLock lock(src->mu_);
    src->policy_ = std::move(first.policy);
  }
  // The files were just read, so the first check waits a full interval.
  src->nextCheckNs_.store(NowNs() + std::chrono::nanoseconds(options.checkInterval).count());
  return src;
}

std::shared_ptr<const http::SecurityPolicy> WebConfigSource::Current() {
  const std::int64_t now = NowNs();
  std::int64_t next = nextCheckNs_.load(std::memory_order_relaxed);
  // Of the threads that find the deadline passed, only the one that moves it goes on to check; the
  // rest take the policy in force. Relaxed order is enough because the policy itself is passed
  // under mu_.
  if (now >= next &&
      nextCheckNs_.compare_exchange_strong(next, now + std::chrono::nanoseconds(options_.checkInterval).count(),
                                           std::memory_order_relaxed)) {
    check();
  }
  utils::MutexLock lock(mu_);
  return policy_;
}

void WebConfigSource::check() {
  // A check slower than the interval can still be running when the next falls due; that caller
  // skips it rather than wait.
  if (!checkMu_.TryLock()) return;  // another thread is at it
  utils::MutexLock checking(checkMu_, utils::AdoptLock{});
  bool changed = false;
  for (const Stamp& s : seen_) {
    if (StampOf(s.path) != s) {
      changed = true;
      break;
    }
  }
  if (!changed) return;
  std::shared_ptr<const http::SecurityPolicy> previous;
  {
    // Only the pointer is copied under mu_, so other callers are not held up while files are read.
    utils::MutexLock lock(mu_);
    previous = policy_;
  }
  Loaded next = load(previous.get());
  // Stored even when the load failed; otherwise the same broken file would be read and logged
  // again at every interval.
  seen_ = std::move(next.files);
  if (next.policy && (next.policy->tls != nullptr) != tls_) {
    next.error = Error::New(fmt::format("web config file {}: TLS cannot be turned {} while running; restart to do so",
                                        path_, tls_ ? "off" : "on"));
    next.policy.reset();
  }
  if (!next.policy) {
    logger::Errorf("Failed to reload web config, keeping the one in force: {}", next.error);
    return;
  }
  {
    utils::MutexLock lock(mu_);
    // previous still holds the old policy, so it is not destroyed while mu_ is held.
    policy_ = std::move(next.policy);
  }
  logger::Infof("Reloaded web config file {}", path_);
}

}  // namespace mirebeck::webconfig
