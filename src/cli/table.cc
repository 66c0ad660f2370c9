#include "cli/table.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "cli/session_id.h"

namespace rpa::cli {

std::string CellText(std::string_view v) {
  std::string s;
  bool blank = false;
  for (unsigned char c : v) {
    if (c == ' ' || c == '\t') {
      if (!blank && !s.empty()) s += ' ';
      blank = true;
      continue;
    }
    blank = false;
    s += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  if (!s.empty() && s.back() == ' ') s.pop_back();
  return s.empty() ? "-" : s;
}

std::string FormatTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width(header.size(), 0);
  auto measure = [&](const std::vector<std::string>& r) {
    for (size_t i = 0; i < r.size() && i < width.size(); ++i) width[i] = std::max(width[i], r[i].size());
  };
  measure(header);
  for (const auto& r : rows) measure(r);
  std::string out;
  auto line = [&](const std::vector<std::string>& r) {
    for (size_t i = 0; i < r.size(); ++i) {
      out += r[i];
      if (i + 1 < r.size()) out.append(width[i] - r[i].size() + 2, ' ');
    }
    out += '\n';
  };
  line(header);
  for (const auto& r : rows) line(r);
  return out;
}

std::string LocalIsoTime(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "-";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  // strftime gives "+0200"; ISO-8601 extended form wants "+02:00".
  if (n < 5) return std::string(buf, n);
  std::string s(buf, n - 2);
  s += ':';
  s.append(buf + n - 2, 2);
  return s;
}

std::string UtcTime(std::time_t t) {
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string RobotJson(const robot_pty::gateway::v1::Robot& r) {
  nlohmann::ordered_json j;
  j["machine_id"] = r.machine_id();
  j["name"] = r.name();
  j["peer"] = r.peer();
  j["connected_at"] = r.has_connected_at() ? nlohmann::ordered_json(UtcTime(r.connected_at().seconds())) : nullptr;
  j["last_heard_at"] = r.has_last_heard_at() ? nlohmann::ordered_json(UtcTime(r.last_heard_at().seconds())) : nullptr;
  // The robot's own JSON, as JSON; text that is not JSON stays a string.
  if (!r.labels().empty()) {
    const std::map<std::string, std::string> labels(r.labels().begin(), r.labels().end());
    j["labels"] = labels;
  }
  auto services = nlohmann::ordered_json::parse(r.services(), nullptr, false);
  j["services"] = services.is_discarded() ? nlohmann::ordered_json(r.services()) : services;
  // Values from the network may hold bytes that are not UTF-8: replaced, never thrown.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string SessionJson(const robot_pty::Session& s, const robot_pty::gateway::v1::ListAttachmentsResponse* attached) {
  nlohmann::ordered_json j;
  j["session"] = SessionIdText(s.sessionid());
  j["created"] = s.has_create_time() ? nlohmann::ordered_json(UtcTime(s.create_time().seconds())) : nullptr;
  if (attached != nullptr) {
    auto ops = nlohmann::ordered_json::array();
    for (const auto& a : attached->sessions()) {
      if (a.session_id() != s.sessionid()) continue;
      for (const auto& op : a.attachments()) {
        nlohmann::ordered_json o;
        o["name"] = op.operator_name();
        o["since"] = UtcTime(op.attached_at().seconds());
        ops.push_back(std::move(o));
      }
    }
    j["operators"] = std::move(ops);
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string FormatRobots(const std::vector<robot_pty::gateway::v1::Robot>& robots) {
  std::vector<std::vector<std::string>> rows;
  bool any_labels = false;
  for (const auto& r : robots) any_labels = any_labels || !r.labels().empty();
  for (const auto& r : robots) {
    rows.push_back({CellText(r.machine_id()), CellText(r.name()), CellText(r.peer()),
                    r.has_connected_at() ? LocalIsoTime(r.connected_at().seconds()) : "-"});
    if (!any_labels) continue;
    const std::map<std::string, std::string> sorted(r.labels().begin(), r.labels().end());
    std::string labels;
    for (const auto& [k, v] : sorted) labels += (labels.empty() ? "" : ",") + k + "=" + v;
    rows.back().push_back(labels.empty() ? "-" : CellText(labels));
  }
  if (any_labels) return FormatTable({"MACHINE ID", "NAME", "PEER", "CONNECTED SINCE", "LABELS"}, rows);
  return FormatTable({"MACHINE ID", "NAME", "PEER", "CONNECTED SINCE"}, rows);
}

std::string FormatSessions(std::vector<robot_pty::Session> sessions,
                           const robot_pty::gateway::v1::ListAttachmentsResponse* attached) {
  std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
    auto ka = std::make_pair(a.create_time().seconds(), a.create_time().nanos());
    auto kb = std::make_pair(b.create_time().seconds(), b.create_time().nanos());
    return ka < kb;
  });
  std::vector<std::vector<std::string>> rows;
  for (const auto& s : sessions) {
    rows.push_back({SessionIdText(s.sessionid()), s.has_create_time() ? LocalIsoTime(s.create_time().seconds()) : "-"});
    if (attached == nullptr) continue;
    std::string who;
    for (const auto& a : attached->sessions()) {
      if (a.session_id() != s.sessionid()) continue;
      for (const auto& op : a.attachments()) {
        if (!who.empty()) who += ", ";
        who += CellText(op.operator_name()) + " since " + LocalIsoTime(op.attached_at().seconds());
      }
    }
    rows.back().push_back(who.empty() ? "-" : who);
  }
  if (attached != nullptr) return FormatTable({"SESSION", "CREATED", "ATTACHED"}, rows);
  return FormatTable({"SESSION", "CREATED"}, rows);
}

}  // namespace rpa::cli
