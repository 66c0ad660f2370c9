// The operator client's parsers of outside input: the marker scanner that
// splits a robot's terminal output into script output, error lines and ends
// (MarkerScanner), and the command line (ParseArgs). Both are pure. The
// first byte picks the parser.
//
// MarkerScanner: a flags byte (bit 0: tty framing, bit 1: pass through
// after the next end), a cut count, that many 16-bit cut points, then the
// terminal output. ParseArgs: the arguments separated by NUL bytes, the
// ROBOT_PTY_GATEWAY value first (an empty one: unset).
//
// Properties beyond "no crash, no leak":
//   - the scanner's pieces do not depend on where the output is split (as
//     the network splits it): fed whole, byte by byte or at the cut points,
//     the same ready, output, error lines and ends, with adjacent output
//     joined;
//   - nothing comes before the ready marker; an error line ends in '\n';
//   - the command line parses deterministically, to either an error or a
//     command whose help and name can be shown.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "cli/remote_shell.h"
#include "fuzz_input.h"

namespace {

using rpa::cli::MarkerScanner;
using Piece = MarkerScanner::Piece;

const std::string kToken = "0123456789abcdef0123456789abcdef";

// The pieces as one text, adjacent output joined (a split may cut output
// into more pieces; that is all it may change).
std::string Render(const std::vector<Piece>& pieces) {
  std::string out;
  for (const Piece& p : pieces) {
    switch (p.kind) {
      case Piece::Kind::kReady:
        out += "\x01R";
        break;
      case Piece::Kind::kOutput:
        out += p.bytes;
        break;
      case Piece::Kind::kError:
        RPA_FUZZ_CHECK(!p.bytes.empty() && p.bytes.back() == '\n', p.bytes);
        out += "\x01E" + p.bytes + "\x01";
        break;
      case Piece::Kind::kEnd:
        out += "\x01S" + std::to_string(p.status) + "\x01";
        break;
    }
  }
  return out;
}

std::string Scan(std::string_view data, bool tty, bool pass, const std::vector<size_t>& cuts) {
  MarkerScanner sc(kToken, tty);
  if (pass) sc.PassThroughAfterNextEnd();
  std::vector<Piece> out;
  size_t at = 0;
  for (size_t cut : cuts) {
    if (cut < at || cut > data.size()) continue;
    sc.Feed(data.substr(at, cut - at), &out);
    at = cut;
  }
  sc.Feed(data.substr(at), &out);
  if (!out.empty()) RPA_FUZZ_CHECK(out.front().kind == Piece::Kind::kReady, Render(out));
  return Render(out);
}

void FuzzScanner(rpa::fuzz::Input& in) {
  const uint8_t flags = in.U8();
  const bool tty = flags & 1, pass = flags & 2;
  std::vector<size_t> cuts;
  for (uint8_t n = in.U8() % 16; n > 0; --n) cuts.push_back(in.U16());
  std::sort(cuts.begin(), cuts.end());
  const std::string_view data = in.Rest();
  const std::string whole = Scan(data, tty, pass, {});
  RPA_FUZZ_CHECK(Scan(data, tty, pass, cuts) == whole, whole);
  if (data.size() <= 512) {
    std::vector<size_t> every;
    for (size_t i = 1; i < data.size(); ++i) every.push_back(i);
    RPA_FUZZ_CHECK(Scan(data, tty, pass, every) == whole, whole);
  }
}

void FuzzArgs(rpa::fuzz::Input& in) {
  std::vector<std::string> args;
  const std::string_view rest = in.Rest();
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '\0') {
      args.emplace_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string env = args.empty() ? "" : args.front();
  if (!args.empty()) args.erase(args.begin());
  const char* gateway_env = env.empty() ? nullptr : env.c_str();
  const rpa::cli::ParseResult a = rpa::cli::ParseArgs(args, gateway_env);
  const rpa::cli::ParseResult b = rpa::cli::ParseArgs(args, gateway_env);
  RPA_FUZZ_CHECK(a.error == b.error, a.error);
  RPA_FUZZ_CHECK(a.options.command == b.options.command && a.options.argv == b.options.argv &&
                 a.options.gateway == b.options.gateway && a.options.robot == b.options.robot);
  if (a.error.empty()) {
    RPA_FUZZ_CHECK(!rpa::cli::CommandHelp(a.options.command).empty());
    RPA_FUZZ_CHECK(rpa::cli::CommandName(a.options.command) != nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rpa::fuzz::Input in(data, size);
  if (in.U8() % 2 == 0) {
    FuzzScanner(in);
  } else {
    FuzzArgs(in);
  }
  return 0;
}
