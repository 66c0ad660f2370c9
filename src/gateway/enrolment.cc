#include "gateway/enrolment.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/grpcpp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <thread>

#include "gateway/audit.h"
#include "gateway/headers.h"
#include "gateway/registry.h"
#include "gateway/timestamp.h"
#include "log/log.h"
#include "rpc/grpc_status.h"
#include "sys/hex.h"

namespace rpa::gateway {

namespace pb = robot_pty::enrol::v1;
using rpc::Error;
using Clock = std::chrono::system_clock;

namespace {

// What every refused token reads, whatever was wrong with it.
constexpr const char* kRefused = "enrolment refused: token not valid for this robot";
constexpr int64_t kMaxTtlSeconds = 30 * 24 * 3600;
constexpr int32_t kMaxUses = 100000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Milliseconds since the epoch, before it too (timestamp.h).
google::protobuf::Timestamp Ts(int64_t ms) {
  google::protobuf::Timestamp t;
  ToTimestamp(SystemTime(std::chrono::milliseconds(ms)), &t);
  return t;
}

std::string Hex(const unsigned char* p, size_t n) { return sys::Hex(p, n); }

TokenDigest DigestOf(std::string_view token) {
  TokenDigest d{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return d;
}

// "ipv4:10.1.2.3:40512" -> "ipv4:10.1.2.3"; "ipv6:[::1]:40512" -> "ipv6:[::1]".
std::string PeerAddress(std::string_view peer) {
  const size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == peer.size()) return std::string(peer);
  for (char c : peer.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::string(peer);
  }
  return std::string(peer.substr(0, colon));
}

bool PrintableName(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

grpc::Status Denied(const std::string& text) { return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, text); }

void AuditEnrol(std::string_view what, std::string_view machine_id, std::string_view hostname,
                std::string_view token_id, std::string_view peer, grpc::StatusCode code, std::string_view why = {}) {
  const std::string name = rpc::CodeName(rpc::FromGrpc(code));
  log::Printf("audit: %s machine_id=%s hostname=%s token=%s peer=%s code=%s%s%s", std::string(what),
              LogSafe(machine_id, 128), LogSafe(hostname, 128), LogSafe(token_id, 64), LogSafe(peer, 128), name,
              why.empty() ? "" : " reason=", LogSafe(why, 256));
}

}  // namespace

bool MayAdministerEnrolment(const OperatorAuth& auth, const std::string& policy_name) {
  if (policy_name.empty()) return false;
  const auto& access = auth.access();
  return !access || access->AllowsSomewhere(policy_name, Right::kAdmin);
}

bool ParseEnrolDuration(std::string_view text, std::chrono::milliseconds* out) {
  int64_t unit = 1000;
  std::string_view num = text;
  auto ends = [&](std::string_view suffix, int64_t u) {
    if (num.size() > suffix.size() && num.ends_with(suffix)) {
      num.remove_suffix(suffix.size());
      unit = u;
      return true;
    }
    return false;
  };
  ends("ms", 1) || ends("s", 1000) || ends("m", 60000) || ends("h", 3600000) || ends("d", 86400000);
  if (num.empty() || num.size() > 9) return false;
  int64_t n = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = std::chrono::milliseconds(n * unit);
  return true;
}

int64_t RevocationCache::RevokedAt(std::string_view machine_id) const {
  sync::MutexLock lock(mu_);
  auto it = revoked_.find(machine_id);
  return it == revoked_.end() ? 0 : it->second;
}

bool RevocationCache::Raise(const std::string& machine_id, int64_t at) {
  sync::MutexLock lock(mu_);
  auto [it, fresh] = revoked_.emplace(machine_id, at);
  if (fresh) return true;
  if (at <= it->second) return false;
  it->second = at;
  return true;
}

grpc::Status EnrolPacer::Run(const std::string& peer, Clock::time_point deadline,
                             const std::function<grpc::Status(bool* refused)>& attempt) {
  {
    sync::MutexLock lock(mu_);
    Peer& p = peers_[peer];
    if (p.waiting >= max_waiting_per_peer_ || waiting_ >= max_waiting_) {
      if (!p.busy && p.waiting == 0) peers_.erase(peer);
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "too many enrolment attempts waiting from this address; try again later");
    }
    ++p.waiting;
    ++waiting_;
    const bool got = cv_.WaitUntil(lock, deadline, [&]() RPA_NO_THREAD_SAFETY_ANALYSIS { return !peers_[peer].busy; });
    Peer& q = peers_[peer];
    --q.waiting;
    --waiting_;
    if (!got) {
      if (!q.busy && q.waiting == 0) peers_.erase(peer);
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "the enrolment attempt's turn did not come in time");
    }
    q.busy = true;
  }
  const auto began = std::chrono::steady_clock::now();
  bool refused = false;
  grpc::Status st = attempt(&refused);
  if (refused) std::this_thread::sleep_until(began + pace_);
  {
    sync::MutexLock lock(mu_);
    Peer& p = peers_[peer];
    p.busy = false;
    if (p.waiting == 0) peers_.erase(peer);
  }
  cv_.NotifyAll();
  return st;
}

