#include "gateway/policy.h"

#include <fnmatch.h>
#include <yaml-cpp/yaml.h>

#include <array>

#include "gateway/headers.h"
#include "gateway/small_file.h"
#include "sys/metadata.h"

namespace rpa::gateway {
namespace {

using rpc::Error;

constexpr std::array<std::string_view, 8> kRightNames = {"list", "view",    "shell", "exec",
                                                         "copy", "forward", "close", "admin"};

uint32_t Bit(Right r) { return 1u << static_cast<unsigned>(r); }

bool Glob(const std::string& pattern, std::string_view text) {
  return fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

// The error of a node: "line N: ...", N counted from 1.
Error At(const YAML::Node& node, const std::string& what) {
  return Error::Plain("line " + std::to_string(node.Mark().line + 1) + ": " + what);
}

Error Strings(const YAML::Node& node, const std::string& what, std::vector<std::string>* out) {
  if (!node.IsSequence() || node.size() == 0) return At(node, what + " is a non-empty list");
  for (const auto& item : node) {
    if (!item.IsScalar()) return At(item, what + " holds texts only");
    const std::string v = item.Scalar();
    if (v.empty()) return At(item, "an empty " + what + " entry");
    out->push_back(v);
  }
  return {};
}

Error ParseGrant(const YAML::Node& node, uint32_t* rights, std::vector<std::string>* robots, Labels* labels) {
  if (!node.IsMap()) return At(node, "a grant is a mapping with rights and robots or labels");
  for (const auto& kv : node) {
    const YAML::Node k = kv.first;
    const std::string key = k.Scalar();
    if (key != "rights" && key != "robots" && key != "labels") {
      return At(k, "unknown key \"" + LogSafe(key, 64) + "\" (rights, robots, labels)");
    }
  }
  const YAML::Node r = node["rights"];
  if (!r) return At(node, "a grant names no rights");
  std::vector<std::string> names;
  if (Error err = Strings(r, "rights", &names)) return err;
  size_t i = 0;
  for (const auto& item : r) {
    auto right = RightFromName(names[i++]);
    if (!right) {
      return At(item, "unknown right \"" + LogSafe(item.Scalar(), 64) +
                          "\" (list, view, shell, exec, copy, forward, close, admin)");
    }
    *rights |= Bit(*right);
  }
  for (Right needs_shell : {Right::kExec, Right::kCopy, Right::kForward}) {
    if ((*rights & Bit(needs_shell)) && !(*rights & Bit(Right::kShell))) {
      return At(r, std::string(RightName(needs_shell)) +
                       " runs in a shell on the robot, which the gateway cannot tell from any other: grant shell "
                       "with it");
    }
  }
  if (const YAML::Node rb = node["robots"]) {
    if (Error err = Strings(rb, "robots", robots)) return err;
  }
  if (const YAML::Node lb = node["labels"]) {
    if (!lb.IsMap() || lb.size() == 0) return At(lb, "labels is a non-empty mapping of label to value (a glob)");
    for (const auto& kv : lb) {
      const YAML::Node k = kv.first, v = kv.second;
      if (!v.IsScalar() || k.Scalar().empty() || v.Scalar().empty()) {
        return At(k, "a label and its value are non-empty texts");
      }
      (*labels)[k.Scalar()] = v.Scalar();
    }
  }
  const bool only_admin = *rights == Bit(Right::kAdmin);
  if (robots->empty() && labels->empty() && !only_admin) {
    return At(node, "a grant chooses no robots: add robots: [\"*\"] for every robot, or labels");
  }
  return {};
}

bool Matches(const std::vector<std::string>& robots, const Labels& labels, const RobotFacts& r) {
  if (!robots.empty()) {
    bool any = false;
    for (const auto& p : robots) {
      if (Glob(p, r.name) || Glob(p, r.machine_id)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  for (const auto& [k, v] : labels) {
    auto it = r.labels.find(k);
    if (it == r.labels.end() || !Glob(v, it->second)) return false;
  }
  return true;
}

}  // namespace

std::string_view RightName(Right right) { return kRightNames[static_cast<size_t>(right)]; }

std::optional<Right> RightFromName(std::string_view name) {
  for (size_t i = 0; i < kRightNames.size(); ++i) {
    if (kRightNames[i] == name) return static_cast<Right>(i);
  }
  return std::nullopt;
}

Right RightForMethod(std::string_view method) {
  if (method == "/robot_pty.PtyService/CloseSession") return Right::kClose;
  if (method == "/robot_pty.PtyService/ListSessions") return Right::kList;
  if (method.starts_with("/grpc.reflection.")) return Right::kList;
  return Right::kShell;  // CreateSession, AttachSession, and whatever else a robot may serve
}

Error Policy::Parse(std::string_view yaml, Policy* out) {
  Policy p;
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    if (!root.IsMap()) return Error::Plain("line 1: the policy is a mapping with roles and operators");
    for (const auto& kv : root) {
      const YAML::Node k = kv.first;
      const std::string key = k.Scalar();
      if (key != "roles" && key != "operators") {
        return At(k, "unknown key \"" + LogSafe(key, 64) + "\" (roles, operators)");
      }
    }
    const YAML::Node roles = root["roles"];
    if (!roles || !roles.IsMap() || roles.size() == 0) return At(root, "no roles: a mapping of role name to grants");
    for (const auto& kv : roles) {
      const YAML::Node k = kv.first, v = kv.second;
      const std::string name = k.Scalar();
      if (name.empty()) return At(k, "a role without a name");
      std::vector<Grant> grants;
      auto add = [&](const YAML::Node& g) -> Error {
        Grant grant;
        if (Error err = ParseGrant(g, &grant.rights, &grant.robots, &grant.labels)) return err;
        grants.push_back(std::move(grant));
        return {};
      };
      if (v.IsSequence()) {
        if (v.size() == 0) return At(v, "role " + LogSafe(name, 64) + " grants nothing");
        for (const auto& g : v) {
          if (Error err = add(g)) return err;
        }
      } else if (Error err = add(v)) {
        return err;
      }
      p.roles_[name] = std::move(grants);
    }
    const YAML::Node ops = root["operators"];
    if (!ops || !ops.IsMap() || ops.size() == 0) {
      return At(root, "no operators: a mapping of operator name (or glob) to roles");
    }
    for (const auto& kv : ops) {
      const YAML::Node k = kv.first, v = kv.second;
      Binding b;
      b.pattern = k.Scalar();
      if (b.pattern.empty()) return At(k, "an empty operator name");
      if (Error err = Strings(v, "roles of " + LogSafe(b.pattern, 64), &b.roles)) return err;
      size_t i = 0;
      for (const auto& item : v) {
        if (!p.roles_.contains(b.roles[i++])) return At(item, "unknown role \"" + LogSafe(item.Scalar(), 64) + "\"");
      }
      p.operators_.push_back(std::move(b));
    }
  } catch (const YAML::Exception& e) {
    return Error::Plain("line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  *out = std::move(p);
  return {};
}

const std::vector<const Policy::Grant*> Policy::GrantsOf(std::string_view op) const {
  std::vector<const Grant*> out;
  for (const auto& b : operators_) {
    if (b.pattern != op && !Glob(b.pattern, op)) continue;
    for (const auto& role : b.roles) {
      auto it = roles_.find(role);
      if (it == roles_.end()) continue;
      for (const auto& g : it->second) out.push_back(&g);
    }
  }
  return out;
}

bool Policy::Allows(std::string_view op, const RobotFacts& robot, Right right) const {
  for (const Grant* g : GrantsOf(op)) {
    if (g->robots.empty() && g->labels.empty()) continue;  // the gateway's own rights only
    if (!Matches(g->robots, g->labels, robot)) continue;
    // Any right on a robot includes seeing it.
    if ((g->rights & Bit(right)) || (right == Right::kList && (g->rights & ~Bit(Right::kAdmin))) ||
        (right == Right::kView && (g->rights & Bit(Right::kShell)))) {
      return true;
    }
  }
  return false;
}

bool Policy::AllowsSomewhere(std::string_view op, Right right) const {
  for (const Grant* g : GrantsOf(op)) {
    if (g->rights & Bit(right)) return true;
  }
  return false;
}

Error LabelRules::Parse(std::string_view text, LabelRules* out) {
  LabelRules rules;
  size_t n = 0;
  while (!text.empty()) {
    ++n;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
      if (j > i) words.emplace_back(line.substr(i, j - i));
      i = j;
    }
    if (words.empty()) continue;
    const std::string where = "line " + std::to_string(n) + ": ";
    if (words.size() < 2) return Error::Plain(where + "want 'PATTERN key=value ...'");
    Rule r;
    r.pattern = words[0];
    for (size_t w = 1; w < words.size(); ++w) {
      const size_t eq = words[w].find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == words[w].size() || !sys::IsPrintableAscii(words[w])) {
        return Error::Plain(where + "a label is key=value, both non-empty printable text");
      }
      r.labels[words[w].substr(0, eq)] = words[w].substr(eq + 1);
    }
    rules.rules_.push_back(std::move(r));
  }
  *out = std::move(rules);
  return {};
}

Labels LabelRules::For(std::string_view machine_id, std::string_view name) const {
  Labels out;
  for (const auto& r : rules_) {
    if (!Glob(r.pattern, machine_id) && !Glob(r.pattern, name)) continue;
    for (const auto& [k, v] : r.labels) out[k] = v;
  }
  return out;
}

Error Access::Load(const std::string& policy_path, const std::string& labels_path, std::shared_ptr<Access>* out) {
  std::shared_ptr<Access> a(new Access(policy_path, labels_path));
  std::shared_ptr<const Policy> policy;
  std::shared_ptr<const LabelRules> labels;
  if (Error err = a->Read(&policy, &labels)) return err;
  {
    sync::MutexLock lock(a->mu_);
    a->policy_ = std::move(policy);
    a->labels_ = std::move(labels);
  }
  *out = std::move(a);
  return {};
}

Error Access::Read(std::shared_ptr<const Policy>* policy, std::shared_ptr<const LabelRules>* labels) const {
  if (!policy_path_.empty()) {
    std::string text;
    if (Error err = ReadSmallFile(policy_path_, &text)) return Error::Plain("--operator-policy: " + err.Text());
    auto p = std::make_shared<Policy>();
    if (Error err = Policy::Parse(text, p.get())) {
      return Error::Plain("--operator-policy " + policy_path_ + ": " + err.Text());
    }
    *policy = std::move(p);
  }
  auto l = std::make_shared<LabelRules>();
  if (!labels_path_.empty()) {
    std::string text;
    if (Error err = ReadSmallFile(labels_path_, &text)) return Error::Plain("--robot-labels: " + err.Text());
    if (Error err = LabelRules::Parse(text, l.get())) {
      return Error::Plain("--robot-labels " + labels_path_ + ": " + err.Text());
    }
  }
  *labels = std::move(l);
  return {};
}

Error Access::Reload() {
  std::shared_ptr<const Policy> policy;
  std::shared_ptr<const LabelRules> labels;
  if (Error err = Read(&policy, &labels)) return err;
  sync::MutexLock lock(mu_);
  policy_ = std::move(policy);
  labels_ = std::move(labels);
  return {};
}

Labels Access::LabelsFor(std::string_view machine_id, std::string_view name) const {
  std::shared_ptr<const LabelRules> labels;
  {
    sync::MutexLock lock(mu_);
    labels = labels_;
  }
  return labels ? labels->For(machine_id, name) : Labels{};
}

RobotFacts Access::Facts(std::string_view machine_id, std::string_view name) const {
  return RobotFacts{std::string(machine_id), std::string(name), LabelsFor(machine_id, name)};
}

bool Access::Allows(std::string_view op, const RobotFacts& robot, Right right) const {
  std::shared_ptr<const Policy> policy;
  {
    sync::MutexLock lock(mu_);
    policy = policy_;
  }
  return !policy || policy->Allows(op, robot, right);
}

bool Access::AllowsSomewhere(std::string_view op, Right right) const {
  std::shared_ptr<const Policy> policy;
  {
    sync::MutexLock lock(mu_);
    policy = policy_;
  }
  return !policy || policy->AllowsSomewhere(op, right);
}

Error Access::Denied(std::string_view op, Right right, std::string_view robot) {
  return Error::FromStatus(rpc::Code::kPermissionDenied, "operator " + LogSafe(op, 128) + " lacks the right \"" +
                                                             std::string(RightName(right)) + "\"" +
                                                             (robot.empty() ? "" : " on robot " + LogSafe(robot, 128)));
}

}  // namespace rpa::gateway
