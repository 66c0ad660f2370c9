#include "agent/driver.h"

#include <grpcpp/grpcpp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "agent/tcp_liveness.h"
#include "grpctunnel/reverse_server.h"
#include "log/log.h"
#include "reflection/reflection.h"
#include "robotpty/robotpty.h"
#include "sys/file.h"
#include "sys/metadata.h"

namespace rpa::agent {
namespace {

// Reads a whole file; errors read like "open PATH: No such file or directory"
// or "read PATH: Is a directory".
rpc::Error ReadFile(const std::string& path, std::string* out) {
  if (sys::ReadFailure f = sys::ReadFile(path, out)) return rpc::Error::Errno(std::string(f.op) + " " + path, f.errnum);
  return {};
}

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The reflection service of the process; its list of served services is
// refreshed on every pass (it is the same list each time).
reflection::ServerReflection& ProcessReflection() {
  static auto* refl = new reflection::ServerReflection();
  return *refl;
}

}  // namespace

rpc::Error LoadRootCertificates(const std::string& path, std::string* pem) {
  std::string bundle;
  if (rpc::Error err = ReadFile(path, &bundle)) return err;

  // Certificates that do not parse are skipped, as a bundle may hold other
  // PEM blocks; gRPC gets only the good ones.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size())),
                                               BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  int count = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        if (PEM_write_bio_X509(out.get(), cert) == 1) ++count;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  if (count == 0) return rpc::Error::Plain("credentials: failed to append certificates");
  char* buf = nullptr;
  long n = BIO_get_mem_data(out.get(), &buf);
  pem->assign(buf, static_cast<size_t>(n));
  return {};
}

rpc::Error LoadRobotCertificate(const std::string& certPath, const std::string& keyPath, std::string* certPem,
                                std::string* keyPem) {
  certPem->clear();
  keyPem->clear();
  auto present = [](const std::string& path, bool* there) -> rpc::Error {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      *there = true;
      return {};
    }
    if (errno == ENOENT) {
      *there = false;
      return {};
    }
    return rpc::Error::Errno("robot certificate: stat " + path, errno);
  };
  bool haveCert = false, haveKey = false;
  if (rpc::Error err = present(certPath, &haveCert)) return err;
  if (rpc::Error err = present(keyPath, &haveKey)) return err;
  if (!haveCert && !haveKey) return {};
  // Half a pair is a mistake of the set-up, not a robot without a
  // certificate: dialling on without one would hide it.
  if (!haveCert) return rpc::Error::Plain("robot certificate: " + keyPath + " is there but " + certPath + " is not");
  if (!haveKey) return rpc::Error::Plain("robot certificate: " + certPath + " is there but " + keyPath + " is not");

  std::string cert, key;
  if (rpc::Error err = ReadFile(certPath, &cert)) return rpc::Error::Plain("robot certificate: " + err.Text());
  if (rpc::Error err = ReadFile(keyPath, &key)) return rpc::Error::Plain("robot certificate: " + err.Text());

  std::unique_ptr<BIO, decltype(&BIO_free)> certIn(BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size())),
                                                   BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!leaf) return rpc::Error::Plain("robot certificate: " + certPath + " holds no PEM certificate");
  std::unique_ptr<BIO, decltype(&BIO_free)> keyIn(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())), BIO_free);
  // No passphrase callback: an encrypted key fails here rather than prompt.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(
          keyIn.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr),
      EVP_PKEY_free);
  if (!pkey) return rpc::Error::Plain("robot certificate: " + keyPath + " holds no unencrypted PEM private key");
  if (X509_check_private_key(leaf.get(), pkey.get()) != 1) {
    return rpc::Error::Plain("robot certificate: the key in " + keyPath + " does not belong to the certificate in " +
                             certPath);
  }
  *certPem = std::move(cert);
  *keyPem = std::move(key);
  return {};
}

std::string GetMachineID(const std::string& path) {
  std::string id;
  if (rpc::Error err = ReadFile(path, &id)) {
    log::Println("read err :", err);
    return "";
  }
  if (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

rpc::Error CheckMetadataValue(const std::string& key, const std::string& value) {
  if (sys::IsPrintableAscii(value)) return {};
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", c);
      return rpc::Error::Plain("metadata \"" + key + "\": value holds a character that cannot be sent (" + hex + ")");
    }
  }
  return {};
}

rpc::Error TunnelServer(const conf::Config& config) {
  const std::string& host = config.Tunnel->Host;

  std::string roots;
  if (rpc::Error err = LoadRootCertificates(kCertBundlePath, &roots)) return err;
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = std::move(roots);
  // The robot's certificate, when it has one; without, none is presented.
  if (rpc::Error err = LoadRobotCertificate(kRobotCertPath, kRobotKeyPath, &tls.pem_cert_chain, &tls.pem_private_key)) {
    return err;
  }

  // A connection of this pass alone: without a local subchannel pool gRPC
  // would share one connection among channels to the same target, and
  // dropping the channel would not close it.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A path that stops answering fails the connection within about a minute.
  AddTcpLiveness(&args);
  std::shared_ptr<grpc::Channel> conn = grpc::CreateCustomChannel(host, grpc::SslCredentials(tls), args);
  // The blocking dial: no deadline; gRPC retries with its own back-off while
  // the server is unreachable or the handshake fails.
  while (!conn->WaitForConnected(gpr_inf_future(GPR_CLOCK_REALTIME))) {
  }
  // From here on every way out drops `conn`, the pass's only reference to the
  // connection, which closes it.

  log::Println(host, "Connected");

  auto server = std::make_unique<grpctunnel::ReverseTunnelServer>(conn);
  std::map<std::string, std::string> services;
  robotpty::RegisterPtyTunnelService(*server, services);

  std::string servicesJSON;
  try {
    servicesJSON = nlohmann::json(services).dump();
  } catch (const nlohmann::json::exception& e) {
    return rpc::Error::Plain(e.what());
  }

  reflection::ServerReflection& refl = ProcessReflection();
  reflection::RegisterServerReflection(*server, &refl);
  refl.SetServices(server->GetServiceInfo());

  const std::string robotname = Hostname();
  const std::string hostname = GetMachineID();
  // In the order hostname, services, robotname.
  const std::pair<const char*, const std::string*> identity[] = {
      {"hostname", &hostname}, {"services", &servicesJSON}, {"robotname", &robotname}};
  rpc::Metadata md;
  for (const auto& [key, value] : identity) {
    if (rpc::Error err = CheckMetadataValue(key, *value)) return err;
    md[key] = {*value};
  }
  rpc::ContextPtr ctx = rpc::Context::Background()->WithOutgoingMetadata(std::move(md));

  log::Println("Serving");
  auto [started, err] = server->Serve(ctx);
  (void)started;
  return err;
}

void Run(const conf::Config& config) {
  for (;;) {
    if (rpc::Error err = TunnelServer(config)) log::Errorln("TunnelServer error: ", err);
  }
}

}  // namespace rpa::agent
