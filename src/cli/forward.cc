#include "cli/forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

#include "cli/exec.h"
#include "cli/session_id.h"
#include "cli/status_text.h"
#include "cli/terminal.h"
#include "sync/sync.h"
#include "sys/fd.h"

namespace rpa::cli {
namespace {

using Clock = std::chrono::steady_clock;

void Say(const std::string& line) { WriteAll(STDERR_FILENO, "robot-pty: " + line + "\n"); }

// Splits at ':' outside brackets.
std::vector<std::string> SplitRule(const std::string& s) {
  std::vector<std::string> parts(1);
  int depth = 0;
  for (char c : s) {
    if (c == '[') ++depth;
    if (c == ']') --depth;
    if (c == ':' && depth == 0) {
      parts.emplace_back();
      continue;
    }
    parts.back() += c;
  }
  return parts;
}

std::string Unbracket(const std::string& s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

std::string AddressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "?";
}

std::string SizeText(uint64_t n) {
  char b[32];
  if (n < 10000) return std::to_string(n) + " B";
  if (n < 10000000) {
    std::snprintf(b, sizeof b, "%.1f kB", static_cast<double>(n) / 1e3);
  } else {
    std::snprintf(b, sizeof b, "%.1f MB", static_cast<double>(n) / 1e6);
  }
  return b;
}

struct Listener {
  sys::UniqueFd fd;
  std::string address;  // as bound, with the port
  size_t rule = 0;      // index into the rules
};

// Binds every address of `rule` (all of "localhost" by default). With port
// 0 the later addresses take the port the first one got. An address that
// cannot be bound is warned about when another one can.
rpc::Error Listen(const ForwardRule& rule, size_t index, std::vector<Listener>* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  const std::string host = rule.bind.empty() ? "localhost" : rule.bind;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host == "*" ? nullptr : host.c_str(), rule.local_port.c_str(), &hints, &res);
  if (rc != 0) return rpc::Error::Plain("cannot listen on " + host + ": " + ::gai_strerror(rc));
  std::string port = rule.local_port, firstError;
  size_t bound = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage sa{};
    std::memcpy(&sa, ai->ai_addr, ai->ai_addrlen);
    const uint16_t p = htons(static_cast<uint16_t>(std::stoi(port)));
    if (sa.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&sa)->sin_port = p;
    if (sa.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = p;
    const std::string want = AddressText(reinterpret_cast<sockaddr*>(&sa));
    sys::UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int one = 1;
    if (fd.valid()) {
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (ai->ai_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), ai->ai_addrlen) != 0 ||
        ::listen(fd.get(), 64) != 0) {
      std::string e = "cannot listen on " + want + ": " + sys::ErrnoText(errno);
      if (firstError.empty()) firstError = e;
      if (bound > 0) Say("forward: " + e + " (the other addresses listen)");
      continue;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    Listener l;
    l.address = AddressText(reinterpret_cast<sockaddr*>(&sa));
    l.rule = index;
    l.fd = std::move(fd);
    port = l.address.substr(l.address.rfind(':') + 1);
    out->push_back(std::move(l));
    ++bound;
  }
  ::freeaddrinfo(res);
  if (bound == 0) return rpc::Error::Plain(firstError.empty() ? "cannot listen on " + host : firstError);
  return {};
}

// Waits for signals on a thread of its own; the first one stops the links.
struct Signals {
  SignalPipe pipe;
  Canceller stop;
  rpc::Error Install() { return pipe.Install({SIGINT, SIGTERM, SIGHUP}); }
};

}  // namespace

