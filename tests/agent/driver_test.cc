#include "agent/driver.h"

#include <gtest/gtest.h>

#include "support/private_journal.h"
#include "support/test_tls.h"

namespace rpa::agent {
namespace {

TEST(GetMachineIDTest, RemovesExactlyOneTrailingNewline) {
  rpa::testing::TempDir dir;
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
      {"0123456789abcdef0123456789abcdef\r\n", "0123456789abcdef0123456789abcdef\r"},
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      {"abc\n\n", "abc\n"},
      {" abc \n", " abc "},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(GetMachineID(dir.Write("machine-id", c.content)), c.want);
  }
  EXPECT_EQ(GetMachineID(dir.path() + "/absent"), "");
}

TEST(LoadRootCertificatesTest, KeepsOnlyParsableCertificates) {
  rpa::testing::TestTls tls;
  ASSERT_EQ(tls.Error(), "");
  rpa::testing::TempDir dir;
  std::string pem;

  rpc::Error err = LoadRootCertificates(dir.path() + "/absent", &pem);
  EXPECT_EQ(err.Text(), "open " + dir.path() + "/absent: No such file or directory");

  for (const char* junk :
       {"", "not a certificate\n", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    SCOPED_TRACE(junk);
    err = LoadRootCertificates(dir.Write("junk.pem", junk), &pem);
    EXPECT_EQ(err.Text(), "credentials: failed to append certificates");
  }

  // A good certificate among junk and a private key is kept, the rest dropped.
  std::string bundle =
      "garbage\n" + tls.KeyPem() + tls.CaPem() + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  ASSERT_TRUE(LoadRootCertificates(dir.Write("bundle.pem", bundle), &pem).ok());
  EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(pem.find("BEGIN CERTIFICATE"), pem.rfind("BEGIN CERTIFICATE"));
}

TEST(CheckMetadataValueTest, RefusesWhatAHeaderCannotCarry) {
  EXPECT_TRUE(CheckMetadataValue("hostname", "0123456789abcdef").ok());
  EXPECT_TRUE(CheckMetadataValue("robotname", "robot 7 ~!").ok());
  EXPECT_TRUE(CheckMetadataValue("hostname", "").ok());
  EXPECT_EQ(CheckMetadataValue("hostname", "abc\r").Text(),
            "metadata \"hostname\": value holds a character that cannot be sent (0x0d)");
  EXPECT_FALSE(CheckMetadataValue("robotname", "a\nb").ok());
  EXPECT_FALSE(CheckMetadataValue("robotname", "caf\xc3\xa9").ok());
}

}  // namespace
}  // namespace rpa::agent