// ---------------------------------------------------------------------------
// The robot side.

class Enrolment::RobotSide final : public pb::Enrolment::Service {
 public:
  explicit RobotSide(Enrolment& e) : e_(e) {}

  grpc::Status Enrol(grpc::ServerContext* ctx, const pb::EnrolRequest* req, pb::CertificateResponse* resp) override {
    const std::string peer = PeerAddress(ctx->peer());
    return e_.pacer_->Run(peer, ctx->deadline(), [&](bool* refused) { return DoEnrol(peer, *req, resp, refused); });
  }

  grpc::Status Renew(grpc::ServerContext* ctx, const pb::RenewRequest* req, pb::CertificateResponse* resp) override {
    const std::string peer = PeerAddress(ctx->peer());
    std::string chain;
    if (auto auth = ctx->auth_context()) {
      // On a server, gRPC's chain property holds what came after the
      // robot's own certificate, which is a property of its own.
      auto leaf = auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
      auto rest = auth->FindPropertyValues(GRPC_X509_PEM_CERT_CHAIN_PROPERTY_NAME);
      if (!leaf.empty()) {
        chain.assign(leaf.front().data(), leaf.front().size());
        if (!rest.empty()) chain.append(rest.front().data(), rest.front().size());
      }
    }
    return e_.pacer_->Run(peer, ctx->deadline(),
                          [&](bool* refused) { return DoRenew(peer, chain, *req, resp, refused); });
  }

 private:
  // Signs for `machine_id`, not before the second after its revocation (a
  // certificate of the same second would be refused with the old ones).
  // `robot_name`: the name the certificate proves too ("" for none).
  grpc::Status Issue(const std::string& machine_id, const std::string& robot_name, const std::string& csr,
                     pb::CertificateResponse* resp, SignedCertificate* cert) {
    int64_t not_before = NowMs() / 1000;
    const int64_t revoked = e_.revoked_.RevokedAt(machine_id);
    if (revoked >= not_before) not_before = revoked + 1;
    if (Error err = e_.ca_->Sign(csr, machine_id, not_before, e_.lifetime_, cert, robot_name)) {
      return rpc::ToGrpc(err);
    }
    resp->set_certificate_pem(cert->pem);
    resp->set_machine_id(machine_id);
    *resp->mutable_not_before() = Ts(cert->not_before_s * 1000);
    *resp->mutable_not_after() = Ts(cert->not_after_s * 1000);
    return grpc::Status::OK;
  }

  // Why `machine_id` may not enrol with a token now; "" when it may.
  std::string AlreadyEnrolled(const std::string& machine_id) {
    EnrolledRecord last;
    bool found = false;
    if (Error err = e_.store_->Enrolled(machine_id, &last, &found)) {
      log::Printf("enrolment: %s", err.Text());
      return "enrolment store unavailable; try again later";
    }
    if (!found || last.not_after_s <= NowMs() / 1000) return "";
    if (e_.revoked_.RevokedAt(machine_id) >= last.at_ms / 1000) return "";
    return "machine id " + machine_id +
           " is enrolled already, with a certificate that has not expired: renew it with robot-pty-enrol --renew, "
           "or revoke the robot first (robot-pty robots revoke " +
           machine_id + ")";
  }

  static void WaitUntilValid(const SignedCertificate& cert) {
    std::this_thread::sleep_until(Clock::time_point(std::chrono::seconds(cert.not_before_s)));
  }

