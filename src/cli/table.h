#pragma once
// Output of the listing commands: one header line, then one line per entry,
// columns padded so that two or more blanks separate them. Values from the
// network are made safe to print: control characters become '?', runs of
// blanks shrink to one (so a column never holds two blanks in a row) and an
// empty value is shown as "-". Pure functions.

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/robot_pty.pb.h"
#include "gateway/v1/gateway.pb.h"

namespace rpa::cli {

// The value as it goes into a column (see above).
std::string CellText(std::string_view v);

// Rows of equal length; the last column is not padded. Lines end in "\n".
std::string FormatTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

// Local time, ISO-8601 with the UTC offset: "2024-05-01T14:03:09+02:00".
std::string LocalIsoTime(std::time_t t);

// MACHINE ID, NAME, PEER, CONNECTED SINCE; in the order given.
std::string FormatRobots(const std::vector<robot_pty::gateway::v1::Robot>& robots);

// UTC, RFC 3339: "2024-05-01T12:03:09Z".
std::string UtcTime(std::time_t t);

// One JSON object on one line (no newline): machine_id, name, peer,
// connected_at, last_heard_at (when the gateway tells it), services.
std::string RobotJson(const robot_pty::gateway::v1::Robot& r);

// One JSON object: session (the UUID text), created, and with `attached`
// (the gateway's ListAttachments) "operators": [{name, since}] of those
// attached through the gateway.
std::string SessionJson(const robot_pty::Session& s,
                        const robot_pty::gateway::v1::ListAttachmentsResponse* attached = nullptr);

// SESSION, CREATED; oldest first. With `attached`, also ATTACHED: "NAME since
// TIME" per operator attached through the gateway, joined by ", ".
std::string FormatSessions(std::vector<robot_pty::Session> sessions,
                           const robot_pty::gateway::v1::ListAttachmentsResponse* attached = nullptr);

}  // namespace rpa::cli
