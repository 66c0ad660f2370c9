// The system helpers against the real kernel: files, directories, FIFOs,
// devices and pipes.

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/no_getrandom.h"
#include "support/private_journal.h"
#include "support/test_tls.h"
#include "sys/fd.h"
#include "sys/file.h"
#include "sys/hex.h"
#include "sys/metadata.h"
#include "sys/net.h"
#include "sys/pem.h"
#include "sys/random_bytes.h"

namespace rpa::sys {
namespace {

TEST(ReadFile, ReportsEveryFailureAndReadsWholeFiles) {
  rpa::testing::TempDir dir;
  const std::string big(200000, 'x');  // more than one read(2)
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string path;
    ReadFileOptions opts;
    std::string want;  // content when no failure is expected
    const char* op;    // expected failing step, or null
    int errnum;
    bool too_large;
  };
  const std::vector<Case> cases = {
      {"a file", dir.Write("id", "0123\n"), {}, "0123\n", nullptr, 0, false},
      {"an empty file", dir.Write("empty", ""), {}, "", nullptr, 0, false},
      {"a large file", dir.Write("big", big), {}, big, nullptr, 0, false},
      {"exactly at the limit", dir.Write("four", "four"), {.max_size = 4}, "four", nullptr, 0, false},
      {"absent", dir.path() + "/absent", {}, "", "open", ENOENT, false},
      // The failure that used to read as empty content.
      {"a directory", dir.path(), {}, "", "read", EISDIR, false},
      {"over the limit", dir.Write("five", "fives"), {.max_size = 4}, "", "read", 0, true},
      {"a device that never ends", "/dev/zero", {.max_size = 100000}, "", "read", 0, true},
      {"a FIFO without a writer", fifo, {.nonblocking_open = true}, "", nullptr, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    ReadFailure f = ReadFile(c.path, &out, c.opts);
    if (c.op == nullptr) {
      EXPECT_FALSE(f) << f.op << " " << ErrnoText(f.errnum);
      EXPECT_EQ(out, c.want);
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_STREQ(f.op, c.op);
    EXPECT_EQ(f.errnum, c.errnum) << ErrnoText(f.errnum);
    EXPECT_EQ(f.too_large, c.too_large);
    EXPECT_EQ(out, "");
  }
}

TEST(WriteAll, WritesEverythingThroughAFullNonBlockingPipe) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  const std::string data(1 << 20, 'z');  // far more than the pipe holds

  // Not waiting: the first full pipe is an error.
  EXPECT_EQ(WriteAll(wr.get(), data, /*wait_for_room=*/false), EAGAIN);
  std::string drained;
  char buf[65536];
  while (::read(rd.get(), buf, sizeof buf) > 0) {
  }

  std::thread reader([&] {
    ::fcntl(rd.get(), F_SETFL, 0);
    for (;;) {
      ssize_t n = ::read(rd.get(), buf, sizeof buf);
      if (n <= 0) break;
      drained.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_EQ(WriteAll(wr.get(), data), 0);
  wr.Reset();
  reader.join();
  EXPECT_EQ(drained, data);

  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
}

TEST(UniqueFd, ClosesOnceAndMoves) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd other(p[1]);
  {
    UniqueFd a(p[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), p[0]);
  }
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);  // closed by b
  EXPECT_EQ(errno, EBADF);
  int raw = other.Release();
  EXPECT_FALSE(other.valid());
  EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);  // released, not closed
  ::close(raw);
  EXPECT_EQ(PathError("read", "/dev/ptmx", EIO).Text(), "read /dev/ptmx: input/output error");
}

TEST(Metadata, OneRuleSetForKeysAndValues) {
  struct Case {
    std::string key;
    std::string value;
    bool key_ok;
    bool value_ok;
  };
  const std::vector<Case> cases = {
      {"robot", "arm one", true, true},  {"x-trace.id_2", "", true, true},
      {"Robot", "a", false, true},       {"", "a", false, true},
      {"a b", "a", false, true},         {"k", "tab\there", true, false},
      {"k", "caf\xc3\xa9", true, false}, {"k", std::string("a\0b", 3), true, false},
      {"k", "del\x7f", true, false},     {"data-bin", std::string("\0\xff", 2), true, true},
      {"-bin", "\xff", true, false},  // nothing before the suffix: not binary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    EXPECT_EQ(IsLegalMetadataKey(c.key), c.key_ok);
    EXPECT_EQ(IsLegalMetadataValue(c.key, c.value), c.value_ok);
  }
}

TEST(Hex, EncodesDecodesAndRefusesWhatItNeverWrites) {
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
  }();
  const std::string hex = Hex(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(504), "fcfdfeff");
  std::string back;
  ASSERT_TRUE(FromHex(hex, &back));
  EXPECT_EQ(back, all);
  EXPECT_TRUE(FromHex("", &back));
  EXPECT_EQ(back, "");
  for (const char* bad : {"0", "abc", "0g", "AB", " 00", "00 "}) {
    back = "left over";
    EXPECT_FALSE(FromHex(bad, &back)) << bad;
    EXPECT_EQ(back, "") << bad;
  }
}

TEST(Hex, UuidTextDashesSixteenBytesOnly) {
  EXPECT_EQ(UuidText(std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x00\x11\x22\x33\x44\x55\x66\x77", 16)),
            "01234567-89ab-cdef-0011-223344556677");
  EXPECT_EQ(UuidText("\xde\xad"), "dead");  // a malformed id stays readable
  EXPECT_EQ(UuidText(""), "");
}

TEST(Pem, CertificatesInOrderAndWhereABadBlockStopsThem) {
  rpa::testing::TestTls tls;
  ASSERT_EQ(tls.Error(), "");
  const std::string two = tls.CertPem() + tls.CaPem();
  const std::string bad = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name, pem;
    size_t certs;
    bool bad_block;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0, false},
      {"text without a block", "hello\n", 0, false},
      {"a chain", two, 2, false},
      {"a chain with comments around", "# chain\n" + two + "# end\n", 2, false},
      {"a bad block after one", tls.CertPem() + bad + tls.CaPem(), 1, true},
      {"a bad block alone", bad, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PemCertificates got = ReadPemCertificates(c.pem);
    EXPECT_EQ(got.certs.size(), c.certs);
    EXPECT_EQ(got.bad_block, c.bad_block);
    EXPECT_EQ(ERR_peek_error(), 0u);  // the thread's error queue is left empty
  }
  // In order: the leaf first, as written.
  const PemCertificates chain = ReadPemCertificates(two);
  ASSERT_EQ(chain.certs.size(), 2u);
  EXPECT_EQ(X509_check_issued(chain.certs[1].get(), chain.certs[0].get()), X509_V_OK);
}

TEST(RandomBytes, FillsAndFailsWhenTheKernelGivesNone) {
  std::string a(32, '\0'), b(32, '\0');
  ASSERT_OK(RandomBytes(a.data(), a.size()));
  ASSERT_OK(RandomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(32, '\0'));
  std::string hex;
  ASSERT_OK(RandomHex(16, &hex));
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_OK(RandomBytes(nullptr, 0));

  EXPECT_TRUE(rpa::testing::WithoutGetrandom([] {
    unsigned char buf[16];
    rpc::Error err = RandomBytes(buf, sizeof buf);
    std::string text;
    rpc::Error hex_err = RandomHex(8, &text);
    return !err.ok() && err.Text().find("getrandom") != std::string::npos && !hex_err.ok() && text.empty();
  }));
}

TEST(Net, HostsAndLoopback) {
  struct Case {
    std::string address;
    std::string host;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9000", "127.0.0.1", true},
      {"127.255.1.1", "127.255.1.1", true},
      {"localhost:1", "localhost", true},
      {"[::1]:9000", "::1", true},
      {"::1", "::1", true},
      {"[::ffff:127.0.0.1]:1", "::ffff:127.0.0.1", true},
      {"[::ffff:10.0.0.1]:1", "::ffff:10.0.0.1", false},
      {"[::]:1", "::", false},
      {"0.0.0.0:1", "0.0.0.0", false},
      {"128.0.0.1:1", "128.0.0.1", false},
      {"127.example.com:443", "127.example.com", false},
      {"localhost.evil.example:1", "localhost.evil.example", false},
      {"[::1:9000", "", false},
      {":9000", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(HostOf(c.address), c.host);
    EXPECT_EQ(IsLoopbackHost(HostOf(c.address)), c.loopback);
  }
}

}  // namespace
}  // namespace rpa::sys
