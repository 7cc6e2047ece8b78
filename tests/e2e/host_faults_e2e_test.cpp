// The real binary under host faults: descriptors running out, a full log
// folder, statistics and os-release files that vanish between listing and
// reading, and a stop while many slow scrapes are in flight.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/unique_fd.h"

namespace mirebeck::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// How many times text occurs in s.
int Count(const std::string& s, std::string_view text) {
  int n = 0;
  for (auto p = s.find(text); p != std::string::npos; p = s.find(text, p + text.size())) ++n;
  return n;
}

int OpenDescriptors(pid_t pid) {
  int n = 0;
  DIR* d = ::opendir(fmt::format("/proc/{}/fd", pid).c_str());
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Polls until pred holds or the timeout passes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The exporter on a free loopback port with its log file in the temp
// folder (or logDir) and the given extra arguments.
struct Exporter {
  TempDir dir;
  unsigned short port = FreePort();
  std::string logPath;
  std::unique_ptr<ChildProcess> proc;

  void Start(std::vector<std::string> extraArgs = {}, const std::string& logDir = "",
             std::vector<std::string> wrapper = {}) {
    logPath = (logDir.empty() ? dir.Join("log") : logDir) + "/mirebeck.log";
    const std::string cfg = dir.WriteFile(
        "mirebeck.yaml", fmt::format("address: 127.0.0.1\nport: {}\nlog:\n  log_path: {}\n", port, logPath));
    std::vector<std::string> argv = std::move(wrapper);
    argv.push_back(ExporterBinary());
    argv.push_back("-c");
    argv.push_back(cfg);
    for (auto& a : extraArgs) argv.push_back(std::move(a));
    proc = std::make_unique<ChildProcess>(std::move(argv));
  }
  std::string Log() const { return ReadWholeFile(logPath); }
  std::string Diagnostics() const { return "stderr:\n" + proc->Stderr() + "\nlog:\n" + Log(); }
};

// The command that starts the exporter with UndefinedBehaviorSanitizer's
// dynamic-type check reporting without stopping the process. That check
// probes memory through a pipe; with every descriptor taken it cannot, and
// reports sound objects as having an invalid vptr. Tests that exhaust
// descriptors on purpose use this and accept those reports only.
std::vector<std::string> VptrCheckNotFatal() {
  const char* opts = std::getenv("UBSAN_OPTIONS");
  return {FindProgram("env"),
          fmt::format("UBSAN_OPTIONS={}{}halt_on_error=0", opts ? opts : "", opts && *opts ? ":" : "")};
}

// True when every sanitizer report on stderr is the dynamic-type check
// failing to read memory.
bool OnlyUnreadableVptrReports(const std::string& stderrText) {
  return Count(stderrText, "runtime error:") == Count(stderrText, "note: object has invalid vptr") &&
         Count(stderrText, "ERROR: AddressSanitizer") == 0;
}

// Lowers the exporter's open-files limit to a few above what it holds, opens
// connections until it runs out, waits for the accept error to be logged
// (or reported lost), then gives the limit back and closes the connections.
// True when the listener serves again afterwards.
bool AcceptBurst(const Exporter& e, const std::function<bool()>& reported) {
  const pid_t pid = e.proc->Pid();
  rlimit before{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &before) != 0) return false;
  const rlim_t low = static_cast<rlim_t>(OpenDescriptors(pid) + 3);
  const rlimit lowered{low, low};
  if (::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr) != 0) return false;
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < 12; ++i) conns.push_back(std::make_unique<HttpConnection>(e.port));
  const bool seen = Eventually(reported);
  (void)::prlimit(pid, RLIMIT_NOFILE, &before, nullptr);
  conns.clear();
  return seen && WaitForHealthy(e.port, 20s);
}

