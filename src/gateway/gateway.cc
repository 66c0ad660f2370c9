#include "gateway/gateway.h"

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "gateway/access.h"
#include "gateway/audit.h"
#include "gateway/enrolment.h"
#include "gateway/headers.h"
#include "gateway/hub.h"
#include "gateway/hub_recording.h"
#include "gateway/memory.h"
#include "gateway/operator_call_router.h"
#include "gateway/peer.h"
#include "gateway/pool.h"
#include "gateway/registry.h"
#include "gateway/robot_identity.h"
#include "gateway/service.h"
#include "gateway/web/web_server.h"
#include "log/log.h"
#include "tunnelclient/acceptor.h"

namespace rpa::gateway {

using rpc::Error;

// Declaration order is destruction order in reverse: the servers go first,
// then what their handlers use.
struct Gateway::Parts {
  WorkerPool pool;
  OperatorAuth auth;
  std::shared_ptr<Access> access;  // the operator policy and robots' labels
  std::unique_ptr<Registry> registry;
  // Join tokens, robots' certificates, revocations (enrolment.h); its
  // poller ends tunnels in the registry, so it goes before it.
  std::unique_ptr<Enrolment> enrolment;
  std::unique_ptr<tunnelclient::TunnelAcceptor> acceptor;
  std::unique_ptr<Hubs> hubs;
  std::unique_ptr<GatewayService> service;
  // Where every operator call goes, from either listener.
  std::unique_ptr<OperatorCallRouter> router;
  // The shared registry and the peer listener (peer.h), served by the router.
  std::unique_ptr<Fleet> fleet;
  std::unique_ptr<grpc::Server> robot_server;
  std::unique_ptr<grpc::Server> operator_server;
  std::unique_ptr<web::WebServer> web;  // --web-listen; before the hubs and registry it uses
  std::string robot_address;
  std::string operator_address;
  bool shut_down = false;
  bool has_labels = false;
  bool audit_log = false;
};

namespace {

Error ReadNamed(const char* what, const std::string& path, std::string* out) {
  if (Error err = ReadSmallFile(path, out)) return Error::Plain(std::string(what) + ": " + err.Text());
  return {};
}

}  // namespace

Gateway::Gateway(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Gateway::~Gateway() { Shutdown(std::chrono::seconds(2)); }

void Gateway::Reload() {
  if (parts_->audit_log) {
    if (Error err = ReopenAuditLog()) log::Errorln("reload: the audit log stays where it was:", err);
  }
  if (!parts_->access->HasPolicy() && !parts_->has_labels) return;
  if (Error err = parts_->access->Reload()) {
    log::Errorln("reload: the rules in force stay:", err);
  } else {
    log::Printf("reload: operator policy and robot labels read again");
  }
}

const std::string& Gateway::RobotAddress() const { return parts_->robot_address; }
const std::string& Gateway::OperatorAddress() const { return parts_->operator_address; }

Error Gateway::Start(const Options& options, std::unique_ptr<Gateway>* out) {
  if (Error err = Validate(options)) return err;
  Settings settings;
  if (Error err = ParseSettings(options, &settings)) return err;
  auto p = std::make_unique<Parts>();

  std::string cert, key;
  if (Error err = ReadNamed("--cert", options.cert, &cert)) return err;
  if (Error err = ReadNamed("--key", options.key, &key)) return err;

  std::optional<std::set<std::string>> allow;
  if (!options.robot_allow.empty()) {
    std::string text;
    if (Error err = ReadNamed("--robot-allow", options.robot_allow, &text)) return err;
    allow.emplace();
    if (Error err = ParseAllowList(text, &*allow))
      return Error::Plain("--robot-allow " + options.robot_allow + ": " + err.Text());
    // An empty list would refuse every robot: surely a mistake.
    if (allow->empty()) return Error::Plain("--robot-allow " + options.robot_allow + ": no machine ids in the file");
  }
  if (Error err = Enrolment::Start(options, p->auth, &p->enrolment)) return err;
  std::shared_ptr<const RobotCa> robot_ca;
  if (!options.robot_ca.empty()) {
    std::string pem;
    if (Error err = ReadNamed("--robot-ca", options.robot_ca, &pem)) return err;
    std::unique_ptr<RobotCa> ca;
    if (Error err = RobotCa::Load(pem, &ca)) return Error::Plain("--robot-ca " + options.robot_ca + ": " + err.Text());
    p->enrolment->Attach(ca.get());
    robot_ca = std::move(ca);
  }

  std::string operator_ca;
  if (!options.operator_ca.empty()) {
    if (Error err = ReadNamed("--operator-ca", options.operator_ca, &operator_ca)) return err;
  }
  std::optional<TokenSet> tokens;
  if (!options.operator_tokens.empty()) {
    std::string text;
    if (Error err = ReadNamed("--operator-tokens", options.operator_tokens, &text)) return err;
    tokens.emplace();
    if (Error err = TokenSet::Parse(text, &*tokens)) {
      return Error::Plain("--operator-tokens " + options.operator_tokens + ": " + err.Text());
    }
  }
  if (!options.record_dir.empty()) {
    if (Error err = PrepareRecordDir(options.record_dir)) return Error::Plain("--record-dir: " + err.Text());
  }
  const bool auth_required = OperatorAuthRequired(options);
  if (auth_required) {
    p->auth =
        OperatorAuth(!operator_ca.empty(), std::move(tokens),
                     std::make_shared<AuthFailures>(AuthFailures::Pace{settings.auth_pace, settings.auth_pace_max}));
  }
  if (Error err = Access::Load(options.operator_policy, options.robot_labels, &p->access)) return err;
  if (!options.audit_log.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    if (Error err = OpenAuditLog(options.audit_log, host)) return Error::Plain("--audit-log: " + err.Text());
    p->audit_log = true;
  }
  p->auth.SetAccess(p->access);
  p->has_labels = !options.robot_labels.empty();
  if (p->access->HasPolicy()) {
    log::Printf("operators: rights from the policy %s (re-read on SIGHUP)", options.operator_policy);
  }

  p->registry = std::make_unique<Registry>(Registry::Config{allow, robot_ca, settings});
  Registry* registry = p->registry.get();
  p->enrolment->SetRegistry(registry);
  // The registry holds every tunnel it admitted (and ends them at
  // shutdown), and replaces a reconnected robot's entry itself, so that it
  // can say which connection replaced which.
  // A call whose operator does not keep up is ended alone: the robot's
  // tunnel is read on for its other calls. One budget bounds what waits for
  // all operators, in tunnels and in session hubs.
  auto budget = std::make_shared<tunnelclient::QueueBudget>(settings.call_buffer_total);
  tunnelclient::AcceptorOptions acceptor_options;
  acceptor_options.tunnel.overflow = tunnelclient::TunnelOptions::Overflow::kEndCall;
  acceptor_options.tunnel.max_queued_bytes = settings.call_buffer;
  // Terminal output comes in blocks of about a kilobyte.
  acceptor_options.tunnel.max_queued_messages = std::max<size_t>(64, settings.call_buffer / 256);
  acceptor_options.tunnel.budget = budget;
  p->acceptor = std::make_unique<tunnelclient::TunnelAcceptor>(
      std::move(acceptor_options),
      [registry](const std::shared_ptr<tunnelclient::AcceptedTunnel>& t) { registry->Admit(t); });
  p->service = std::make_unique<GatewayService>(*p->registry, p->auth);
  auto operator_calls = std::make_shared<OperatorCalls>();
  {
    HubOptions hub_options;
    hub_options.stall_timeout = settings.operator_stall;  // one rule for every operator that stops reading
    hub_options.max_pending = settings.call_buffer;
    hub_options.max_buffered = std::min(hub_options.max_buffered, settings.call_buffer);
    hub_options.budget = budget;
    hub_options.max_calls_per_operator_robot = settings.max_calls_per_operator_robot;
    // One count of each operator's calls, relayed or attached.
    hub_options.operator_calls = operator_calls;
    hub_options.max_calls_per_operator = settings.max_calls_per_operator;
    hub_options.max_calls_per_robot = settings.max_calls_per_robot;
    hub_options.record_dir = options.record_dir;
    hub_options.record_input = options.record_input;
    hub_options.record_required = options.record_required;
    hub_options.scrollback = settings.scrollback;
    hub_options.scrollback_total = settings.scrollback_total;
    hub_options.record_limits = {settings.record_max_bytes, settings.record_max_age};
    hub_options.record_max_output = settings.record_max_output;
    p->hubs = std::make_unique<Hubs>(*p->registry, p->pool, p->auth, std::move(hub_options));
  }
  p->service->SetHubs(p->hubs.get());
  p->service->SetOperatorCalls(operator_calls, settings.max_calls_per_operator);
  p->router = std::make_unique<OperatorCallRouter>(*p->registry, p->pool, settings, p->hubs.get(), operator_calls);
  OperatorCallRouter* router = p->router.get();
  if (Error err = Fleet::Start(
          options, cert, key, *p->registry, p->access, settings,
          [router](const OperatorAuth& auth) { return router->Listener(auth); }, &p->fleet)) {
    return err;
  }
  router->SetPeers(p->fleet->router());

  // With a robots' CA, robots are asked for a certificate that TLS does not
  // check: the registry does, so that a refusal can say why, at its pace.
  // Enrolment's renewals are authenticated by the robot's certificate too.
  grpc::SslServerCredentialsOptions robot_tls(robot_ca || p->enrolment->Enabled()
                                                  ? GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY
                                                  : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  robot_tls.pem_key_cert_pairs.push_back({key, cert});
  {
    grpc::ServerBuilder b;
    int port = 0;
    // A second gateway on the same port must fail, not share it.
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // Liveness: a robot connection that does not answer a ping is closed,
    // which ends its tunnel and its entry. The robots' own pings are
    // accepted down to a few seconds apart.
    b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(settings.keepalive_time.count()));
    b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(settings.keepalive_timeout.count()));
    b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
    b.AddListeningPort(options.robot_listen, grpc::SslServerCredentials(robot_tls), &port);
    ApplyRobotServerMemoryArguments(b);
    // A tunnel call over --max-identity-bytes is refused on its own by the
    // registry, not with the connection it came on (headers.h).
    ApplyTransportMetadataLimit(b);
    b.RegisterService(p->acceptor.get());
    if (grpc::Service* enrol = p->enrolment->RobotService()) b.RegisterService(enrol);
    p->robot_server = b.BuildAndStart();
    if (!p->robot_server || port == 0) {
      return Error::Plain("cannot listen for robots on " + options.robot_listen +
                          " (address in use or not valid, or the certificate and key do not match)");
    }
    p->robot_address = WithPort(options.robot_listen, port);
  }
  {
    std::shared_ptr<grpc::ServerCredentials> creds;
    if (auth_required) {
      // Operators' tokens never travel in clear: authentication means TLS.
      grpc::SslServerCredentialsOptions tls(operator_ca.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                            : tokens            ? GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY
                                                     : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
      tls.pem_key_cert_pairs.push_back({key, cert});
      tls.pem_root_certs = operator_ca;
      creds = grpc::SslServerCredentials(tls);
    } else {
      creds = grpc::InsecureServerCredentials();
    }
    grpc::ServerBuilder b;
    int port = 0;
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    b.AddListeningPort(options.operator_listen, creds, &port);
    // One call's oversized metadata ends that call only (headers.h).
    ApplyTransportMetadataLimit(b);
    b.RegisterService(p->service.get());
    b.RegisterService(p->enrolment->AdminService());
    b.RegisterCallbackGenericService(p->router->Listener(p->auth));
    p->operator_server = b.BuildAndStart();
    if (!p->operator_server || port == 0) {
      p->robot_server->Shutdown(std::chrono::system_clock::now());
      return Error::Plain("cannot listen for operators on " + options.operator_listen +
                          " (address in use or not valid, or the certificate, key or CA are not usable)");
    }
    p->operator_address = WithPort(options.operator_listen, port);
  }

  if (!options.web_listen.empty()) {
    web::WebConfig wc{options.web_listen, cert, key, operator_ca, options.record_dir};
    if (Error err = web::WebServer::Start(std::move(wc), *p->registry, *p->hubs, p->auth, &p->web)) {
      p->operator_server->Shutdown(std::chrono::system_clock::now());
      p->robot_server->Shutdown(std::chrono::system_clock::now());
      return err;
    }
    log::Printf("web: browser pages on https://%s", p->web->Address());
  }
  if (allow) {
    log::Printf("robots: only the %d machine ids of %s may register", static_cast<int>(allow->size()),
                options.robot_allow);
  } else {
    log::Printf("robots: no allow-list given: accepting any robot that presents a machine id");
  }
  if (robot_ca) {
    log::Printf("robots: authenticated by client certificates from %s naming their machine id", options.robot_ca);
  } else {
    log::Printf(
        "warning: robots are not authenticated (no --robot-ca): any client that reaches %s may claim a "
        "machine id that is not connected",
        p->robot_address);
  }
  if (!auth_required) {
    log::Printf("operators: listener %s is loopback only; callers are not authenticated", p->operator_address);
  } else {
    std::string how;
    if (!operator_ca.empty()) how = "client certificates from " + options.operator_ca;
    if (!options.operator_tokens.empty()) {
      how += (how.empty() ? "" : " or ") + std::string("bearer tokens from ") + options.operator_tokens;
    }
    log::Printf("operators: TLS on %s; authenticated by %s", p->operator_address, how);
  }
  p->enrolment->LogSetup(robot_ca != nullptr);
  log::Printf("robot listener on %s, operator listener on %s", p->robot_address, p->operator_address);
  out->reset(new Gateway(std::move(p)));
  return {};
}

void Gateway::Shutdown(std::chrono::milliseconds grace) {
  if (parts_->shut_down) return;
  parts_->shut_down = true;
  const auto deadline = std::chrono::system_clock::now() + grace;
  const rpc::Status bye{rpc::Code::kUnavailable, "gateway shutting down", nullptr};
  parts_->web.reset();  // browsers' terminals leave their hubs
  // Ending the tunnels ends every relayed call with UNAVAILABLE.
  parts_->registry->EndAll(bye);
  parts_->registry->CloseWatchers();
  parts_->operator_server->Shutdown(deadline);
  parts_->fleet->Shutdown(deadline);
  // Every tunnel has been ended already; a robot that does not close its
  // side of the call is not worth waiting the whole grace period for.
  parts_->robot_server->Shutdown(std::min(deadline, std::chrono::system_clock::now() + std::chrono::seconds(1)));
  parts_->enrolment->Shutdown();
}

}  // namespace rpa::gateway