  grpc::Status DoEnrol(const std::string& peer, const pb::EnrolRequest& req, pb::CertificateResponse* resp,
                       bool* refused) {
    const std::string& id = req.machine_id();
    const std::string& host = req.hostname();
    grpc::Status bad;
    if (!ValidMachineId(id)) {
      bad = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "machine id: 1 to 128 letters, digits, '.', '_' or '-'");
    } else if (!PrintableName(host, 256)) {
      bad = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "host name: 1 to 256 printable characters");
    }
    // The request is checked (and the certificate made) before the token,
    // so that a bad request does not use the token up.
    SignedCertificate cert;
    // The host name the token's pattern admitted is the name the
    // certificate proves (when it can be one: a host name's characters).
    if (bad.ok()) bad = Issue(id, ValidMachineId(host) ? host : "", req.csr_pem(), resp, &cert);
    if (!bad.ok()) {
      resp->Clear();
      *refused = true;
      AuditEnrol("enrol", id, host, "-", peer, bad.error_code(), bad.error_message());
      return bad;
    }
    const std::string& token = req.token();
    const size_t dot = token.find('.');
    const std::string token_id = dot == std::string::npos ? "" : token.substr(0, dot);
    TokenRecord rec;
    bool taken = false;
    if (token.size() <= 256 && !token_id.empty()) {
      if (Error err = e_.store_->TakeToken(token_id, DigestOf(token), NowMs(), host, &rec, &taken)) {
        log::Printf("enrolment: %s", err.Text());
        resp->Clear();
        *refused = true;
        AuditEnrol("enrol", id, host, "-", peer, grpc::StatusCode::UNAVAILABLE, "store unavailable");
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "enrolment store unavailable; try again later");
      }
    }
    if (!taken) {
      resp->Clear();
      *refused = true;
      AuditEnrol("enrol", id, host, "-", peer, grpc::StatusCode::PERMISSION_DENIED, "token not valid");
      return Denied(kRefused);
    }
    // A token lets a new robot in, not a robot's identity be taken over:
    // a machine id with a certificate from here that has neither expired
    // nor been revoked is refused (its holder renews; a robot that lost
    // its key is revoked first). Told only to holders of a valid token.
    if (std::string why = AlreadyEnrolled(id); !why.empty()) {
      resp->Clear();
      *refused = true;
      AuditEnrol("enrol", id, host, rec.id, peer, grpc::StatusCode::FAILED_PRECONDITION, why);
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, why);
    }
    WaitUntilValid(cert);
    EnrolledRecord note{id, host, rec.id, peer, NowMs(), cert.not_after_s};
    if (Error err = e_.store_->NoteEnrolled(note)) log::Printf("enrolment: noting %s: %s", LogSafe(id), err.Text());
    AuditEnrol("enrol", id, host, rec.id, peer, grpc::StatusCode::OK);
    return grpc::Status::OK;
  }

  grpc::Status DoRenew(const std::string& peer, const std::string& chain, const pb::RenewRequest& req,
                       pb::CertificateResponse* resp, bool* refused) {
    std::string id;
    {
      // The machine id is the certificate's; Check then proves it.
      std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size())),
                                                   BIO_free);
      std::unique_ptr<X509, decltype(&X509_free)> leaf(
          chain.empty() ? nullptr : PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
      ERR_clear_error();
      if (leaf) {
        auto ids = SanUrisOf(leaf.get(), kMachineIdUriPrefix);
        if (ids.size() == 1) id = ids.front();
      }
    }
    std::string why, name;  // a renewal proves the name the current certificate proves, no other
    if (chain.empty()) {
      why = "no client certificate: renewal needs the robot's current certificate";
    } else if (id.empty()) {
      why = "the client certificate names no single machine id";
    } else {
      why = e_.renew_ca_->Check(chain, id, &name);
    }
    if (!why.empty()) {
      *refused = true;
      AuditEnrol("renew", id, "-", "-", peer, grpc::StatusCode::PERMISSION_DENIED, why);
      return Denied("renewal refused: " + why + " (an expired or revoked certificate needs a new token)");
    }
    SignedCertificate cert;
    if (grpc::Status st = Issue(id, name, req.csr_pem(), resp, &cert); !st.ok()) {
      *refused = true;
      AuditEnrol("renew", id, "-", "-", peer, st.error_code(), st.error_message());
      return st;
    }
    WaitUntilValid(cert);
    EnrolledRecord note{id, "", "", peer, NowMs(), cert.not_after_s};
    if (Error err = e_.store_->NoteEnrolled(note)) log::Printf("enrolment: noting %s: %s", LogSafe(id), err.Text());
    AuditEnrol("renew", id, "-", "-", peer, grpc::StatusCode::OK);
    return grpc::Status::OK;
  }

  Enrolment& e_;
};

