// link_bench: `robot-pty nc` side by side with `ssh -W`, both to a TCP
// server of this program on 127.0.0.1 (the robot is this machine, so the
// robot's "127.0.0.1" is the same server):
//
//   nc_down   MB/s of N bytes from the server to the client's output
//   nc_up     MB/s of N bytes from the client's input to the server
//   nc_rtt    a 1-byte ping-pong through the link, p50 and p99 (ms)
//   nc_setup  from starting the command to the first byte (ms)
//
// Every figure is printed as "figure NAME SIDE VALUE UNIT" (SIDE ours or
// ssh), as pty_bench prints them; scripts/bench runs it.
//
//   link_bench --cli PATH --gateway ADDR --robot NAME --ssh 'ssh ... user@127.0.0.1'
//              [--bytes N] [--pings N]
//
// One thread: the server side is served from the same poll loop as the
// client's pipes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string cli, gateway, robot, ssh;
  size_t bytes = 100000000;
  int pings = 1000;
};

void figure(const std::string& name, const char* side, double value, const char* unit) {
  std::printf("figure %s %s %.6g %s\n", name.c_str(), side, value, unit);
  std::fflush(stdout);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A client command with its standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;   // we write: its standard input
  int out = -1;  // we read: its standard output
};

Child spawn(const std::string& cmd) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}

void finish(Child& c) {
  if (c.in >= 0) ::close(c.in);
  if (c.out >= 0) ::close(c.out);
  int st = 0;
  // Both clients end when the server closes; a stuck one is ended.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(c.pid, &st, WNOHANG) == c.pid) return;
    ::usleep(50000);
  }
  ::kill(c.pid, SIGTERM);
  ::waitpid(c.pid, &st, 0);
}

