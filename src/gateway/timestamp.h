#pragma once
// The one conversion of a time into the schema's Timestamp, for every
// answer of the gateway (robots, attachments, enrolment's certificates and
// tokens). Pure; any thread.

#include <google/protobuf/timestamp.pb.h>

#include "gateway/robot_info.h"

namespace rpa::gateway {

// Times before the epoch too: the nanoseconds of a Timestamp are never
// negative (a second before, plus the nanoseconds after it).
void ToTimestamp(SystemTime t, google::protobuf::Timestamp* out);

}  // namespace rpa::gateway
