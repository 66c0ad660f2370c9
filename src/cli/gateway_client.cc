#include "cli/gateway_client.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "rpc/grpc_status.h"
#include "sys/file.h"
#include "sys/metadata.h"
#include "sys/net.h"
#include "sys/pem.h"

namespace rpa::cli {
namespace {

rpc::Error ReadFile(const std::string& path, const char* what, std::string* out) {
  if (sys::ReadFailure f = sys::ReadFile(path, out)) {
    return rpc::Error::Plain(std::string(what) + " " + path + ": " + std::strerror(f.errnum));
  }
  return {};
}

// Checks PEM files before gRPC sees them: gRPC reports a bad one only as a
// failed connection ("empty address list").
rpc::Error CheckCa(const std::string& path, const std::string& pem) {
  const sys::PemCertificates read = sys::ReadPemCertificates(pem);
  if (read.certs.empty()) return rpc::Error::Plain("CA file " + path + " holds no PEM certificate");
  if (read.bad_block) {
    return rpc::Error::Plain("CA file " + path + ": certificate " + std::to_string(read.certs.size() + 1) +
                             " is not valid PEM");
  }
  return {};
}

rpc::Error CheckCertAndKey(const Options& o, const std::string& certPem, const std::string& keyPem) {
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ERR_clear_error();
  rpc::Error err;
  if (cert == nullptr) {
    err = rpc::Error::Plain("certificate file " + o.cert_file + " holds no PEM certificate");
  } else if (key == nullptr) {
    err = rpc::Error::Plain("key file " + o.key_file + " holds no PEM private key (or it is encrypted)");
  } else if (X509_check_private_key(cert, key) != 1) {
    err = rpc::Error::Plain("key file " + o.key_file + " does not match the certificate in " + o.cert_file);
  }
  ERR_clear_error();
  X509_free(cert);
  EVP_PKEY_free(key);
  return err;
}

}  // namespace

bool IsLoopbackTarget(std::string_view target) {
  if (target.rfind("unix:", 0) == 0 || target.rfind("unix-abstract:", 0) == 0) return true;
  for (std::string_view scheme : {"dns:///", "dns:", "ipv4:", "ipv6:"}) {
    if (target.rfind(scheme, 0) == 0) {
      target.remove_prefix(scheme.size());
      break;
    }
  }
  return sys::IsLoopbackHost(sys::HostOf(target));
}

bool ValidMetadataValue(std::string_view v) {
  if (v.empty() || v.front() == ' ' || v.back() == ' ') return false;
  return sys::IsPrintableAscii(v);
}

std::string TokenFromFile(std::string_view content) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!content.empty() && ws(content.front())) content.remove_prefix(1);
  while (!content.empty() && ws(content.back())) content.remove_suffix(1);
  for (unsigned char c : content)
    if (c <= 0x20 || c > 0x7e) return "";
  return std::string(content);
}

rpc::Error StatusError(const grpc::Status& st) { return rpc::ErrorFromGrpc(st); }

std::string WithDefaultPort(const std::string& target) {
  if (target.find("://") != std::string::npos || target.rfind("unix:", 0) == 0 ||
      target.rfind("unix-abstract:", 0) == 0 || target.rfind("dns:", 0) == 0 || target.rfind("ipv4:", 0) == 0 ||
      target.rfind("ipv6:", 0) == 0) {
    return target;
  }
  const bool bracketed = !target.empty() && target.front() == '[';
  if (bracketed ? target.back() == ']' : target.find(':') == std::string::npos) return target + ":9000";
  return target;
}

bool GatewayTls(const Options& opts) { return opts.UsesTls() || !IsLoopbackTarget(WithDefaultPort(opts.gateway)); }

rpc::Error GatewayClient::Open(const Options& opts, std::unique_ptr<GatewayClient>* out) {
  auto c = std::unique_ptr<GatewayClient>(new GatewayClient());
  const std::string target = WithDefaultPort(opts.gateway);
  c->target_ = target;
  // A gateway on another machine is reached over TLS (the system's roots
  // unless --ca names others): ours refuses plaintext off loopback anyway.
  const bool tls = GatewayTls(opts);
  if (!opts.token_file.empty()) {
    std::string content;
    if (auto err = ReadFile(opts.token_file, "token file", &content)) return err;
    c->token_ = TokenFromFile(content);
    // Name the file, never its content.
    if (c->token_.empty())
      return rpc::Error::Plain("token file " + opts.token_file +
                               " holds no usable token (one line of printable characters)");
  }
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (tls) {
    grpc::SslCredentialsOptions ssl;
    if (!opts.ca_file.empty()) {
      if (auto err = ReadFile(opts.ca_file, "CA file", &ssl.pem_root_certs)) return err;
      if (auto err = CheckCa(opts.ca_file, ssl.pem_root_certs)) return err;
    }
    if (!opts.cert_file.empty()) {
      if (auto err = ReadFile(opts.cert_file, "certificate file", &ssl.pem_cert_chain)) return err;
      if (auto err = ReadFile(opts.key_file, "key file", &ssl.pem_private_key)) return err;
      if (auto err = CheckCertAndKey(opts, ssl.pem_cert_chain, ssl.pem_private_key)) return err;
    }
    creds = grpc::SslCredentials(ssl);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_PRIMARY_USER_AGENT_STRING, "robot-pty");
  // An attach that lost its gateway retries every few seconds; gRPC's own
  // back-off (up to two minutes) would fail those calls without trying.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  c->channel_ = grpc::CreateCustomChannel(target, creds, args);
  if (!c->channel_) return rpc::Error::Plain("cannot make a channel to " + target);
  c->pty_ = robot_pty::PtyService::NewStub(c->channel_);
  c->gw_ = robot_pty::gateway::v1::Gateway::NewStub(c->channel_);
  *out = std::move(c);
  return {};
}

