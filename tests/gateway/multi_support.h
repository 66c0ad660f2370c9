#pragma once
// Test support for several gateways: a real redis-server on a free loopback
// port (ended by its pid), and a TCP relay standing in for the load
// balancer in front of the gateways' robot listeners.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/private_journal.h"
#include "support/process.h"

namespace rpa::gateway::testing {

// A loopback port nobody listens on just now.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// How a test's redis-server is protected: a password for the default
// user, an ACL user, TLS with this certificate (for 127.0.0.1).
struct RedisProtection {
  std::string requirepass;
  std::string user, user_password;
  std::string tls_cert, tls_key, tls_ca;  // PEM; TLS only on the port when set
};

// redis-server with nothing on disk, on 127.0.0.1.
class RedisServer {
 public:
  explicit RedisServer(RedisProtection protection = {}) : port_(FreePort()), protection_(std::move(protection)) {
    if (!protection_.tls_cert.empty()) {
      dir_.Write("tls.pem", protection_.tls_cert);
      dir_.Write("tls.key", protection_.tls_key);
      dir_.Write("tls-ca.pem", protection_.tls_ca);
    }
    Start();
  }
  ~RedisServer() { Kill(); }

  bool ok() const { return proc_ != nullptr; }
  std::string Url() const {
    return (protection_.tls_cert.empty() ? "redis://127.0.0.1:" : "rediss://127.0.0.1:") + std::to_string(port_);
  }
  int port() const { return port_; }
  // SIGSTOP / SIGCONT: a server that holds its connections and answers nothing.
  void Pause() { proc_->Signal(SIGSTOP); }
  void Resume() { proc_->Signal(SIGCONT); }

  // SIGKILL: gone at once, as a crash would.
  void Kill() {
    if (!proc_) return;
    proc_->Signal(SIGKILL);
    proc_->Wait(std::chrono::seconds(10));
    proc_.reset();
  }
  // Starts again on the same port, empty.
  bool Start() {
    std::vector<std::string> argv = {
        "/usr/bin/redis-server", "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", dir_.path(),
        "--daemonize",           "no"};
    if (protection_.tls_cert.empty()) {
      argv.insert(argv.end(), {"--port", std::to_string(port_)});
    } else {
      argv.insert(argv.end(), {"--port", "0", "--tls-port", std::to_string(port_), "--tls-cert-file",
                               dir_.path() + "/tls.pem", "--tls-key-file", dir_.path() + "/tls.key",
                               "--tls-ca-cert-file", dir_.path() + "/tls-ca.pem", "--tls-auth-clients", "optional"});
    }
    if (!protection_.requirepass.empty()) argv.insert(argv.end(), {"--requirepass", protection_.requirepass});
    if (!protection_.user.empty()) {
      argv.insert(argv.end(), {"--user", protection_.user, "on", ">" + protection_.user_password, "~*", "&*", "+@all"});
    }
    auto p = rpa::testing::Process::Start(argv);
    if (!p->WaitForOutput(
            [](const std::string& out, const std::string&) {
              return out.find("Ready to accept connections") != std::string::npos;
            },
            std::chrono::seconds(20))) {
      return false;
    }
    proc_ = std::move(p);
    return true;
  }

 private:
  rpa::testing::TempDir dir_;
  int port_;
  RedisProtection protection_;
  std::unique_ptr<rpa::testing::Process> proc_;
};

// Accepts on 127.0.0.1 and passes each connection's bytes to the backend
// port set now, both ways, until either side closes.
class TcpRelay {
 public:
  explicit TcpRelay(int backend) : backend_(backend) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TcpRelay() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  int port() const { return port_; }
  void SetBackend(int port) { backend_ = port; }

 private:
  void Accept() {
    for (;;) {
      int in = ::accept(listen_, nullptr, nullptr);
      if (in < 0 || stop_) {
        if (in >= 0) ::close(in);
        return;
      }
      int out = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(backend_.load()));
      if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(in);
      fds_.push_back(out);
      pumps_.emplace_back([in, out] { Pump(in, out); });
    }
  }
  static void Pump(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      if (::poll(p, 2, -1) < 0) break;
      bool end = false;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) end = true;
      }
      if (end) break;
    }
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }

  std::atomic<int> backend_;
  std::atomic<bool> stop_{false};
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;  // closed by the destructor, after the pumps end
  std::vector<std::thread> pumps_;
};

}  // namespace rpa::gateway::testing
