#pragma once
// A throw-away CA and one certificate it issued, made with the openssl
// command line in a private temporary directory that is removed again.
// Nothing is written elsewhere; private keys never leave the test run.
//
//   TestTls tls;                                  // server: localhost, 127.0.0.1
//   TestTls op(TestTls::kClient, "/CN=alice");    // client certificate (mutual TLS)

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace rpa::testing {

class TestTls {
 public:
  enum Kind { kServer, kClient };

  // What the issued certificate says. A validity window, when given, is
  // set with `openssl ca` (times as YYYYMMDDHHMMSSZ); otherwise the
  // certificate is valid from now for a day.
  struct Leaf {
    Kind kind = kServer;
    std::string subject = "/CN=localhost";
    std::string san = "DNS:localhost,IP:127.0.0.1";  // servers only
    std::string not_before, not_after;
  };

  // Error() is empty when the certificates are ready.
  explicit TestTls(Kind kind = kServer, const std::string& subject = "/CN=localhost")
      : TestTls(Leaf{kind, subject, "DNS:localhost,IP:127.0.0.1", "", ""}) {}

  explicit TestTls(const Leaf& leaf) {
    char tmpl[] = "/tmp/rpa-tls-XXXXXX";
    if (!mkdtemp(tmpl)) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    const std::string ext = leaf.kind == kServer ? "subjectAltName=" + leaf.san + "\\nbasicConstraints=CA:FALSE\\n"
                                                 : "extendedKeyUsage=clientAuth\\nbasicConstraints=CA:FALSE\\n";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string issue =
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 1 "
        "-extfile ext.cnf";
    if (!leaf.not_before.empty() || !leaf.not_after.empty()) {
      const std::string ca_cnf =
          "[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\nnew_certs_dir=.\\nserial=serial\\n"
          "default_md=sha256\\npolicy=p\\nunique_subject=no\\n[p]\\ncommonName=supplied\\n";
      issue = "printf '" + ca_cnf + "' > ca.cnf && : > index.txt && echo 01 > serial && " +
              "openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in leaf.csr -out leaf.pem "
              "-extfile ext.cnf -startdate " +
              leaf.not_before + " -enddate " + leaf.not_after;
    }
    const std::string script = "cd '" + dir_.string() + "' && printf '" + ext + "' > ext.cnf && " +
                               "openssl req -x509" + key +
                               " -keyout ca.key -out ca.pem -days 1 -subj '/CN=rpa test CA' && " + "openssl req" + key +
                               " -keyout leaf.key -out leaf.csr -subj '" + leaf.subject + "' && " + issue;
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) {
      error_ = "openssl failed making the test certificates";
      return;
    }
    ca_ = Read("ca.pem");
    cert_ = Read("leaf.pem");
    key_ = Read("leaf.key");
  }
  ~TestTls() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TestTls(const TestTls&) = delete;
  TestTls& operator=(const TestTls&) = delete;

  // Another server certificate from the same CA, for `san` (like
  // "DNS:rogue.example"); false when openssl failed.
  bool Issue(const std::string& subject, const std::string& san, std::string* cert, std::string* key) const {
    static int n = 0;
    const std::string tag = "extra" + std::to_string(++n);
    const std::string script =
        "cd '" + dir_.string() + "' && printf 'subjectAltName=" + san + "\\nbasicConstraints=CA:FALSE\\n' > " + tag +
        ".cnf && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + tag + ".key -out " +
        tag + ".csr -subj '" + subject + "' && openssl x509 -req -in " + tag +
        ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + tag + ".pem -days 1 " + "-extfile " + tag + ".cnf";
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) return false;
    std::ifstream c(dir_ / (tag + ".pem")), k(dir_ / (tag + ".key"));
    std::stringstream cs, ks;
    cs << c.rdbuf();
    ks << k.rdbuf();
    *cert = cs.str();
    *key = ks.str();
    return !cert->empty() && !key->empty();
  }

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

}  // namespace rpa::testing