TEST(HostFaultsE2ETest, OutOfDescriptorsIsSurvivedAndLoggedOncePerBurst) {
  Exporter e;
  e.Start({}, "", VptrCheckNotFatal());
  ASSERT_TRUE(WaitForHealthy(e.port)) << e.Diagnostics();
  const int start = OpenDescriptors(e.proc->Pid());

  for (int burst = 1; burst <= 2; ++burst) {
    // A burst ends after two quiet seconds.
    if (burst > 1) std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(AcceptBurst(e, [&] {
      return Count(e.Log(), "http: Accept error: accept: too many open files") >= burst;
    })) << e.Diagnostics();
    // One record per burst, however many accepts failed in it.
    EXPECT_EQ(Count(e.Log(), "http: Accept error"), burst) << e.Log();
  }
  for (int i = 0; i < 5; ++i) {
    auto r = SendHttpRequest(e.port, "GET", "/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // Every connection of the bursts is closed again.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(e.proc->Pid()) <= start; }))
      << OpenDescriptors(e.proc->Pid()) << " open, " << start << " at the start";
  e.proc->Signal(SIGTERM);
  EXPECT_EQ(e.proc->Wait(30s), 0);
  EXPECT_TRUE(OnlyUnreadableVptrReports(e.proc->Stderr())) << e.proc->Stderr();
}

// A small tmpfs mounted for the test; Mounted() is false where mounting is
// not permitted.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& where) : path_(where) {
    std::filesystem::create_directories(where);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }

  // Appends to path until the file system is full.
  static void FillUp(const std::string& path, std::size_t chunk) {
    utils::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    const std::string bytes(chunk, '\n');
    while (fd.Valid() && ::write(fd.Get(), bytes.data(), bytes.size()) > 0) {
    }
  }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

TEST(HostFaultsE2ETest, FullLogFolderLosesRecordsButNotScrapes) {
  Exporter e;
  SmallTmpfs logs(e.dir.Join("logs"));
  if (!logs.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << logs.Why();
  e.Start({}, e.dir.Join("logs"), VptrCheckNotFatal());
  ASSERT_TRUE(WaitForHealthy(e.port)) << e.Diagnostics();
  ASSERT_THAT(e.Log(), HasSubstr("Server is running on"));

  // Fill the folder: first a filler file, then the log file's own last block.
  SmallTmpfs::FillUp(e.dir.Join("logs/filler"), 4096);
  SmallTmpfs::FillUp(e.logPath, 1);
  SmallTmpfs::FillUp(e.logPath, 1);
  for (int i = 0; i < 20; ++i) {
    auto r = SendHttpRequest(e.port, "GET", i % 2 ? "/metrics" : "/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // A record written now is lost, and standard error says so.
  const std::string lost = "Failed to write to log, write " + e.logPath + ": no space left on device";
  ASSERT_TRUE(AcceptBurst(e, [&] { return e.proc->Stderr().find(lost) != std::string::npos; })) << e.Diagnostics();
  EXPECT_EQ(Count(e.Log(), "http: Accept error"), 0);

  // Space is back: the next record reaches the file.
  std::filesystem::remove(e.dir.Join("logs/filler"));
  std::this_thread::sleep_for(2500ms);  // so the next accept failure starts a burst of its own
  ASSERT_TRUE(AcceptBurst(e, [&] { return Count(e.Log(), "http: Accept error") == 1; })) << e.Diagnostics();
  e.proc->Signal(SIGTERM);
  EXPECT_EQ(e.proc->Wait(30s), 0);
  EXPECT_TRUE(OnlyUnreadableVptrReports(e.proc->Stderr())) << e.proc->Stderr();
  EXPECT_THAT(e.Log(), HasSubstr("Server gracefully stopped"));
}

// A client socket with a tiny receive buffer that sends one request and
// reads nothing, so the exporter's write of a large answer stalls.
utils::UniqueFd StalledScrape(unsigned short port) {
  utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
  const std::string req = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::write(fd.Get(), req.data(), req.size()) != static_cast<ssize_t>(req.size())) return {};
  return fd;
}

TEST(HostFaultsE2ETest, SigtermWithFiftySlowScrapesInFlightEndsWithinTheDeadline) {
  Exporter e;
  // About 2 MB of exposition: far more than the socket buffers hold.
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += fmt::format("slow_scrape_metric{{n=\"{}\"}} {}\n", i, i);
  e.dir.WriteFile("text/big.prom", lines);
  e.Start({"--collector.textfile.directory=" + e.dir.Join("text")});
  ASSERT_TRUE(WaitForHealthy(e.port)) << e.Diagnostics();
  auto first = SendHttpRequest(e.port, "GET", "/metrics", {}, 60s);
  ASSERT_TRUE(first);
  ASSERT_GT(first->body.size(), 1500000u);

  std::vector<utils::UniqueFd> scrapes;
  for (int i = 0; i < 50; ++i) {
    scrapes.push_back(StalledScrape(e.port));
    ASSERT_TRUE(scrapes.back().Valid());
  }
  // In flight: each has the start of its answer and is stuck writing the rest.
  for (auto& fd : scrapes) {
    pollfd p{fd.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 120000), 1);
  }
  const auto signalled = std::chrono::steady_clock::now();
  e.proc->Signal(SIGTERM);
  const auto status = e.proc->Wait(30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  ASSERT_EQ(status, 0) << e.Diagnostics();
  // The stop gives running answers one second; whether these were still
  // being written then or already sat in the kernel's socket buffers, the
  // process must not wait for clients that never read. The bound leaves room
  // for a loaded machine; it guards the deadline, not speed.
  EXPECT_LE(took.count(), 3000) << "took " << took.count() << " ms to end";
  EXPECT_THAT(e.Log(), HasSubstr("Exit exporter server completed"));
}

// A private mount namespace with fixture folders over /proc and /etc. The
// fake /proc keeps the real one reachable through its "self" link and the
// exporter's own process folder, which the sanitizer runtimes need.
class FakeHost {
 public:
  FakeHost() {
    root_.WriteFile("proc/net/stat/arp_cache",
                    ReadWholeFile(std::string(MIREBECK_FIXTURES) + "/lnstat/kernel/net/stat/arp_cache"));
    root_.WriteFile("proc/sys/fs/file-nr", "2048\t0\t100000\n");
    std::filesystem::create_directories(root_.Join("realproc"));
    // Listed, but gone by the time it is read.
    std::filesystem::create_symlink(root_.Join("proc/net/stat/.removed"), root_.Join("proc/net/stat/rt_cache"));
    std::filesystem::create_symlink(root_.Join("realproc/self"), root_.Join("proc/self"));
    std::filesystem::create_symlink(root_.Join("realproc/thread-self"), root_.Join("proc/thread-self"));
    // /etc: what the loader needs, and an os-release that has gone away.
    std::filesystem::create_directories(root_.Join("etc"));
    for (const char* keep : {"ld.so.cache", "ld.so.conf", "localtime", "passwd", "group", "nsswitch.conf"}) {
      std::error_code ec;
      std::filesystem::copy(std::string("/etc/") + keep, root_.Join(std::string("etc/") + keep),
                            std::filesystem::copy_options::copy_symlinks, ec);
    }
    std::filesystem::create_symlink(root_.Join("etc/.removed"), root_.Join("etc/os-release"));
    root_.WriteFile("usr-lib-os-release",
                    ReadWholeFile(std::string(MIREBECK_FIXTURES) + "/os_release/fedora-os-release"));
  }

  // The command that runs argv inside the namespace.
  std::vector<std::string> Wrapper() const {
    const std::string r = root_.Path();
    return {FindProgram("unshare"), "-m", "/bin/sh", "-c",
            "set -e; mount --make-rprivate /; mount -t proc proc " + r + "/realproc; ln -s " + r + "/realproc/$$ " + r +
                "/proc/$$; mount --bind " + r + "/proc /proc; mount --bind " + r +
                "/usr-lib-os-release /usr/lib/os-release; mount --bind " + r + "/etc /etc; exec \"$0\" \"$@\""};
  }

  static bool Possible() {
    const std::string unshare = FindProgram("unshare");
    if (unshare.empty()) return false;
    ChildProcess probe({unshare, "-m", "/bin/sh", "-c", "mount --make-rprivate / && mount -t tmpfs none /mnt"});
    return probe.Wait(20s) == 0;
  }

 private:
  TempDir root_;
};

TEST(HostFaultsE2ETest, StatisticsAndOsReleaseFilesGoneBetweenListingAndReading) {
  if (!FakeHost::Possible()) GTEST_SKIP() << "no private mount namespace here (unshare -m and mount need root)";
  FakeHost host;
  Exporter e;
  e.Start({}, "", host.Wrapper());
  ASSERT_TRUE(WaitForHealthy(e.port)) << e.Diagnostics();
  for (int i = 0; i < 3; ++i) {
    auto r = SendHttpRequest(e.port, "GET", "/metrics");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    // The file that is still there is served; the other one is only missing.
    EXPECT_THAT(r->body, HasSubstr("node_lnstat_entries_total{"));
    EXPECT_THAT(r->body, HasSubstr("subsystem=\"arp_cache\""));
    EXPECT_THAT(r->body, ::testing::Not(HasSubstr("subsystem=\"rt_cache\"")));
    EXPECT_THAT(r->body, HasSubstr("node_filefd_allocated 2048\n"));
    // The next candidate stands in for the vanished os-release.
    EXPECT_THAT(r->body, HasSubstr("node_os_release_info{"));
    EXPECT_THAT(r->body, HasSubstr("Fedora"));
  }
  e.proc->Signal(SIGTERM);
  EXPECT_EQ(e.proc->Wait(30s), 0) << e.Diagnostics();
}

}  // namespace
}  // namespace mirebeck::testing
