#include "cli/enrol_commands.h"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/gateway_client.h"
#include "cli/options.h"
#include "cli/profile.h"
#include "cli/status_text.h"
#include "cli/table.h"
#include "enrol/v1/enrol.grpc.pb.h"

namespace rpa::cli {
namespace {

namespace pb = robot_pty::enrol::v1;
using rpc::Error;

// robot-pty's options that take a value, so that a value is not taken for
// the command word.
bool GlobalWithValue(const std::string& a) {
  for (const char* o : {"--gateway", "--profile", "--token-file", "--ca", "--cert", "--key"})
    if (a == o) return true;
  return false;
}

int Fail(const std::string& msg) {
  std::cerr << "robot-pty: " << msg << "\n";
  return kExitError;
}

int FailStatus(const grpc::Status& st, const GatewayClient& client) {
  return Fail(DescribeStatus(static_cast<rpc::Code>(st.error_code()), st.error_message(), client.Target(), false));
}

std::string TokenJson(const pb::Token& t) {
  nlohmann::json j = {{"id", t.id()},
                      {"creator", t.creator()},
                      {"created", UtcTime(t.created_at().seconds())},
                      {"expires", UtcTime(t.expires_at().seconds())},
                      {"uses_left", t.uses_left()},
                      {"name_pattern", t.name_pattern()}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool ParseTtl(const std::string& text, long long* seconds) {
  if (text.empty()) return false;
  long long unit = 1;
  std::string num = text;
  switch (text.back()) {
    case 's':
      num.pop_back();
      break;
    case 'm':
      unit = 60;
      num.pop_back();
      break;
    case 'h':
      unit = 3600;
      num.pop_back();
      break;
    case 'd':
      unit = 86400;
      num.pop_back();
      break;
    default:
      break;
  }
  if (num.empty() || num.size() > 9) return false;
  long long n = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n == 0) return false;
  *seconds = n * unit;
  return true;
}

std::string EnrolCommandHelp(bool robots_revoke) {
  if (robots_revoke) {
    return "Usage: robot-pty robots revoke ROBOT\n\n"
           "Revokes a robot (machine id, or the name of a connected robot): every gateway sharing the revocation\n"
           "list refuses its certificates issued until now, and its tunnel ends. It needs a new join token to\n"
           "enrol again.\n";
  }
  return "Usage: robot-pty tokens create [--ttl 1h] [--uses N] [--name-pattern GLOB]\n"
         "       robot-pty tokens list [--json]\n"
         "       robot-pty tokens revoke ID\n\n"
         "Join tokens for robot-pty-enrol. create prints the token once (the gateway keeps only its digest):\n"
         "valid for --ttl (s, m, h or d; default 1h, at most 30d), for --uses robots (default 1), and only for\n"
         "robots whose host name matches --name-pattern (a shell glob; default any). list shows id, creator,\n"
         "expiry and uses left, never the token; revoke ID makes a token unusable.\n";
}

Error ParseEnrolCommand(const std::vector<std::string>& args, EnrolCommand* out) {
  // The positional words, and where each is.
  std::vector<size_t> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (GlobalWithValue(a)) {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') {
      if (a == "--ttl" || a == "--uses" || a == "--name-pattern") ++i;
      continue;
    }
    words.push_back(i);
  }
  if (words.empty()) return {};
  const std::string& first = args[words[0]];
  const bool tokens = first == "tokens";
  const bool revoke_robot = first == "robots" && words.size() >= 2 && args[words[1]] == "revoke";
  if (!tokens && !revoke_robot) return {};

  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string name = a, value;
    bool inline_value = false;
    if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    auto take = [&](std::string* field) -> Error {
      if (!inline_value) {
        if (i + 1 >= args.size()) return Error::Plain("option " + name + " needs a value");
        value = args[++i];
      }
      *field = value;
      return {};
    };
    Error err;
    if (name == "-h" || name == "--help") {
      out->help = true;
    } else if (tokens && name == "--ttl") {
      err = take(&out->ttl);
    } else if (tokens && name == "--uses") {
      err = take(&out->uses);
    } else if (tokens && name == "--name-pattern") {
      err = take(&out->name_pattern);
    } else if (tokens && name == "--json") {
      out->json = true;
    } else if (GlobalWithValue(name)) {
      out->rest.push_back(a);
      if (!inline_value && i + 1 < args.size()) out->rest.push_back(args[++i]);
    } else if (!a.empty() && a[0] == '-') {
      out->rest.push_back(a);  // robot-pty's parser says whether it is one of its options
    } else {
      positional.push_back(a);
    }
    if (err) return err;
  }
  out->kind = revoke_robot ? EnrolCommand::Kind::kRevokeRobot : EnrolCommand::Kind::kList;
  if (out->help) return {};
  if (revoke_robot) {
    if (positional.size() != 3) return Error::Plain("robots revoke takes ROBOT");
    out->target = positional[2];
    return {};
  }
  if (positional.size() < 2) return Error::Plain("tokens takes create, list or revoke");
  const std::string& sub = positional[1];
  if (sub == "create") {
    out->kind = EnrolCommand::Kind::kCreate;
    if (positional.size() != 2) return Error::Plain("tokens create takes no argument");
  } else if (sub == "list") {
    out->kind = EnrolCommand::Kind::kList;
    if (positional.size() != 2) return Error::Plain("tokens list takes no argument");
  } else if (sub == "revoke") {
    out->kind = EnrolCommand::Kind::kRevokeToken;
    if (positional.size() != 3) return Error::Plain("tokens revoke takes ID");
    out->target = positional[2];
  } else {
    return Error::Plain("tokens takes create, list or revoke, not \"" + sub + "\"");
  }
  if (out->kind != EnrolCommand::Kind::kCreate && (out->ttl != "1h" || out->uses != "1" || !out->name_pattern.empty()))
    return Error::Plain("--ttl, --uses and --name-pattern go with tokens create");
  if (out->json && out->kind != EnrolCommand::Kind::kList) return Error::Plain("--json goes with tokens list");
  return {};
}

int RunEnrolCommand(const EnrolCommand& c, const char* gatewayEnv) {
  std::vector<std::string> args = c.rest;
  args.push_back("robots");
  ParseResult p = ParseArgs(args, gatewayEnv);
  if (!p.error.empty()) {
    std::cerr << "robot-pty: " << p.error << "\n";
    return kExitUsage;
  }
  Options o = p.options;
  if (auto err = ApplyProfile(ConfigPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")),
                              std::getenv("ROBOT_PTY_PROFILE"), std::getenv("HOME"), &o))
    return Fail(err.Text());
  std::unique_ptr<GatewayClient> client;
  if (auto err = GatewayClient::Open(o, &client)) return Fail(err.Text());
  auto stub = pb::EnrolmentAdmin::NewStub(client->Channel());
  auto ctx = client->NewContext("", true);

  switch (c.kind) {
    case EnrolCommand::Kind::kCreate: {
      pb::CreateTokenRequest req;
      long long ttl = 0;
      if (!ParseTtl(c.ttl, &ttl))
        return Fail("--ttl wants a duration such as 90s, 30m, 1h or 7d, got \"" + c.ttl + "\"");
      long long uses = 0;
      if (!ParseTtl(c.uses, &uses) || c.uses.find_first_not_of("0123456789") != std::string::npos)
        return Fail("--uses wants a number of 1 or more, got \"" + c.uses + "\"");
      req.set_ttl_seconds(ttl);
      req.set_uses(static_cast<int32_t>(uses));
      req.set_name_pattern(c.name_pattern);
      pb::CreateTokenResponse resp;
      if (grpc::Status st = stub->CreateToken(ctx.get(), req, &resp); !st.ok()) return FailStatus(st, *client);
      std::cout << resp.token() << "\n" << std::flush;
      const auto& t = resp.info();
      std::cerr << "token " << t.id() << ": " << t.uses_left() << (t.uses_left() == 1 ? " use" : " uses")
                << ", host names " << (t.name_pattern().empty() ? "any" : "\"" + t.name_pattern() + "\"")
                << ", expires " << LocalIsoTime(t.expires_at().seconds())
                << " (shown this once: the gateway keeps only its digest)\n";
      return kExitOk;
    }
    case EnrolCommand::Kind::kList: {
      pb::ListTokensResponse resp;
      if (grpc::Status st = stub->ListTokens(ctx.get(), {}, &resp); !st.ok()) return FailStatus(st, *client);
      if (c.json) {
        for (const auto& t : resp.tokens()) std::cout << TokenJson(t) << "\n";
      } else {
        std::vector<std::vector<std::string>> rows;
        for (const auto& t : resp.tokens()) {
          rows.push_back({t.id(), CellText(t.creator()), LocalIsoTime(t.expires_at().seconds()),
                          std::to_string(t.uses_left()), t.name_pattern().empty() ? "*" : CellText(t.name_pattern())});
        }
        std::cout << FormatTable({"ID", "CREATOR", "EXPIRES", "USES LEFT", "NAME PATTERN"}, rows);
      }
      std::cout << std::flush;
      return kExitOk;
    }
    case EnrolCommand::Kind::kRevokeToken: {
      pb::RevokeTokenRequest req;
      req.set_id(c.target);
      pb::RevokeTokenResponse resp;
      if (grpc::Status st = stub->RevokeToken(ctx.get(), req, &resp); !st.ok()) return FailStatus(st, *client);
      std::cerr << "[token " << c.target << " revoked]\n";
      return kExitOk;
    }
    case EnrolCommand::Kind::kRevokeRobot: {
      if (!ValidMetadataValue(c.target)) return Fail("\"" + c.target + "\" is not a robot name or machine id");
      pb::RevokeRobotRequest req;
      req.set_robot(c.target);
      pb::RevokeRobotResponse resp;
      if (grpc::Status st = stub->RevokeRobot(ctx.get(), req, &resp); !st.ok()) return FailStatus(st, *client);
      std::cerr << "[robot " << resp.machine_id() << " revoked: its certificates issued until "
                << LocalIsoTime(resp.revoked_at().seconds()) << " are refused"
                << (resp.tunnel_ended() ? "; its tunnel was ended" : "") << "]\n";
      return kExitOk;
    }
    case EnrolCommand::Kind::kNone:
      break;
  }
  return kExitUsage;
}

}  // namespace rpa::cli