rpc::Error ParseForwardRule(const std::string& rule, ForwardRule* out) {
  std::vector<std::string> parts = SplitRule(rule);
  if (parts.size() != 3 && parts.size() != 4)
    return rpc::Error::Plain("\"" + rule + "\" is not [BIND:]LOCALPORT:HOST:PORT");
  ForwardRule f;
  size_t at = 0;
  if (parts.size() == 4) {
    f.bind = Unbracket(parts[0]);
    if (f.bind.empty()) f.bind = "*";
    at = 1;
  }
  const std::string& lp = parts[at];
  long n = 0;
  for (char c : lp) n = (c >= '0' && c <= '9' && n <= 65535) ? n * 10 + (c - '0') : 100000;
  if (lp.empty() || n > 65535) return rpc::Error::Plain("\"" + lp + "\" is not a local port (0 to 65535) in " + rule);
  f.local_port = std::to_string(n);
  if (auto err = ParseTarget(parts[at + 1], parts[at + 2], &f.target))
    return rpc::Error::Plain(err.Text() + " in " + rule);
  *out = std::move(f);
  return {};
}

int RunNc(GatewayClient& client, const Options& o) {
  auto fail = [](const std::string& m) {
    Say("nc: " + m);
    return kExitError;
  };
  LinkTarget target;
  if (auto err = ParseTarget(o.host, o.port, &target)) {
    Say("nc: " + err.Text());
    return kExitUsage;
  }
  Signals sig;
  if (auto err = sig.Install()) return fail(err.Text());
  SignalWatch watch(sig.pipe, [&](int s) {
    if (s != SIGWINCH) sig.stop.Stop();
  });
  std::unique_ptr<Link> link;
  if (auto err = Link::Open(client, o.robot, target, std::chrono::seconds(o.connect_timeout), sig.stop, &link)) {
    if (int s = watch.signal(); s > 0) return 128 + s;
    return fail(o.robot + ": " + err.Text());
  }
  LinkOutcome r = link->Run(STDIN_FILENO, STDOUT_FILENO);
  link.reset();
  watch.Stop();
  if (r.session_left)
    Say("nc: " + o.robot + ": session " + SessionIdText(r.session_id) + " could not be closed (" + r.close_error +
        "); its relay on the robot ends by itself within a minute");
  switch (r.kind) {
    case LinkOutcome::Kind::kEnded:
    case LinkOutcome::Kind::kLocalEnded:
      return kExitOk;
    case LinkOutcome::Kind::kCancelled:
      return 128 + (watch.signal() > 0 ? watch.signal() : SIGTERM);
    case LinkOutcome::Kind::kLost:
      break;
  }
  return fail(o.robot + ": the link to " + target.Text() + " was lost: " + r.error);
}

