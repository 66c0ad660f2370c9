#pragma once
// Who may do what on which robot: the operator policy (--operator-policy),
// the rights a call needs, and robots' labels (--robot-labels).
//
// The policy is a YAML file that names roles, each granting rights on the
// robots it chooses, and gives roles to operators:
//
//   roles:
//     developer:                      # one grant, or a list of them
//       rights: [shell, exec, copy, close]
//       robots: ["lab-*"]             # globs on the name or the machine id
//       labels: {site: berlin}        # and/or labels, every one must match
//     support:
//       rights: [view]
//       robots: ["*"]
//     admin:
//       rights: [admin]
//   operators:                        # the names the gateway gives them
//     "token:alice": [developer]
//     "CN=bob,O=robot ops": [support]
//     "token:*": [support]            # a glob: every token holder
//
// Rights: list (see the robot and its sessions), view (join a shared
// session read-only), shell (create, attach with input, resize), exec,
// copy and forward (which run in a shell on the robot, so the gateway can
// only grant them with shell: granting one without shell is an error),
// close, and admin (the gateway's own operations: enrolment tokens,
// revocation). Any right on a robot includes `list` on it, and shell
// includes view. Without a
// policy file every authenticated operator holds every right; with one,
// anything not granted is refused.
//
// Errors are values and name the file's line. The objects are immutable
// once parsed; PolicyHolder swaps the one in force (on SIGHUP) under its
// lock, and readers keep the one they took for their call.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/error.h"
#include "sync/sync.h"

namespace rpa::gateway {

enum class Right : uint8_t { kList, kView, kShell, kExec, kCopy, kForward, kClose, kAdmin };
inline constexpr Right kAllRights[] = {Right::kList, Right::kView,    Right::kShell, Right::kExec,
                                       Right::kCopy, Right::kForward, Right::kClose, Right::kAdmin};
std::string_view RightName(Right right);
std::optional<Right> RightFromName(std::string_view name);

// The right an operator's call to a robot needs, from its method alone
// (never from anything the caller says): CreateSession and AttachSession
// shell (an attach with view alone is joined read-only), CloseSession
// close, ListSessions and reflection list; any other method shell.
Right RightForMethod(std::string_view method);

using Labels = std::map<std::string, std::string>;

// What the policy knows of a robot.
struct RobotFacts {
  std::string machine_id;
  std::string name;
  Labels labels;
};

class Policy {
 public:
  static rpc::Error Parse(std::string_view yaml, Policy* out);

  // Whether `op` (the operator's name as the gateway gives it) holds
  // `right` on `robot`.
  bool Allows(std::string_view op, const RobotFacts& robot, Right right) const;
  // Whether `op` holds `right` on the gateway itself (admin), or on any
  // robot at all.
  bool AllowsSomewhere(std::string_view op, Right right) const;

  size_t roles() const { return roles_.size(); }

 private:
  struct Grant {
    uint32_t rights = 0;  // bit per Right
    std::vector<std::string> robots;
    Labels labels;  // value globs
  };
  struct Binding {
    std::string pattern;  // operator name or glob
    std::vector<std::string> roles;
  };
  const std::vector<const Grant*> GrantsOf(std::string_view op) const;

  std::map<std::string, std::vector<Grant>> roles_;
  std::vector<Binding> operators_;
};

// Robots' labels: one line per rule, "PATTERN key=value ...", where
// PATTERN is a glob on the machine id or the name; '#' starts a comment.
// A robot gets the labels of every rule it matches (later rules win).
class LabelRules {
 public:
  static rpc::Error Parse(std::string_view text, LabelRules* out);
  Labels For(std::string_view machine_id, std::string_view name) const;
  size_t size() const { return rules_.size(); }

 private:
  struct Rule {
    std::string pattern;
    Labels labels;
  };
  std::vector<Rule> rules_;
};

// What the gateway checks an operator's calls against: no policy (every
// right to every authenticated operator) or the policy in force, with the
// label rules. Thread-safe.
class Access {
 public:
  // `policy_path` or `labels_path` may be empty.
  static rpc::Error Load(const std::string& policy_path, const std::string& labels_path, std::shared_ptr<Access>* out);

  // Reads both files again; on any error the rules in force stay and the
  // error comes back (for the log).
  rpc::Error Reload() RPA_EXCLUDES(mu_);

  bool HasPolicy() const { return !policy_path_.empty(); }
  // The robot as the policy sees it (its labels added).
  RobotFacts Facts(std::string_view machine_id, std::string_view name) const RPA_EXCLUDES(mu_);
  Labels LabelsFor(std::string_view machine_id, std::string_view name) const RPA_EXCLUDES(mu_);
  bool Allows(std::string_view op, const RobotFacts& robot, Right right) const RPA_EXCLUDES(mu_);
  bool AllowsSomewhere(std::string_view op, Right right) const RPA_EXCLUDES(mu_);

  // The refusal of a call that needed `right`: PERMISSION_DENIED naming it.
  static rpc::Error Denied(std::string_view op, Right right, std::string_view robot);

 private:
  Access(std::string policy_path, std::string labels_path)
      : policy_path_(std::move(policy_path)), labels_path_(std::move(labels_path)) {}
  rpc::Error Read(std::shared_ptr<const Policy>* policy, std::shared_ptr<const LabelRules>* labels) const;

  const std::string policy_path_, labels_path_;
  mutable sync::Mutex mu_;
  std::shared_ptr<const Policy> policy_ RPA_GUARDED_BY(mu_);
  std::shared_ptr<const LabelRules> labels_ RPA_GUARDED_BY(mu_);
};

}  // namespace rpa::gateway
