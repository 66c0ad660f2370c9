// The answers of a robot to the client's cp scripts: one control line
// (ParseReply) or the records of a tree's listing (ParseListing). Both are
// pure; the first byte picks the parser, the rest is the robot's output.
//
// Properties beyond "no crash, no leak":
//   - a control line parses the same every time; a file's header holds a
//     mode of at most 07777 and comes only from "F <octal> <decimal>"; the
//     line kept for messages is a prefix of at most 80 bytes;
//   - a listing that parses starts with the top directory, and every other
//     name stays inside the destination.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/copy_protocol.h"
#include "fuzz_input.h"

namespace {

using rpa::cli::Reply;

void FuzzReply(std::string_view line) {
  const Reply a = rpa::cli::ParseReply(line);
  const Reply b = rpa::cli::ParseReply(line);
  RPA_FUZZ_CHECK(a.kind == b.kind && a.text == b.text && a.mode == b.mode && a.size == b.size);
  RPA_FUZZ_CHECK(a.line.size() <= 80 && line.substr(0, a.line.size()) == a.line, a.line);
  if (a.kind == Reply::Kind::kFile) {
    RPA_FUZZ_CHECK(a.mode <= 07777);
    RPA_FUZZ_CHECK(line.rfind("F ", 0) == 0 && line.find_first_not_of("0123456789 ", 2) == std::string_view::npos,
                   std::string(line));
  }
  if (a.kind == Reply::Kind::kError) RPA_FUZZ_CHECK(a.text == line.substr(2));
  (void)rpa::cli::ReplyError(a, "r").Text();
}

void FuzzListing(std::string_view listing) {
  std::vector<rpa::cli::TreeEntry> tree;
  if (!rpa::cli::ParseListing(listing, "r", "/p", &tree).ok()) return;
  RPA_FUZZ_CHECK(!tree.empty() && tree[0].type == 'd' && tree[0].rel.empty());
  for (size_t i = 1; i < tree.size(); ++i) {
    RPA_FUZZ_CHECK(rpa::cli::SafeListedName(tree[i].rel), tree[i].rel);
    RPA_FUZZ_CHECK(tree[i].rel.find('\0') == std::string::npos);
    RPA_FUZZ_CHECK(tree[i].mode <= 07777);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rpa::fuzz::Input in(data, size);
  if (in.U8() % 2 == 0) {
    FuzzReply(in.Rest());
  } else {
    FuzzListing(in.Rest());
  }
  return 0;
}
