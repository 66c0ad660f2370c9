#pragma once
// A throw-away CA and a server certificate for localhost / 127.0.0.1, made
// with the openssl command line in a private temporary directory that is
// removed again. Nothing is written elsewhere.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace rpa::tunnelclient::testing {

class TestTls {
 public:
  // Empty Error() text means ready.
  TestTls() {
    char tmpl[] = "/tmp/rpa-tls-XXXXXX";
    if (!mkdtemp(tmpl)) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    const std::string d = dir_.string();
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "cd '" + d + "' && " +
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
        "openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 1 -subj '/CN=rpa test CA' && "
        "openssl req" + key + " -keyout server.key -out server.csr -subj '/CN=localhost' && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 "
        "-extfile ext.cnf";
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) {
      error_ = "openssl failed making the test certificates";
      return;
    }
    ca_ = Read("ca.pem");
    cert_ = Read("server.pem");
    key_ = Read("server.key");
  }
  ~TestTls() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TestTls(const TestTls&) = delete;
  TestTls& operator=(const TestTls&) = delete;

  const std::string& Error() const { return error_; }
  const std::string& CaPem() const { return ca_; }
  const std::string& CertPem() const { return cert_; }
  const std::string& KeyPem() const { return key_; }

 private:
  std::string Read(const char* name) {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().empty()) error_ = std::string("missing ") + name;
    return ss.str();
  }

  std::filesystem::path dir_;
  std::string error_, ca_, cert_, key_;
};

}  // namespace rpa::tunnelclient::testing