std::unique_ptr<grpc::ClientContext> GatewayClient::NewContext(std::string_view robot, bool withDeadline) const {
  auto ctx = std::make_unique<grpc::ClientContext>();
  if (!token_.empty()) ctx->AddMetadata("authorization", "Bearer " + token_);
  if (!robot.empty()) ctx->AddMetadata("robot", std::string(robot));
  if (withDeadline) ctx->set_deadline(std::chrono::system_clock::now() + call_timeout_);
  return ctx;
}

rpc::Error GatewayClient::ListRobots(std::vector<robot_pty::gateway::v1::Robot>* out, const std::string& prefix,
                                     int* total, const std::map<std::string, std::string>& labels) {
  // Page after page until the token is empty. A gateway that does not page
  // answers everything at once with an empty token: the same loop.
  out->clear();
  std::string token;
  for (int page = 0;; ++page) {
    auto ctx = NewContext("", true);
    robot_pty::gateway::v1::ListRobotsRequest req;
    req.set_page_token(token);
    req.set_prefix(prefix);
    for (const auto& [k, v] : labels) (*req.mutable_labels())[k] = v;
    robot_pty::gateway::v1::ListRobotsResponse resp;
    if (auto err = StatusError(gw_->ListRobots(ctx.get(), req, &resp))) return err;
    out->insert(out->end(), resp.robots().begin(), resp.robots().end());
    if (total != nullptr) *total = resp.total();
    if (resp.next_page_token().empty()) break;
    if (resp.next_page_token() == token || page > 100000)
      return rpc::Error::Plain("the gateway's robot list does not end (page token repeats)");
    token = resp.next_page_token();
  }
  if (total != nullptr && *total < static_cast<int>(out->size())) *total = static_cast<int>(out->size());
  return {};
}

rpc::Error GatewayClient::ListSessions(const std::string& robot, std::vector<robot_pty::Session>* out) {
  auto ctx = NewContext(robot, true);
  robot_pty::ListSessionsResponse resp;
  if (auto err = StatusError(pty_->ListSessions(ctx.get(), {}, &resp))) return err;
  out->assign(resp.activesessions().begin(), resp.activesessions().end());
  return {};
}

rpc::Error GatewayClient::ListAttachments(const std::string& robot,
                                          robot_pty::gateway::v1::ListAttachmentsResponse* out) {
  auto ctx = NewContext("", true);
  robot_pty::gateway::v1::ListAttachmentsRequest req;
  req.set_robot(robot);
  return StatusError(gw_->ListAttachments(ctx.get(), req, out));
}

rpc::Error GatewayClient::CreateSession(const std::string& robot, const std::map<std::string, std::string>& env,
                                        std::optional<WindowSize> win, std::string* session_id) {
  auto ctx = NewContext(robot, true);
  robot_pty::CreateSessionsRequest req;
  for (const auto& [k, v] : env) (*req.mutable_envs())[k] = v;
  if (win) {
    req.mutable_win()->set_rows(win->rows);
    req.mutable_win()->set_cols(win->cols);
  }
  robot_pty::CreateSessionsResponse resp;
  if (auto err = StatusError(pty_->CreateSession(ctx.get(), req, &resp))) return err;
  if (resp.sessionid().size() != 16)
    return rpc::Error::Plain("the robot answered with a session id of " + std::to_string(resp.sessionid().size()) +
                             " bytes instead of 16");
  *session_id = resp.sessionid();
  return {};
}

rpc::Error GatewayClient::CloseSession(const std::string& robot, const std::string& session_id) {
  auto ctx = NewContext(robot, true);
  robot_pty::CloseSessionRequest req;
  req.set_sessionid(session_id);
  robot_pty::CloseSessionResponse resp;
  if (auto err = StatusError(pty_->CloseSession(ctx.get(), req, &resp))) return err;
  if (resp.result() != robot_pty::SUCCESS) return rpc::Error::Plain("the robot could not close the session");
  return {};
}

}  // namespace rpa::cli
