#pragma once
// The gateway in a browser: an HTTPS listener (--web-listen) serving the
// pages (sign-in, robots, terminal, recordings; assets embedded at build
// time, assets.h), a small JSON API behind them, and one WebSocket per
// terminal that joins the session hub as one more operator (hub.h
// HubClient), with the admission, limits, audit and recording of an
// AttachSession call.
//
// Sign-in: an operator token (the names of --operator-tokens), or a client
// certificate from --operator-ca presented in the TLS handshake; wrong
// tokens are paced per address by the operator listener's AuthFailures.
// A sign-in gives a session cookie (random, HttpOnly, Secure,
// SameSite=Strict, expiring); the browser session's CSRF token is handed
// to the page's script by /api/me and sent back in a header (the API) or a
// form field (sign-out). Every state-changing request and every WebSocket
// must come with this gateway's own Origin. Pages carry a strict
// Content-Security-Policy: scripts only from this origin. Terminal content
// is never logged.
//
// Threads: an io_context run by kIoThreads threads (every connection on a
// strand of its own), a small thread pool for calls into robots' tunnels
// (which block); the hubs call the terminal sockets from their threads and
// those calls are posted to the socket's strand. `mu_` guards the browser
// sessions.

#include <chrono>
#include <memory>
#include <string>

#include "gateway/access.h"
#include "gateway/hub.h"
#include "gateway/registry.h"
#include "rpc/error.h"

namespace rpa::gateway::web {

struct WebConfig {
  std::string listen;           // host:port (port 0: the kernel picks)
  std::string cert_pem;         // the gateway's certificate (chain)
  std::string key_pem;          // and key
  std::string operator_ca_pem;  // set: browsers' client certificates sign in
  std::string record_dir;       // set: recordings are listed and played
  std::chrono::seconds session_ttl = std::chrono::hours(12);
};

class WebServer {
 public:
  // Listens and serves until destroyed. All three references must outlive
  // the server.
  static rpc::Error Start(WebConfig config, Registry& registry, Hubs& hubs, const OperatorAuth& auth,
                          std::unique_ptr<WebServer>* out);
  ~WebServer();  // closes every connection (terminals leave their hubs) and joins the threads
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // The bound address, "host:port".
  const std::string& Address() const;

  struct Impl;

 private:
  explicit WebServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace rpa::gateway::web
