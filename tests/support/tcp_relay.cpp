/*
 * Relays TCP connections on one background thread, which polls a stop pipe, the listening socket
 * and both sockets of each open pair, and copies what arrives to the other side. The constructor
 * starts that thread only after everything it uses is set up; on an earlier failure there is no
 * thread and the port stays 0. The two records are shared with callers and guarded by mu_, so they
 * can be read while traffic flows. The destructor wakes the thread through the pipe and joins it.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace mirebeck::testing {

namespace {

utils::UniqueFd ConnectLoopback(unsigned short port) {
  utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd.Reset();
  return fd;
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // could end the test process. A short send is normal, hence the loop.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One relayed connection: the client's socket and ours to the target.
struct Pair {
  utils::UniqueFd client;
  utils::UniqueFd server;
};

}  // namespace

TcpRelay::TcpRelay(unsigned short target, std::size_t maxBytes) : target_(target), maxBytes_(maxBytes) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
  stopRead_.Reset(pipeFds[0]);
  stopWrite_.Reset(pipeFds[1]);
  listen_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_.Valid()) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // sin_port is still zero, so the kernel picks a free port at bind, and getsockname writes the
  // chosen one back into sa.
  if (::bind(listen_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_.Get(), 16) != 0 ||
      ::getsockname(listen_.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    listen_.Reset();
    return;
  }
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { loop(); });
}

TcpRelay::~TcpRelay() {
  // Not joinable when the constructor returned early; joining then would throw.
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!::write(stopWrite_.Get(), &stop, 1);
    thread_.join();
  }
}

std::string TcpRelay::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::string TcpRelay::Answered() const {
  std::lock_guard lock(mu_);
  return answered_;
}

void TcpRelay::loop() {
  std::vector<Pair> pairs;
  char buf[16384];
  for (;;) {
    // The order matters for the indexing below: 0 is the stop pipe, 1 the listener, and pair i has
    // its client at 2 + 2i and its server at 3 + 2i, so pair 1 sits at 4 and 5.
    std::vector<pollfd> fds{{stopRead_.Get(), POLLIN, 0}, {listen_.Get(), POLLIN, 0}};
    for (const Pair& p : pairs) {
      fds.push_back({p.client.Get(), POLLIN, 0});
      fds.push_back({p.server.Get(), POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    // Counted before the accept, because fds has no entries for a pair added afterwards and
    // indexing it would run past the end.
    const std::size_t polled = pairs.size();
    if (fds[1].revents & POLLIN) {
      utils::UniqueFd client(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.Valid()) {
        utils::UniqueFd server = ConnectLoopback(target_);
        // When the target cannot be reached, client goes out of scope here and its connection is
        // closed.
        if (server.Valid()) pairs.push_back({std::move(client), std::move(server)});
      }
    }
    // Forward what arrived; a pair ends when either side closes or fails.
    // A pair accepted just now is polled from the next round on.
    std::vector<bool> done(pairs.size(), false);
    for (std::size_t i = 0; i < polled; ++i) {
      for (int side = 0; side < 2 && !done[i]; ++side) {
        const pollfd& pfd = fds[2 + 2 * i + static_cast<std::size_t>(side)];
        // Any event counts, not only POLLIN: a hang-up or error is passed to recv, whose result
        // then ends the pair.
        if (pfd.revents == 0) continue;
        const int from = side == 0 ? pairs[i].client.Get() : pairs[i].server.Get();
        const int to = side == 0 ? pairs[i].server.Get() : pairs[i].client.Get();
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !SendAll(to, buf, static_cast<std::size_t>(n))) {
          done[i] = true;
          continue;
        }
        std::lock_guard lock(mu_);
        std::string& record = side == 0 ? sent_ : answered_;
        // Appends only what still fits: with maxBytes_ 10, 8 bytes recorded and 5 received, 2 are
        // added. The inner min keeps the unsigned subtraction from wrapping.
        record.append(buf, std::min(static_cast<std::size_t>(n), maxBytes_ - std::min(maxBytes_, record.size())));
      }
    }
    std::vector<Pair> open;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (!done[i]) open.push_back(std::move(pairs[i]));
    }
    // The finished pairs were left behind in the old vector, so this assignment destroys them and
    // closes both their sockets.
    pairs = std::move(open);
  }
}

}  // namespace mirebeck::testing
