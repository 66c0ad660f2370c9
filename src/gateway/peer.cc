#include "gateway/peer.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/auth_metadata_processor.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <optional>
#include <set>

#include "gateway/audit.h"
#include "gateway/call_counts.h"
#include "gateway/headers.h"
#include "log/log.h"
#include "rpc/grpc_status.h"
#include "rpc/reactor_lifetime.h"
#include "sys/metadata.h"

namespace rpa::gateway {
namespace {

using Bytes = grpc::ByteBuffer;

// Metadata of one call that may be copied onto another.
bool Copyable(std::string_view key, std::string_view value) {
  return !IsReservedKey(key) && key != "authorization" && !IsFleetKey(key) && sys::IsLegalMetadataKey(key) &&
         sys::IsLegalMetadataValue(key, value);
}

// One operator call relayed to the gateway that holds its robot: the
// operator's half (this server reactor) and the peer's half (`client_`),
// each message of one passed to the other once the previous one is through.
//
// Holds on the peer's half keep it from finishing while this side may still
// start an operation on it: the read hold until the peer's stream has ended
// or the operator's side broke; the write hold until the operator has sent
// everything (or the peer's stream ended). The operator's call is finished
// with the peer's status and trailers once the peer's half is done and no
// write to the operator is outstanding (rpc::ReactorLifetime: a write holds
// the finish back). The relay keeps itself until the operator's half is
// done, and the peer's half keeps it until that is done too.
class PeerRelay final : public grpc::ServerGenericBidiReactor, public std::enable_shared_from_this<PeerRelay> {
 public:
  PeerRelay(grpc::GenericCallbackServerContext* ctx, std::string robot, CallPlaces places)
      : ctx_(ctx), robot_(std::move(robot)), places_(std::move(places)) {}

  // `places`: the call's in its operator's count, given back as it ends.
  static PeerRelay* Create(grpc::GenericCallbackServerContext* ctx, std::string robot, CallPlaces places) {
    auto r = std::make_shared<PeerRelay>(ctx, std::move(robot), std::move(places));
    sync::MutexLock lock(r->mu_);
    r->life_.Keep(r);
    return r.get();
  }

  // Refuses the call with `status` (after authentication).
  void Refuse(std::string identity, grpc::Status status) {
    identity_ = std::move(identity);
    End(std::move(status));
  }

  void Begin(std::string identity, const std::string& self, const std::string& owner,
             std::shared_ptr<grpc::Channel> channel) {
    identity_ = std::move(identity);
    owner_ = owner;
    HeaderList headers;
    for (const auto& [k, v] : ctx_->client_metadata()) {
      std::string_view key(k.data(), k.size()), value(v.data(), v.size());
      if (Copyable(key, value)) headers.emplace_back(key, value);
    }
    headers.emplace_back(kHopKey, self);
    headers.emplace_back(kRelayedForKey, LogSafe(identity_, 256));
    // The peer takes calls up to the same limit: a call that the keys added
    // here would take over it is refused here, with the status the peer
    // would give it, and never reaches the connection the peer's calls share.
    if (rpc::Error err = CheckMetadataSize(MetadataSize(headers), "the call's metadata with the keys that relay it")) {
      return Refuse(identity_, rpc::ToGrpc(err));
    }
    for (auto& [key, value] : headers) cctx_.AddMetadata(std::move(key), std::move(value));
    cctx_.set_deadline(ctx_->deadline());
    {
      sync::MutexLock lock(mu_);
      client_started_ = true;
      client_keep_ = shared_from_this();
    }
    stub_ = std::make_unique<grpc::GenericStub>(std::move(channel));
    stub_->PrepareBidiStreamingCall(&cctx_, ctx_->method(), grpc::StubOptions(), &client_);
    client_.AddMultipleHolds(2);  // the read side and the write side
    client_.StartCall();
    Enter([&] { StartRead(&up_); });
  }

  // --- the operator's half ---