// ---------------------------------------------------------------------------
// The operator side.

class Enrolment::AdminSide final : public pb::EnrolmentAdmin::Service {
 public:
  AdminSide(Enrolment& e, const OperatorAuth& auth) : e_(e), auth_(auth) {}

  grpc::Status CreateToken(grpc::ServerContext* ctx, const pb::CreateTokenRequest* req,
                           pb::CreateTokenResponse* resp) override {
    return Admin(ctx, "CreateToken", nullptr, [&](const std::string& who) -> grpc::Status {
      const int64_t ttl = req->ttl_seconds() == 0 ? 3600 : req->ttl_seconds();
      if (ttl < 1 || ttl > kMaxTtlSeconds) return Invalid("--ttl: from 1 s to 30 days");
      const int32_t uses = req->uses() == 0 ? 1 : req->uses();
      if (uses < 1 || uses > kMaxUses) return Invalid("--uses: from 1 to " + std::to_string(kMaxUses));
      if (!req->name_pattern().empty() && !PrintableName(req->name_pattern(), 256))
        return Invalid("--name-pattern: 1 to 256 printable characters");
      unsigned char id[8], secret[16];
      if (RAND_bytes(id, sizeof id) != 1 || RAND_bytes(secret, sizeof secret) != 1)
        return grpc::Status(grpc::StatusCode::INTERNAL, "no random bytes");
      const std::string token = Hex(id, sizeof id) + "." + Hex(secret, sizeof secret);
      OPENSSL_cleanse(secret, sizeof secret);
      TokenRecord rec;
      rec.id = Hex(id, sizeof id);
      rec.digest = DigestOf(token);
      rec.creator = who;
      rec.created_ms = NowMs();
      rec.expires_ms = rec.created_ms + ttl * 1000;
      rec.uses_left = uses;
      rec.name_pattern = req->name_pattern();
      if (Error err = e_.store_->AddToken(rec)) return Unavailable(err);
      resp->set_token(token);
      Fill(rec, resp->mutable_info());
      log::Printf("enrolment: token %s created by %s: %d uses, %s, expires in %d s", rec.id, LogSafe(who),
                  static_cast<int>(uses),
                  rec.name_pattern.empty() ? std::string("any host name") : "host names " + LogSafe(rec.name_pattern),
                  static_cast<int>(ttl));
      return grpc::Status::OK;
    });
  }

  grpc::Status ListTokens(grpc::ServerContext* ctx, const pb::ListTokensRequest*,
                          pb::ListTokensResponse* resp) override {
    return Admin(ctx, "ListTokens", nullptr, [&](const std::string&) -> grpc::Status {
      std::vector<TokenRecord> tokens;
      if (Error err = e_.store_->ListTokens(NowMs(), &tokens)) return Unavailable(err);
      for (const auto& t : tokens) Fill(t, resp->add_tokens());
      return grpc::Status::OK;
    });
  }

  grpc::Status RevokeToken(grpc::ServerContext* ctx, const pb::RevokeTokenRequest* req,
                           pb::RevokeTokenResponse*) override {
    return Admin(ctx, "RevokeToken", nullptr, [&](const std::string& who) -> grpc::Status {
      if (!PrintableName(req->id(), 64)) return Invalid("a token id is up to 64 printable characters");
      bool found = false;
      if (Error err = e_.store_->RemoveToken(req->id(), &found)) return Unavailable(err);
      if (!found) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no token with id " + LogSafe(req->id(), 64));
      log::Printf("enrolment: token %s revoked by %s", LogSafe(req->id(), 64), LogSafe(who));
      return grpc::Status::OK;
    });
  }

