// TcpRelay: a loopback port that forwards every connection to another
// loopback port and keeps what went each way, so a test can see what two
// real programs said to each other (request headers, answer headers).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "utils/unique_fd.h"

namespace mirebeck::testing {

class TcpRelay {
 public:
  // Listens on 127.0.0.1 (a free port) and forwards to 127.0.0.1:target.
  // Each direction keeps at most maxBytes; the rest is forwarded unrecorded.
  explicit TcpRelay(unsigned short target, std::size_t maxBytes = 4 << 20);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // 0 when the relay could not listen.
  unsigned short Port() const { return port_; }
  // Everything the clients sent, and everything the target answered, over
  // all connections in arrival order.
  std::string Sent() const;
  std::string Answered() const;

 private:
  void loop();

  unsigned short target_;
  std::size_t maxBytes_;
  unsigned short port_ = 0;
  utils::UniqueFd listen_;
  utils::UniqueFd stopRead_;
  utils::UniqueFd stopWrite_;
  mutable std::mutex mu_;
  std::string sent_;
  std::string answered_;
  std::thread thread_;
};

}  // namespace mirebeck::testing