int acceptOne(int lfd) {
  pollfd p{lfd, POLLIN, 0};
  if (::poll(&p, 1, 120000) <= 0) {
    std::fprintf(stderr, "link_bench: the client did not connect\n");
    std::exit(1);
  }
  int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool readFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::write(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Server -> client: the server writes `bytes`, then closes; MB/s from the
// client's first byte to its last. Returns false when bytes were lost.
bool down(const std::string& cmd, const std::string& side, size_t bytes) {
  int port = 0;
  int lfd = listenLoopback(&port);
  const auto t0 = Clock::now();
  Child c = spawn(cmd + " " + std::to_string(port));
  int s = acceptOne(lfd);
  std::string chunk(1 << 16, 'x');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
  size_t sent = 0, got = 0;
  Clock::time_point first{}, last{};
  std::vector<char> buf(1 << 16);
  ::fcntl(s, F_SETFL, O_NONBLOCK);
  while (got < bytes) {
    pollfd p[2] = {{c.out, POLLIN, 0}, {sent < bytes ? s : -1, POLLOUT, 0}};
    if (::poll(p, 2, 60000) <= 0) break;
    if (p[1].revents & POLLOUT) {
      ssize_t n = ::write(s, chunk.data(), std::min(chunk.size(), bytes - sent));
      if (n > 0) sent += static_cast<size_t>(n);
      if (sent == bytes) ::shutdown(s, SHUT_WR);
    }
    if (p[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::read(c.out, buf.data(), buf.size());
      if (n <= 0) break;
      if (got == 0) first = Clock::now();
      got += static_cast<size_t>(n);
      last = Clock::now();
    }
  }
  ::close(s);
  ::close(lfd);
  finish(c);
  if (got != bytes) {
    std::fprintf(stderr, "link_bench: %s down: %zu of %zu bytes\n", side.c_str(), got, bytes);
    return false;
  }
  figure("nc_down", side.c_str(),
         static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(last - first).count(), "MB/s");
  figure("nc_setup", side.c_str(), ms(first - t0), "ms");
  return true;
}

// Client -> server: `bytes` into the client's input; the server answers
// one byte once it has them all. MB/s from the first byte written to the
// answer.
bool up(const std::string& cmd, const std::string& side, size_t bytes) {
  int port = 0;
  int lfd = listenLoopback(&port);
  Child c = spawn(cmd + " " + std::to_string(port));
  int s = acceptOne(lfd);
  std::string chunk(1 << 16, 'y');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 17 + 3);
  size_t sent = 0, got = 0;
  std::vector<char> buf(1 << 16);
  ::fcntl(c.in, F_SETFL, O_NONBLOCK);
  const auto t0 = Clock::now();
  bool answered = false;
  while (!answered) {
    pollfd p[3] = {{sent < bytes ? c.in : -1, POLLOUT, 0}, {s, POLLIN, 0}, {c.out, POLLIN, 0}};
    if (::poll(p, 3, 60000) <= 0) break;
    if (p[0].revents & POLLOUT) {
      ssize_t n = ::write(c.in, chunk.data(), std::min(chunk.size(), bytes - sent));
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (p[1].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::read(s, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == bytes) {
        writeFull(s, "k", 1);
      }
    }
    if (p[2].revents & (POLLIN | POLLHUP)) {
      char k;
      ssize_t n = ::read(c.out, &k, 1);
      if (n <= 0) break;
      answered = k == 'k';
    }
  }
  const auto t1 = Clock::now();
  ::close(s);
  ::close(lfd);
  finish(c);
  if (!answered || got != bytes) {
    std::fprintf(stderr, "link_bench: %s up: %zu of %zu bytes\n", side.c_str(), got, bytes);
    return false;
  }
  figure("nc_up", side.c_str(), static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(t1 - t0).count(),
         "MB/s");
  return true;
}

// One byte there and back, `pings` times after a few to warm up.
bool rtt(const std::string& cmd, const std::string& side, int pings) {
  int port = 0;
  int lfd = listenLoopback(&port);
  Child c = spawn(cmd + " " + std::to_string(port));
  int s = acceptOne(lfd);
  std::vector<double> times;
  bool ok = true;
  for (int i = 0; i < pings + 10 && ok; ++i) {
    const auto t0 = Clock::now();
    char b = static_cast<char>(i), e = 0, back = 0;
    ok = writeFull(c.in, &b, 1) && readFull(s, &e, 1) && writeFull(s, &e, 1) && readFull(c.out, &back, 1) && back == b;
    if (i >= 10) times.push_back(ms(Clock::now() - t0));
  }
  ::close(s);
  ::close(lfd);
  finish(c);
  if (!ok || times.empty()) {
    std::fprintf(stderr, "link_bench: %s ping-pong failed\n", side.c_str());
    return false;
  }
  std::sort(times.begin(), times.end());
  figure("nc_rtt_p50", side.c_str(), times[times.size() / 2], "ms");
  figure("nc_rtt_p99", side.c_str(), times[std::min(times.size() - 1, times.size() * 99 / 100)], "ms");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--cli")
      o.cli = v;
    else if (a == "--gateway")
      o.gateway = v;
    else if (a == "--robot")
      o.robot = v;
    else if (a == "--ssh")
      o.ssh = v;
    else if (a == "--bytes")
      o.bytes = std::stoull(v);
    else if (a == "--pings")
      o.pings = std::stoi(v);
    else {
      std::fprintf(stderr,
                   "usage: link_bench --cli PATH --gateway ADDR --robot NAME --ssh CMD [--bytes N] [--pings N]\n");
      return 2;
    }
  }
  if (o.cli.empty() || o.gateway.empty() || o.robot.empty()) {
    std::fprintf(stderr, "link_bench: --cli, --gateway and --robot are needed\n");
    return 2;
  }
  // Each command gets the server's port appended.
  const std::string ours = o.cli + " --gateway " + o.gateway + " nc " + o.robot + " 127.0.0.1";
  std::string ssh;
  if (!o.ssh.empty()) {
    // -W before the destination (the last word).
    size_t sp = o.ssh.find_last_of(' ');
    ssh = o.ssh.substr(0, sp) + " -W 127.0.0.1:%PORT% " + o.ssh.substr(sp + 1);
  }
  bool ok = true;
  struct Side {
    std::string cmd;
    const char* name;
  };
  std::vector<Side> sides = {{ours, "ours"}};
  if (!ssh.empty()) sides.push_back({ssh, "ssh"});
  for (const auto& s : sides) {
    // ssh's -W takes HOST:PORT in one word: its command is run through a
    // tiny wrapper that puts the port there.
    std::string cmd = s.cmd;
    if (cmd.find("%PORT%") != std::string::npos) {
      const std::string pre = cmd.substr(0, cmd.find("%PORT%")), post = cmd.substr(cmd.find("%PORT%") + 6);
      cmd = "f() { " + pre + "\"$1\"" + post + "; }; f";
    }
    ok = down(cmd, s.name, o.bytes) && ok;
    ok = up(cmd, s.name, o.bytes) && ok;
    ok = rtt(cmd, s.name, o.pings) && ok;
  }
  return ok ? 0 : 1;
}
