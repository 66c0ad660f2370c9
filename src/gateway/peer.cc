#include "gateway/peer.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/auth_metadata_processor.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <optional>
#include <set>

#include "gateway/headers.h"
#include "log/log.h"
#include "rpc/grpc_status.h"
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
// write to the operator is outstanding. The object deletes itself when both
// halves are done.
class PeerRelay final : public grpc::ServerGenericBidiReactor {
 public:
  PeerRelay(grpc::GenericCallbackServerContext* ctx, std::string robot) : ctx_(ctx), robot_(std::move(robot)) {}

  // Refuses the call with `status` (after authentication).
  void Refuse(std::string identity, grpc::Status status) {
    identity_ = std::move(identity);
    {
      sync::MutexLock lock(mu_);
      code_ = status.error_code();
    }
    Finish(std::move(status));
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
    }
    stub_ = std::make_unique<grpc::GenericStub>(std::move(channel));
    stub_->PrepareBidiStreamingCall(&cctx_, ctx_->method(), grpc::StubOptions(), &client_);
    client_.AddMultipleHolds(2);  // the read side and the write side
    client_.StartCall();
    StartRead(&up_);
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
    if (ok) return client_.StartRead(&down_);
    cctx_.TryCancel();
    client_.RemoveHold();  // the read side: no read is started any more
  }

  void OnWriteDone(bool ok) override {
    std::optional<grpc::Status> fin;
    bool client_done;
    {
      sync::MutexLock lock(mu_);
      writing_ = false;
      fin.swap(pending_);
      client_done = client_done_;
    }
    if (fin) return DoFinish(std::move(*fin));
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
    }
    if (started) cctx_.TryCancel();
  }

  void OnDone() override {
    grpc::StatusCode code;
    {
      sync::MutexLock lock(mu_);
      code = code_;
    }
    Audit(identity_, robot_, ctx_->method(), code);
    Done();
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
    {
      sync::MutexLock lock(mu_);
      writing_ = true;
    }
    StartWrite(&down_);
  }

  void PeerWrote(bool ok) {
    if (ok) return StartRead(&up_);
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
    bool now;
    {
      sync::MutexLock lock(mu_);
      client_done_ = true;
      code_ = status.error_code();
      now = !writing_;
      if (!now) pending_ = status;
    }
    if (now) DoFinish(std::move(status));
    Done();
  }

  void DoFinish(grpc::Status status) { Finish(std::move(status)); }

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

  void Done() {
    bool last;
    {
      sync::MutexLock lock(mu_);
      ++dones_;
      last = dones_ == (client_started_ ? 2 : 1);
    }
    if (last) delete this;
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
  bool got_headers_ RPA_GUARDED_BY(mu_) = false;
  bool writing_ RPA_GUARDED_BY(mu_) = false;         // a write to the operator is outstanding
  bool write_released_ RPA_GUARDED_BY(mu_) = false;  // the write hold is (being) given up
  bool release_pending_ RPA_GUARDED_BY(mu_) = false;
  int entering_ RPA_GUARDED_BY(mu_) = 0;  // threads inside a Start* of the peer's half
  std::optional<grpc::Status> pending_ RPA_GUARDED_BY(mu_);
  grpc::StatusCode code_ RPA_GUARDED_BY(mu_) = grpc::StatusCode::UNKNOWN;
  int dones_ RPA_GUARDED_BY(mu_) = 0;
};

// With --peer-names, only the fleet's gateways may call the peer listener:
// a certificate from --peer-ca for another name is refused before its call
// reaches the forwarder.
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

grpc::ServerGenericBidiReactor* PeerRouter::MaybeRelay(grpc::GenericCallbackServerContext* ctx,
                                                       const OperatorAuth& auth) {
  std::vector<std::string> robots;
  for (const auto& [k, v] : ctx->client_metadata()) {
    std::string_view key(k.data(), k.size());
    if (key == kHopKey) return nullptr;  // relayed once already: served here or nowhere
    if (key == kRobotKey) robots.emplace_back(v.data(), v.size());
  }
  if (robots.size() != 1) return nullptr;
  const std::string& selector = robots.front();

  std::shared_ptr<tunnelclient::AcceptedTunnel> tunnel;
  RobotInfo local;
  rpc::Error local_err = registry_.Resolve(selector, &tunnel, &local);
  tunnel.reset();
  if (!local_err && local.machine_id == selector) return nullptr;

  std::vector<FleetRecord> named;
  std::optional<FleetRecord> target;
  for (auto& r : directory_.Remote()) {
    if (r.robot.machine_id == selector) {
      target = std::move(r);
      break;
    }
    if (r.robot.name == selector) named.push_back(std::move(r));
  }
  if (!target) {
    if (named.empty()) return nullptr;  // ours, or nobody's: answered here
    const bool local_named =
        !local_err || (local_err.status() && local_err.status()->code == rpc::Code::kFailedPrecondition);
    if (named.size() == 1 && !local_named) {
      target = std::move(named.front());
    } else {
      std::string ids;
      if (!local_err) ids = local.machine_id;
      for (const auto& r : named) ids += (ids.empty() ? "" : ", ") + r.robot.machine_id;
      auto* r = new PeerRelay(ctx, LogSafe(selector, 128));
      std::string identity;
      if (rpc::Error err = auth.Authenticate(*ctx, &identity)) {
        r->Refuse("unauthenticated", AuthRefusal(err));
      } else {
        r->Refuse(identity, grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                         "robot name \"" + LogSafe(selector, 128) +
                                             "\" is ambiguous: several robots of the fleet have it (machine ids " +
                                             ids + "); name one by its machine id"));
      }
      return r;
    }
  }
  auto* r = new PeerRelay(ctx, target->robot.machine_id);
  std::string identity;
  if (rpc::Error err = auth.Authenticate(*ctx, &identity)) {
    r->Refuse("unauthenticated", AuthRefusal(err));
    return r;
  }
  r->Begin(identity, self_, target->owner, ChannelTo(target->owner, target->owner_name));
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
                        WorkerPool& pool, std::shared_ptr<Access> access, const Settings& settings, Hubs* hubs,
                        std::shared_ptr<OperatorCalls> operator_calls, std::unique_ptr<Fleet>* out) {
  std::unique_ptr<Fleet> f(new Fleet(registry));
  f->peer_auth_.SetAccess(std::move(access));
  if (options.registry.empty() || options.registry == "memory") {
    f->directory_ = std::make_unique<MemoryDirectory>();
    registry.SetFleet(f->directory_.get());
    *out = std::move(f);
    return {};
  }
  std::string peer_ca;
  if (rpc::Error err = ReadSmallFile(options.peer_ca, &peer_ca)) return rpc::Error::Plain("--peer-ca: " + err.Text());

  f->peer_forwarder_ =
      std::make_unique<Forwarder>(registry, pool, f->peer_auth_, settings, hubs, std::move(operator_calls));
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
  // only itself (headers.h; the forwarder checks each call).
  ApplyTransportMetadataLimit(b);
  b.RegisterCallbackGenericService(f->peer_forwarder_.get());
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