  void OnReadDone(bool ok) override {
    {
      sync::MutexLock lock(mu_);
      if (write_released_) return;
      if (!ok) {
        write_released_ = true;
      } else {
        ++entering_;
      }
    }
    if (!ok) {  // the operator sends no more
      client_.StartWritesDone();
      client_.RemoveHold();
      return;
    }
    client_.StartWrite(&up_);
    LeaveClient();
  }

  void OnSendInitialMetadataDone(bool ok) override {
    Unhold();
    if (ok) return client_.StartRead(&down_);
    cctx_.TryCancel();
    client_.RemoveHold();  // the read side: no read is started any more
  }

  void OnWriteDone(bool ok) override {
    bool client_done;
    {
      sync::MutexLock lock(mu_);
      client_done = client_done_;
    }
    Unhold();  // a finish that waited for this write runs now
    if (client_done) return;
    if (ok) return client_.StartRead(&down_);
    cctx_.TryCancel();
    client_.RemoveHold();
  }

  void OnCancel() override {
    bool started;
    {
      sync::MutexLock lock(mu_);
      started = client_started_;
      cancelled_ = true;
    }
    if (started) cctx_.TryCancel();
  }

  void OnDone() override {
    grpc::StatusCode code;
    std::shared_ptr<PeerRelay> self;  // dropped last, after the lock
    {
      sync::MutexLock lock(mu_);
      // The operator's cancel (or deadline) ended the call, whatever the
      // peer's answer that raced it said: audited as the operator saw it.
      code = cancelled_ ? OperatorCalls::Cancelled(ctx_->deadline()).error_code() : code_;
      self = life_.Release();
    }
    Audit(identity_, robot_, ctx_->method(), code);
  }

 private:
  // --- the peer's half ---
  class Client final : public grpc::ClientBidiReactor<Bytes, Bytes> {
   public:
    explicit Client(PeerRelay* r) : r_(r) {}
    void OnReadInitialMetadataDone(bool ok) override { r_->PeerHeaders(ok); }
    void OnReadDone(bool ok) override { r_->PeerRead(ok); }
    void OnWriteDone(bool ok) override { r_->PeerWrote(ok); }
    void OnWritesDoneDone(bool) override {}
    void OnDone(const grpc::Status& s) override { r_->PeerDone(s); }

   private:
    PeerRelay* const r_;
  };

  void PeerHeaders(bool ok) {
    if (!ok) {
      client_.RemoveHold();  // the read side: the call failed before any header
      return;
    }
    {
      sync::MutexLock lock(mu_);
      got_headers_ = true;
    }
    for (const auto& [k, v] : cctx_.GetServerInitialMetadata()) {
      std::string_view key(k.data(), k.size()), value(v.data(), v.size());
      if (Copyable(key, value)) ctx_->AddInitialMetadata(std::string(key), std::string(value));
    }
    if (!HoldFinish()) {
      client_.RemoveHold();
      return;
    }
    StartSendInitialMetadata();
  }

  void PeerRead(bool ok) {
    if (!ok) {
      // The peer's stream has ended: nothing more to read, and what the
      // operator still sends has nowhere to go.
      client_.RemoveHold();
      ReleaseWriteSide();
      return;
    }
    if (!HoldFinish()) {
      client_.RemoveHold();
      ReleaseWriteSide();
      return;
    }
    StartWrite(&down_);
  }

  void PeerWrote(bool ok) {
    if (ok && Enter([&] { StartRead(&up_); })) return;
    ReleaseWriteSide();
  }

  void PeerDone(const grpc::Status& s) {
    grpc::Status status = s;
    bool got_headers;
    {
      sync::MutexLock lock(mu_);
      got_headers = got_headers_;
    }
    if (!got_headers && s.error_code() == grpc::StatusCode::UNAVAILABLE) {
      status =
          grpc::Status(grpc::StatusCode::UNAVAILABLE, "robot " + robot_ + " is held by gateway " + LogSafe(owner_) +
                                                          ", which cannot be reached: " + s.error_message());
    }
    for (const auto& [k, v] : cctx_.GetServerTrailingMetadata()) {
      std::string_view key(k.data(), k.size()), value(v.data(), v.size());
      if (Copyable(key, value)) ctx_->AddTrailingMetadata(std::string(key), std::string(value));
    }
    std::shared_ptr<PeerRelay> keep;  // the peer's half's hold on the relay, dropped last
    {
      sync::MutexLock lock(mu_);
      client_done_ = true;
      keep = std::move(client_keep_);
    }
    End(std::move(status));
  }

