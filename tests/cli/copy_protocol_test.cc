// cp's robot side: the answers parsed from every shape a robot (or a broken
// stream) can send, and the scripts run by a real bash on real files, their
// answers read back by the same parsers.

#include "cli/copy_protocol.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/remote_shell.h"
#include "support/process.h"

namespace rpa::cli {
namespace {

using Kind = Reply::Kind;

TEST(CopyReply, EveryShapeOfAControlLine) {
  struct Case {
    std::string line;
    Kind kind;
    unsigned mode = 0;
    uint64_t size = 0;
    std::string text = "";
  };
  const std::vector<Case> cases = {
      {"F 644 12", Kind::kFile, 0644, 12},
      {"F 4755 0", Kind::kFile, 04755, 0},
      {"F 644 18446744073709551615", Kind::kFile, 0644, UINT64_MAX},
      {"F 644 18446744073709551616", Kind::kUnexpected},  // past 64 bits
      {"F 644 -1", Kind::kUnexpected},                    // no sign turns into a huge size
      {"F 644 12 x", Kind::kUnexpected},
      {"F 644", Kind::kUnexpected},
      {"F 9 1", Kind::kUnexpected},      // not octal
      {"F 17777 1", Kind::kUnexpected},  // more than a mode
      {"F  644 1", Kind::kUnexpected},
      {"E no such file", Kind::kError, 0, 0, "no such file"},
      {"E ", Kind::kError, 0, 0, ""},
      {"H 0123abcd", Kind::kHash, 0, 0, "0123abcd"},
      {"G", Kind::kGo},
      {"K", Kind::kOk},
      {"D", Kind::kDirectory},
      {"N", Kind::kNoDirectory},
      {"L", Kind::kListing},
      {"", Kind::kUnexpected},
      {"KK", Kind::kUnexpected},
      {"E", Kind::kUnexpected},
      {"login: ", Kind::kUnexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Reply r = ParseReply(c.line);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.text, c.text);
  }
  EXPECT_EQ(ReplyError(ParseReply("E disk full"), "r1").Text(), "r1: disk full");
  EXPECT_EQ(ReplyError(ParseReply("K"), "r1").Text(), "unexpected answer from the robot: K");
  EXPECT_EQ(ReplyError(ParseReply(std::string(200, 'x')), "r1").Text(),
            "unexpected answer from the robot: " + std::string(80, 'x'));
}

TEST(CopyListing, TopFirstAndNothingThatLeavesTheDestination) {
  using namespace std::string_literals;
  struct Case {
    std::string name, listing, error;  // error: empty for a good listing
  };
  const std::vector<Case> cases = {
      {"good", "d 755 \0f 644 a\0d 700 sub\0f 600 sub/b c\0l 777 link\0"s, ""},
      {"find's error", "d 755 \0X find: 'x': Permission denied\0"s, "r1: cannot list /t: find: 'x': Permission denied"},
      {"cut short", "d 755 \0f 644 a"s, "the listing of /t ended early"},
      {"empty", "", "the listing of /t is empty"},
      {"top is not first", "f 644 a\0"s, "unsafe name in the robot's listing: a"},
      {"top is no directory", "f 644 \0"s, "unsafe name in the robot's listing: "},
      {"parent", "d 755 \0f 644 ../x\0"s, "unsafe name in the robot's listing: ../x"},
      {"absolute", "d 755 \0f 644 /etc/passwd\0"s, "unsafe name in the robot's listing: /etc/passwd"},
      {"second top", "d 755 \0d 755 \0"s, "unsafe name in the robot's listing: "},
      {"no mode", "d 755 \0f x a\0"s, "unexpected listing from the robot: f x a"},
      {"no blank", "d 755 \0f644 a\0"s, "unexpected listing from the robot: f644 a"},
      {"too short", "d 755 \0f 6\0"s, "unexpected listing from the robot: f 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TreeEntry> tree;
    rpc::Error err = ParseListing(c.listing, "r1", "/t", &tree);
    EXPECT_EQ(err.Text(), c.error);
    if (!c.error.empty()) continue;
    ASSERT_EQ(tree.size(), 5u);
    EXPECT_EQ(tree[0].rel, "");
    EXPECT_EQ(tree[0].mode, 0755u);
    EXPECT_EQ(tree[3].type, 'f');
    EXPECT_EQ(tree[3].mode, 0600u);
    EXPECT_EQ(tree[3].rel, "sub/b c");
  }
}

// The scripts in a real bash, as the runner runs them (standard input the
// runner's input chunks), on files with names that need quoting.
class CopyScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/rpa-copy-proto-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { testing::RunProcess({"/bin/rm", "-rf", dir_}); }

  // The script's output up to its end marker; fails the test unless the
  // marker (status 0) ends it.
  std::string Run(const std::string& script, const std::string& input = "") {
    testing::ProcessOptions po;
    po.input = input;
    po.env = {"LC_ALL=C"};
    auto r = testing::RunProcess({"/bin/bash", "-c", script}, po);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string end = "\nRPTY-END-" + kToken + " 0\n";
    EXPECT_GE(r.out.size(), end.size());
    if (r.out.size() < end.size() || r.out.compare(r.out.size() - end.size(), end.size(), end) != 0) {
      ADD_FAILURE() << "no end marker in: " << r.out;
      return r.out;
    }
    return r.out.substr(0, r.out.size() - end.size());
  }
  // The control line at the start of `out` (taken from it).
  static Reply Take(std::string* out) {
    size_t cr = out->find('\r');
    if (cr == std::string::npos) return ParseReply(*out);
    Reply r = ParseReply(out->substr(0, cr));
    out->erase(0, cr + 1);
    return r;
  }
  static std::string Sha256(const std::string& data) {
    auto r = testing::RunProcess({"/usr/bin/sha256sum"}, {data});
    return r.out.substr(0, 64);
  }

  const std::string kToken = "0123456789abcdef0123456789abcdef";
  std::string dir_;
};

TEST_F(CopyScriptTest, DownloadSendsModeSizeBytesAndTheirHash) {
  const std::string path = dir_ + "/it's a $(file)\n";
  const std::string data = std::string("bytes\r\n\0\xff", 9) + "RPTY-END-x 0\n";
  std::ofstream(path, std::ios::binary) << data;
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  std::string out = Run(DownloadScript(kToken, path));
  Reply r = Take(&out);
  ASSERT_EQ(r.kind, Kind::kFile) << r.line;
  EXPECT_EQ(r.mode, 0640u);
  ASSERT_EQ(r.size, data.size());
  EXPECT_EQ(out, data + Sha256(data));

  for (const auto& [p, want] : std::vector<std::pair<std::string, std::string>>{
           {dir_, " is a directory (copy directories with -r)"}, {dir_ + "/none", "No such file"}}) {
    std::string o = Run(DownloadScript(kToken, p));
    Reply e = Take(&o);
    EXPECT_EQ(e.kind, Kind::kError) << e.line;
    EXPECT_NE(e.text.find(want), std::string::npos) << e.text;
  }
}

TEST_F(CopyScriptTest, UploadKeepsTheFileOnlyWhenTheClientSaysSo) {
  const std::string data = "line one\nline two\r\n";
  const std::string input = InputChunk(data.substr(0, 5)) + InputChunk(data.substr(5)) + InputEnd();
  ASSERT_EQ(::mkdir((dir_ + "/in dir").c_str(), 0755), 0);
  // Into a directory: under the given name, with the given mode.
  std::string out = Run(UploadScript(kToken, dir_ + "/in dir", "new 'name'", 0600), input + InputChunk("K"));
  EXPECT_EQ(Take(&out).kind, Kind::kGo);
  Reply h = Take(&out);
  ASSERT_EQ(h.kind, Kind::kHash) << h.line;
  EXPECT_EQ(h.text, Sha256(data));
  EXPECT_EQ(Take(&out).kind, Kind::kOk);
  EXPECT_EQ(out, "");
  const std::string kept = dir_ + "/in dir/new 'name'";
  std::ifstream in(kept, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), data);
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Anything but K: nothing is left, not even the temporary file.
  std::string refused = Run(UploadScript(kToken, dir_ + "/other", "x", 0644), input + InputChunk("X"));
  EXPECT_EQ(Take(&refused).kind, Kind::kGo);
  EXPECT_EQ(Take(&refused).kind, Kind::kHash);
  EXPECT_EQ(Take(&refused).kind, Kind::kError);
  auto ls = testing::RunProcess({"/bin/ls", "-A", dir_});
  EXPECT_EQ(ls.out, "in dir\n");
}

TEST_F(CopyScriptTest, TreeScriptsListMakeAndCheck) {
  ASSERT_EQ(::mkdir((dir_ + "/-top").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((dir_ + "/-top/sub dir").c_str(), 0700), 0);
  std::ofstream(dir_ + "/-top/sub dir/f") << "x";
  ASSERT_EQ(::chmod((dir_ + "/-top/sub dir/f").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("f", (dir_ + "/-top/l").c_str()), 0);

  std::string kind = Run(KindScript(kToken, dir_ + "/-top"));
  EXPECT_EQ(Take(&kind).kind, Kind::kDirectory);
  std::string file = Run(KindScript(kToken, dir_ + "/-top/sub dir/f"));
  EXPECT_EQ(Take(&file).kind, Kind::kNoDirectory);

  // A relative path that starts with '-' is no option of find.
  testing::ProcessOptions po;
  po.cwd = dir_;
  auto r = testing::RunProcess({"/bin/bash", "-c", ListingScript(kToken, "-top")}, po);
  std::string listing = r.out.substr(0, r.out.rfind("\nRPTY-END-"));
  ASSERT_EQ(Take(&listing).kind, Kind::kListing) << r.out << r.err;
  std::vector<TreeEntry> tree;
  ASSERT_TRUE(ParseListing(listing, "r1", "-top", &tree).ok()) << listing;
  std::map<std::string, std::pair<char, unsigned>> got;
  for (const auto& e : tree) got[e.rel] = {e.type, e.mode};
  EXPECT_EQ(got, (std::map<std::string, std::pair<char, unsigned>>{
                     {"", {'d', 0750}}, {"sub dir", {'d', 0700}}, {"sub dir/f", {'f', 0644}}, {"l", {'l', 0777}}}));

  // The same tree made elsewhere, its modes given afterwards.
  const std::string copy = dir_ + "/copy of it";
  std::string made = Run(CheckedScript(kToken, MakeDirsCommand(copy, tree)));
  EXPECT_EQ(Take(&made).kind, Kind::kOk);
  std::string moded = Run(CheckedScript(kToken, DirModesCommand(copy, tree)));
  EXPECT_EQ(Take(&moded).kind, Kind::kOk);
  struct stat st {};
  ASSERT_EQ(::stat((copy + "/sub dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  std::string failed = Run(CheckedScript(kToken, "mkdir -- " + RemotePathWord(dir_ + "/none/x")));
  Reply e = Take(&failed);
  EXPECT_EQ(e.kind, Kind::kError);
  EXPECT_NE(e.text.find("No such file"), std::string::npos) << e.text;
  EXPECT_EQ(e.text.find('\n'), std::string::npos);  // one line, whatever the error said
}

}  // namespace
}  // namespace rpa::cli