  grpc::Status RevokeRobot(grpc::ServerContext* ctx, const pb::RevokeRobotRequest* req,
                           pb::RevokeRobotResponse* resp) override {
    std::string machine_id = req->robot();
    return Admin(ctx, "RevokeRobot", &machine_id, [&](const std::string& who) -> grpc::Status {
      // A connected robot may be named by its name; anything else is taken
      // for a machine id (the robot need not be connected).
      if (e_.registry_ != nullptr && !req->robot().empty()) {
        std::shared_ptr<tunnelclient::AcceptedTunnel> t;
        RobotInfo info;
        if (!e_.registry_->Resolve(req->robot(), &t, &info)) machine_id = info.machine_id;
      }
      if (!ValidMachineId(machine_id))
        return Invalid("\"" + LogSafe(req->robot(), 128) + "\" is neither a connected robot's name nor a machine id");
      if (!e_.store_->Durable()) {
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                            "revocations need --state-dir or --registry redis://... on the gateway (kept in memory, "
                            "they would be lost at a restart)");
      }
      const int64_t at = NowMs() / 1000;
      if (Error err = e_.store_->AddRevocation(machine_id, at)) return Unavailable(err);
      e_.revoked_.Raise(machine_id, at);
      const bool ended = e_.EndRevoked(machine_id, at);
      log::Printf("enrolment: robot %s revoked by %s (certificates issued until now are refused)%s",
                  LogSafe(machine_id), LogSafe(who), ended ? "; its tunnel was ended" : "");
      resp->set_machine_id(machine_id);
      *resp->mutable_revoked_at() = Ts(at * 1000);
      resp->set_tunnel_ended(ended);
      return grpc::Status::OK;
    });
  }

 private:
  static grpc::Status Invalid(const std::string& text) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text);
  }
  static grpc::Status Unavailable(const Error& err) {
    log::Printf("enrolment: %s", err.Text());
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, err.Text());
  }
  static void Fill(const TokenRecord& t, pb::Token* out) {
    out->set_id(t.id);
    out->set_creator(t.creator);
    *out->mutable_created_at() = Ts(t.created_ms);
    *out->mutable_expires_at() = Ts(t.expires_ms);
    out->set_uses_left(static_cast<int32_t>(t.uses_left));
    out->set_name_pattern(t.name_pattern);
  }

  // Authenticates and authorises the operator, runs `fn`, audits.
  // `robot`: the robot the call is about, for the audit (null: none).
  grpc::Status Admin(grpc::ServerContext* ctx, const char* method, const std::string* robot,
                     const std::function<grpc::Status(const std::string& who)>& fn) {
    std::string who, policy_name;
    grpc::Status st;
    if (Error err = auth_.Authenticate(*ctx, &who, &policy_name)) {
      st = AuthRefusal(err);
      who = std::string(kUnauthenticated);
    } else if (!MayAdministerEnrolment(auth_, policy_name)) {
      st = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "enrolment needs the admin right");
    } else {
      st = fn(who);
    }
    Audit(who.empty() ? "-" : who, robot ? *robot : "-", std::string("/robot_pty.enrol.v1.EnrolmentAdmin/") + method,
          st.error_code());
    return st;
  }

  Enrolment& e_;
  const OperatorAuth& auth_;
};

// ---------------------------------------------------------------------------

Error Enrolment::Start(const Options& options, const OperatorAuth& auth, std::unique_ptr<Enrolment>* out) {
  std::unique_ptr<Enrolment> e(new Enrolment());
  std::chrono::milliseconds lifetime, pace;
  if (!ParseEnrolDuration(options.enrol_lifetime, &lifetime) || lifetime < std::chrono::minutes(1))
    return Error::Plain("--enrol-lifetime: a duration of a minute or more, such as 30d or 12h");
  if (!ParseEnrolDuration(options.enrol_pace, &pace) || pace > std::chrono::minutes(1))
    return Error::Plain("--enrol-pace: a duration up to 1m, such as 1s or 200ms");
  e->lifetime_ = std::chrono::duration_cast<std::chrono::seconds>(lifetime);
  e->pace_ = pace;
  if (options.enrol_ca_cert.empty() != options.enrol_ca_key.empty())
    return Error::Plain("--enrol-ca-cert and --enrol-ca-key go together");
  if (!options.enrol_ca_cert.empty()) {
    if (Error err = EnrolCa::Load(options.enrol_ca_cert, options.enrol_ca_key, &e->ca_)) return err;
    if (Error err = RobotCa::Load(e->ca_->CertPem(), &e->renew_ca_)) return Error::Wrap(err, "--enrol-ca-cert");
  }
  const bool redis = options.registry.starts_with("redis://") || options.registry.starts_with("rediss://");
  if (redis) {
    if (Error err = OpenRedisStore(options.registry, options.registry_auth, options.registry_ca, &e->store_)) {
      return Error::Wrap(err, "--registry");
    }
    e->shared_ = true;
  } else {
    std::unique_ptr<LocalStore> local;
    if (Error err = LocalStore::Open(options.state_dir, &local)) return Error::Wrap(err, "--state-dir");
    e->store_ = std::move(local);
  }
  e->pacer_ = std::make_unique<EnrolPacer>(pace, 8, 512);
  e->robot_side_ = std::make_unique<RobotSide>(*e);
  e->admin_side_ = std::make_unique<AdminSide>(*e, auth);
  Enrolment* self = e.get();
  if (e->renew_ca_) e->renew_ca_->SetRevocations([self](std::string_view id) { return self->revoked_.RevokedAt(id); });
  uint64_t version = 0;
  if (Error err = e->Refresh(&version)) log::Printf("enrolment: revocation list not read yet: %s", err.Text());
  if (e->shared_) e->poller_ = std::thread([self] { self->Poll(); });
  *out = std::move(e);
  return {};
}