  // The operator's call ends with `status` (the first end counts), once no
  // write to the operator is outstanding.
  void End(grpc::Status status) RPA_EXCLUDES(mu_) {
    std::optional<grpc::Status> now;
    std::shared_ptr<PeerRelay> keep;  // until Finish has returned
    CallPlaces places;
    {
      sync::MutexLock lock(mu_);
      const grpc::StatusCode code = status.error_code();
      if (!life_.End(std::move(status), &now, &keep)) return;
      code_ = code;
      places = places_.Take();
    }
    // Not counted from here, before its operator can see it end.
    places.Release();
    if (now) Finish(std::move(*now));
  }

  // Around a write to the operator: its finish waits for the write's end.
  bool HoldFinish() RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return life_.Hold();
  }
  void Unhold() {
    life_.Unhold([this](grpc::Status st) { Finish(std::move(st)); });
  }
  template <class Op>
  bool Enter(Op op) RPA_EXCLUDES(mu_) {
    return life_.Enter(op, [this](grpc::Status st) { Finish(std::move(st)); });
  }

  void ReleaseWriteSide() {
    bool remove;
    {
      sync::MutexLock lock(mu_);
      if (write_released_) return;
      write_released_ = true;
      remove = entering_ == 0;
      if (!remove) release_pending_ = true;
    }
    if (remove) client_.RemoveHold();
  }

  void LeaveClient() {
    bool remove;
    {
      sync::MutexLock lock(mu_);
      --entering_;
      remove = entering_ == 0 && release_pending_;
      if (remove) release_pending_ = false;
    }
    if (remove) client_.RemoveHold();
  }

  grpc::GenericCallbackServerContext* const ctx_;
  const std::string robot_;
  std::string identity_;  // set before the first callback
  std::string owner_;
  grpc::ClientContext cctx_;
  std::unique_ptr<grpc::GenericStub> stub_;
  Client client_{this};
  Bytes up_;    // operator -> peer: read, then written, one at a time
  Bytes down_;  // peer -> operator

  sync::Mutex mu_;
  bool client_started_ RPA_GUARDED_BY(mu_) = false;
  bool client_done_ RPA_GUARDED_BY(mu_) = false;
  std::shared_ptr<PeerRelay> client_keep_ RPA_GUARDED_BY(mu_);  // the peer's half keeps the relay
  bool got_headers_ RPA_GUARDED_BY(mu_) = false;
  bool write_released_ RPA_GUARDED_BY(mu_) = false;  // the write hold is (being) given up
  bool release_pending_ RPA_GUARDED_BY(mu_) = false;
  int entering_ RPA_GUARDED_BY(mu_) = 0;  // threads inside a Start* of the peer's half
  grpc::StatusCode code_ RPA_GUARDED_BY(mu_) = grpc::StatusCode::UNKNOWN;
  bool cancelled_ RPA_GUARDED_BY(mu_) = false;  // the operator's call was cancelled
  CallPlaces places_ RPA_GUARDED_BY(mu_);       // in its operator's count
  // Under mu_ (Enter takes it itself).
  rpc::ReactorLifetime<PeerRelay, grpc::Status> life_{mu_};
};

// With --peer-names, only the fleet's gateways may call the peer listener:
// a certificate from --peer-ca for another name is refused before its call
// reaches the router.
class GatewaysOnly final : public grpc::AuthMetadataProcessor {
 public:
  explicit GatewaysOnly(std::set<std::string> names) : names_(std::move(names)) {}
  bool IsBlocking() const override { return false; }
  // The same rule as for the owner of an entry (fleet_entry.h): the
  // certificate names one of the gateways, exactly.
  grpc::Status Process(const InputMetadata&, grpc::AuthContext* ctx, OutputMetadata*, OutputMetadata*) override {
    for (const auto& pem : ctx->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME)) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                    BIO_free);
      std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                       X509_free);
      for (const auto& name : names_) {
        if (cert && X509_check_host(cert.get(), name.data(), name.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) == 1) {
          return grpc::Status::OK;
        }
      }
    }
    ERR_clear_error();
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "this certificate is not one of the fleet's gateways");
  }

 private:
  const std::set<std::string> names_;
};

}  // namespace