int RunForward(GatewayClient& client, const Options& o) {
  std::vector<ForwardRule> rules;
  for (const auto& s : o.forwards) {
    ForwardRule f;
    if (auto err = ParseForwardRule(s, &f)) {
      Say("forward: " + err.Text());
      return kExitUsage;
    }
    rules.push_back(std::move(f));
  }
  // The robot is asked once first: a robot that is not there, or an
  // operator who may not reach it, is told at once, not at the first
  // connection.
  {
    std::vector<robot_pty::Session> sessions;
    if (auto err = client.ListSessions(o.robot, &sessions)) {
      const auto* st = err.status();
      Say("forward: " + o.robot + ": " +
          (st != nullptr ? DescribeStatus(st->code, st->message, client.Target(), false) : err.Text()));
      return kExitError;
    }
  }
  std::vector<Listener> listeners;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (auto err = Listen(rules[i], i, &listeners)) {
      Say("forward: " + err.Text());
      return kExitError;
    }
  }
  for (const auto& l : listeners) Say("forward: " + l.address + " -> " + o.robot + " " + rules[l.rule].target.Text());

  Signals sig;
  if (auto err = sig.Install()) {
    Say("forward: " + err.Text());
    return kExitError;
  }

  // Each connection runs on a thread of its own; a finished one is joined
  // by the accepting loop (or at the end).
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  struct Workers {
    sync::Mutex mu;
    std::list<Worker> list RPA_GUARDED_BY(mu);  // and each one's `done`, under mu too
    int active RPA_GUARDED_BY(mu) = 0;
  } pool;
  EventFd finished;  // a worker is done
  uint64_t count = 0;

  auto serve = [&](sys::UniqueFd fd, uint64_t n, std::string peer, const ForwardRule& rule, Worker* self) {
    const std::string tag = "forward: [" + std::to_string(n) + "] ";
    const auto start = Clock::now();
    std::unique_ptr<Link> link;
    if (auto err = Link::Open(client, o.robot, rule.target, std::chrono::seconds(o.connect_timeout), sig.stop, &link)) {
      Say(tag + peer + ": " + o.robot + ": " + err.Text() + "; closed");
    } else {
      Say(tag + peer + " -> " + o.robot + " " + rule.target.Text() + " opened");
      LinkOutcome r = link->Run(fd.get(), fd.get(), kForwardQuietAfterFin);
      link.reset();
      ::shutdown(fd.get(), SHUT_RDWR);
      char secs[32];
      std::snprintf(secs, sizeof secs, "%.1f s", std::chrono::duration<double>(Clock::now() - start).count());
      std::string how = r.kind == LinkOutcome::Kind::kLost         ? "lost (" + r.error + ")"
                        : r.kind == LinkOutcome::Kind::kCancelled  ? "closed (interrupted)"
                        : r.kind == LinkOutcome::Kind::kLocalEnded ? "closed (by the local side)"
                                                                   : "closed";
      Say(tag + how + ": " + SizeText(r.sent) + " sent, " + SizeText(r.received) + " received, " + secs);
      if (r.session_left)
        Say(tag + "its session " + SessionIdText(r.session_id) + " could not be closed (" + r.close_error +
            "); its relay on the robot ends by itself within a minute");
    }
    fd.Reset();
    sync::MutexLock lk(pool.mu);
    self->done = true;
    --pool.active;
    finished.Signal();
  };

  // Joins the finished workers (all of them: waits for each), then drops
  // their entries; a worker writes its entry until it ends.
  auto reap = [&](bool all) {
    std::vector<std::list<Worker>::iterator> gone;
    {
      sync::MutexLock lk(pool.mu);
      for (auto it = pool.list.begin(); it != pool.list.end(); ++it)
        if (all || it->done) gone.push_back(it);
    }
    for (auto it : gone) it->thread.join();
    sync::MutexLock lk(pool.mu);
    for (auto it : gone) pool.list.erase(it);
  };

  int signal = 0;
  std::vector<pollfd> fds;
  fds.push_back({sig.pipe.fd(), POLLIN, 0});
  fds.push_back({finished.fd(), POLLIN, 0});
  for (const auto& l : listeners) fds.push_back({l.fd.get(), POLLIN, 0});
  while (signal == 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Say("forward: poll: " + sys::ErrnoText(errno));
      break;
    }
    if (fds[0].revents != 0) {
      unsigned char b = 0;
      if (::read(sig.pipe.fd(), &b, 1) == 1) signal = b;
      continue;
    }
    if (fds[1].revents != 0) {
      finished.Drain();
      reap(false);
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      sys::UniqueFd fd(::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC));
      if (!fd.valid()) continue;  // the peer left already, or out of descriptors for now
      const uint64_t n = ++count;
      const std::string peer = AddressText(reinterpret_cast<sockaddr*>(&sa));
      sync::MutexLock lk(pool.mu);
      if (pool.active >= kMaxLinks) {
        Say("forward: [" + std::to_string(n) + "] " + peer + ": refused, " + std::to_string(kMaxLinks) +
            " links are open already");
        continue;
      }
      ++pool.active;
      pool.list.emplace_back();
      Worker* w = &pool.list.back();
      w->thread = std::thread(serve, std::move(fd), n, peer, std::cref(rules[listeners[i - 2].rule]), w);
    }
  }
  listeners.clear();  // no new connections
  {
    sync::MutexLock lk(pool.mu);
    if (pool.active > 0)
      Say("forward: interrupted; closing " + std::to_string(pool.active) + (pool.active == 1 ? " link" : " links"));
  }
  sig.stop.Stop();  // every link ends and closes its session
  reap(true);
  return kExitOk;
}

}  // namespace rpa::cli