Enrolment::~Enrolment() { Shutdown(); }

void Enrolment::Attach(RobotCa* robot_ca) {
  if (robot_ca != nullptr) robot_ca->SetRevocations([this](std::string_view id) { return revoked_.RevokedAt(id); });
}

grpc::Service* Enrolment::RobotService() { return ca_ ? robot_side_.get() : nullptr; }
grpc::Service* Enrolment::AdminService() { return admin_side_.get(); }

void Enrolment::LogSetup(bool robots_checked) const {
  if (ca_ && !robots_checked) {
    log::Printf(
        "warning: enrolment signs robots' certificates, but this gateway does not check robots' certificates "
        "(no --robot-ca): give --robot-ca the enrolment CA");
  }
  if (ca_) {
    log::Printf(
        "enrolment: robots enrol with join tokens on the robot listener; certificates for %d s, refusals "
        "paced %d ms per address; state in %s",
        static_cast<int>(lifetime_.count()), static_cast<int>(pace_.count()), store_->Describe());
  } else {
    log::Printf("enrolment: off (no --enrol-ca-cert); revocation list in %s", store_->Describe());
  }
}

void Enrolment::Shutdown() {
  {
    sync::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  if (poller_.joinable()) poller_.join();
}

bool Enrolment::EndRevoked(const std::string& machine_id, int64_t at) {
  if (registry_ == nullptr) return false;
  std::shared_ptr<tunnelclient::AcceptedTunnel> t;
  RobotInfo info;
  if (registry_->Resolve(machine_id, &t, &info) || info.machine_id != machine_id || !t) return false;
  if (LeafNotBefore(t->PeerCertificates()) > at) return false;  // a certificate issued since
  t->End(rpc::Status{rpc::Code::kPermissionDenied, "robot revoked: its certificate is no longer accepted", nullptr},
         "robot revoked");
  return true;
}

Error Enrolment::Refresh(uint64_t* version) {
  std::map<std::string, int64_t> list;
  if (Error err = store_->Revocations(&list, version)) return err;
  for (const auto& [id, at] : list) {
    if (revoked_.Raise(id, at) && EndRevoked(id, at)) {
      log::Printf("enrolment: robot %s revoked on another gateway; its tunnel here was ended", LogSafe(id));
    }
  }
  return {};
}

void Enrolment::Poll() {
  uint64_t seen = 0;
  bool read = false, failing = false;
  for (;;) {
    {
      sync::MutexLock lock(mu_);
      if (cv_.WaitFor(lock, std::chrono::seconds(1), [&]() RPA_NO_THREAD_SAFETY_ANALYSIS { return stop_; })) return;
    }
    uint64_t version = 0;
    Error err = store_->RevocationsVersion(&version);
    if (!err && (!read || version != seen)) err = Refresh(&version);
    if (err) {
      if (!failing) log::Printf("enrolment: revocation list unavailable: %s (retrying every second)", err.Text());
      failing = true;
      continue;
    }
    if (failing) log::Printf("enrolment: revocation list readable again");
    failing = false;
    read = true;
    seen = version;
  }
}

}  // namespace rpa::gateway