PeerTarget PeerRouter::Locate(const grpc::GenericCallbackServerContext& ctx) const {
  std::vector<std::string> robots;
  for (const auto& [k, v] : ctx.client_metadata()) {
    std::string_view key(k.data(), k.size());
    if (key == kHopKey) return {};  // relayed once already: served here or nowhere
    if (key == kRobotKey) robots.emplace_back(v.data(), v.size());
  }
  if (robots.size() != 1) return {};
  const std::string& selector = robots.front();

  std::shared_ptr<tunnelclient::AcceptedTunnel> tunnel;
  RobotInfo local;
  rpc::Error local_err = registry_.Resolve(selector, &tunnel, &local);
  tunnel.reset();
  if (!local_err && local.machine_id == selector) return {};

  std::vector<FleetRecord> named;
  PeerTarget out;
  for (auto& r : directory_.Remote()) {
    if (r.robot.machine_id == selector) {
      out.kind = PeerTarget::Kind::kThere;
      out.record = std::move(r);
      return out;
    }
    if (r.robot.name == selector) named.push_back(std::move(r));
  }
  if (named.empty()) return {};  // ours, or nobody's: answered here
  const bool local_named =
      !local_err || (local_err.status() && local_err.status()->code == rpc::Code::kFailedPrecondition);
  if (named.size() == 1 && !local_named) {
    out.kind = PeerTarget::Kind::kThere;
    out.record = std::move(named.front());
    return out;
  }
  std::string ids;
  if (!local_err) ids = local.machine_id;
  for (const auto& r : named) ids += (ids.empty() ? "" : ", ") + r.robot.machine_id;
  out.kind = PeerTarget::Kind::kAmbiguous;
  out.why = "robot name \"" + LogSafe(selector, 128) +
            "\" is ambiguous: several robots of the fleet have it (machine ids " + ids +
            "); name one by its machine id";
  return out;
}

grpc::ServerGenericBidiReactor* PeerRouter::Relay(grpc::GenericCallbackServerContext* ctx, Admission admission,
                                                  const PeerTarget& target) {
  auto* r = PeerRelay::Create(ctx, target.record.robot.machine_id, std::move(admission.call.places));
  r->Begin(admission.facts.identity, self_, target.record.owner,
           ChannelTo(target.record.owner, target.record.owner_name));
  return r;
}

std::shared_ptr<grpc::Channel> PeerRouter::ChannelTo(const std::string& owner, const std::string& name) {
  const std::string key = name + " at " + owner;
  sync::MutexLock lock(mu_);
  if (auto it = channels_.find(key); it != channels_.end()) return it->second;
  // Owners come and go with their gateways; a fleet has few.
  if (channels_.size() >= 64) channels_.clear();
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = peer_ca_;
  tls.pem_private_key = key_;
  tls.pem_cert_chain = cert_;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  // The peer's headers and trailers (a robot's, passed on) never close the
  // connection that every call relayed there shares (headers.h).
  ApplyTransportMetadataLimit(args);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  // The gateway that answers must show a certificate for the owner the
  // entry names, whatever the address: any other certificate of the fleet
  // is refused in the handshake, before a byte of the call is sent.
  args.SetSslTargetNameOverride(name);
  auto ch = grpc::CreateCustomChannel(owner, grpc::SslCredentials(tls), args);
  channels_.emplace(key, ch);
  return ch;
}

rpc::Error Fleet::Start(const Options& options, const std::string& cert, const std::string& key, Registry& registry,
                        std::shared_ptr<Access> access, const Settings& settings, const CallsFor& calls_for,
                        std::unique_ptr<Fleet>* out) {
  std::unique_ptr<Fleet> f(new Fleet(registry));
  f->peer_auth_.SetAccess(std::move(access));
  if (options.registry.empty() || options.registry == "memory") {
    f->directory_ = std::make_unique<LoneDirectory>();
    registry.SetFleet(f->directory_.get());
    *out = std::move(f);
    return {};
  }
  std::string peer_ca;
  if (rpc::Error err = ReadSmallFile(options.peer_ca, &peer_ca)) return rpc::Error::Plain("--peer-ca: " + err.Text());

  std::set<std::string> names;
  for (size_t at = 0; at <= options.peer_names.size() && !options.peer_names.empty();) {
    size_t comma = options.peer_names.find(',', at);
    if (comma == std::string::npos) comma = options.peer_names.size();
    std::string name = options.peer_names.substr(at, comma - at);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    if (!name.empty()) names.insert(name);
    at = comma + 1;
  }
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_key_cert_pairs.push_back({key, cert});
  tls.pem_root_certs = peer_ca;
  grpc::ServerBuilder b;
  int port = 0;
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  auto peer_creds = grpc::SslServerCredentials(tls);
  if (!names.empty()) peer_creds->SetAuthMetadataProcessor(std::make_shared<GatewaysOnly>(names));
  b.AddListeningPort(options.peer_listen, peer_creds, &port);
  // Many operators' calls share a peer's connection: an oversized one ends
  // only itself (headers.h; the router checks each call).
  ApplyTransportMetadataLimit(b);
  b.RegisterCallbackGenericService(calls_for(f->peer_auth_));
  b.SetMaxReceiveMessageSize(-1);
  f->peer_server_ = b.BuildAndStart();
  if (!f->peer_server_ || port == 0) {
    return rpc::Error::Plain("cannot listen for peers on " + options.peer_listen +
                             " (address in use or not valid, or --peer-ca is not a usable CA)");
  }
  f->peer_address_ = options.peer_advertise.empty() ? WithPort(options.peer_listen, port) : options.peer_advertise;

  RedisDirectoryOptions dopts;
  dopts.url = options.registry;
  dopts.owner = f->peer_address_;
  auto fail = [&](rpc::Error err) {
    f->peer_server_->Shutdown(std::chrono::system_clock::now());
    return err;
  };
  std::unique_ptr<EntrySigner> signer;
  std::unique_ptr<EntryVerifier> verifier;
  if (rpc::Error err = EntrySigner::Create(cert, key, &signer)) return fail(err);
  if (!names.empty() && !names.contains(signer->identity())) {
    return fail(rpc::Error::Plain("--peer-names does not name this gateway (its certificate names it \"" +
                                  signer->identity() + "\"): the other gateways would not believe its entries"));
  }
  if (rpc::Error err = EntryVerifier::Create(peer_ca, std::move(names), &verifier)) return fail(err);
  dopts.signer = std::move(signer);
  dopts.verifier = std::move(verifier);
  if (rpc::Error err =
          redis::ReadRegistrySecrets(options.registry_auth, options.registry_ca, &dopts.credentials, &dopts.ca_pem)) {
    return fail(err);
  }
  dopts.max_remote = settings.max_fleet_robots;
  if (rpc::Error err = StartRedisDirectory(dopts, &f->directory_)) return fail(err);
  f->router_ = std::make_unique<PeerRouter>(registry, *f->directory_, f->peer_address_, peer_ca, cert, key);
  registry.SetFleet(f->directory_.get());
  log::Printf("fleet: shared registry %s%s; peers call this gateway on %s (mutual TLS, CA %s)", options.registry,
              options.registry_auth.empty() ? "" : " (credentials from " + options.registry_auth + ")",
              f->peer_address_, options.peer_ca);
  *out = std::move(f);
  return {};
}

void Fleet::Shutdown(std::chrono::system_clock::time_point deadline) {
  if (peer_server_) peer_server_->Shutdown(deadline);
}

Fleet::~Fleet() {
  Shutdown(std::chrono::system_clock::now());
  registry_.SetFleet(nullptr);
}

}  // namespace rpa::gateway
