#include "gateway/audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "gateway/headers.h"
#include "log/log.h"
#include "rpc/grpc_status.h"
#include "sync/sync.h"
#include "sys/fd.h"
#include "sys/file.h"

namespace rpa::gateway {
namespace {

struct AuditFile {
  sync::Mutex mu;
  std::string path RPA_GUARDED_BY(mu);
  std::string gateway RPA_GUARDED_BY(mu);
  sys::UniqueFd fd RPA_GUARDED_BY(mu);
};

AuditFile& File() {
  static AuditFile* f = new AuditFile();  // lives as long as the process: entries may come from any thread
  return *f;
}

rpc::Error OpenFd(const std::string& path, sys::UniqueFd* out) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return rpc::Error::Errno("open " + path, errno);
  *out = sys::UniqueFd(fd);
  return {};
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&secs, &utc);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::string Decision(const AuditRecord& r) {
  if (r.denied) return "denied";
  if (r.identity == kUnauthenticated) return "refused";
  return "allowed";
}

}  // namespace

void Audit(const AuditRecord& r) {
  if (r.identity == kUnauthenticated && r.code == grpc::StatusCode::UNAUTHENTICATED) return;
  const auto now = std::chrono::system_clock::now();
  const std::string code = rpc::CodeName(rpc::FromGrpc(r.code));
  const std::string op = LogSafe(r.identity, 256), robot = LogSafe(r.robot, 128), method = LogSafe(r.method, 256);
  const long long duration_ms = r.started == std::chrono::system_clock::time_point{}
                                    ? -1
                                    : std::chrono::duration_cast<std::chrono::milliseconds>(now - r.started).count();

  std::map<std::string, std::string> fields = {
      {"OPERATOR", op}, {"ROBOT_ID", robot}, {"METHOD", method}, {"CODE", code}, {"DECISION", Decision(r)}};
  if (!r.robot_name.empty()) fields["ROBOT_NAME"] = LogSafe(r.robot_name, 128);
  if (!r.source.empty()) fields["SOURCE"] = LogSafe(r.source, 128);
  if (!r.session.empty()) fields["SESSION"] = LogSafe(r.session, 64);
  if (!r.right.empty()) fields["RIGHT"] = std::string(r.right);
  if (!r.recording.empty()) fields["RECORDING"] = LogSafe(r.recording, 512);
  if (duration_ms >= 0) fields["DURATION_MS"] = std::to_string(duration_ms);
  fields["BYTES_IN"] = std::to_string(r.bytes_in);
  fields["BYTES_OUT"] = std::to_string(r.bytes_out);
  std::string text = "audit: operator=" + op + " robot=" + robot + " method=" + method + " code=" + code;
  if (r.denied) text += " denied=" + std::string(r.right);
  if (!r.recording.empty()) text += " recording=" + LogSafe(r.recording, 512);
  log::PrintfFields(fields, "%s", text);

  AuditFile& f = File();
  sync::MutexLock lock(f.mu);
  if (!f.fd.valid()) return;
  nlohmann::json j = {{"time", Rfc3339(now)},
                      {"gateway", f.gateway},
                      {"operator", std::string(r.identity)},
                      {"source", std::string(r.source)},
                      {"robot_id", std::string(r.robot)},
                      {"robot_name", std::string(r.robot_name)},
                      {"method", std::string(r.method)},
                      {"session", std::string(r.session)},
                      {"decision", Decision(r)},
                      {"right", std::string(r.right)},
                      {"status", code},
                      {"bytes_in", r.bytes_in},
                      {"bytes_out", r.bytes_out},
                      {"duration_ms", duration_ms}};
  if (!r.recording.empty()) j["recording"] = std::string(r.recording);
  // Outside text that is not UTF-8 is replaced, never refused: the entry is
  // written whatever a caller sent.
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  (void)sys::WriteAll(f.fd.get(), line);  // a full disk loses the file's entry; the journal has it
}

void Audit(std::string_view identity, std::string_view robot, std::string_view method, grpc::StatusCode code,
           std::string_view recording) {
  AuditRecord r;
  r.identity = identity;
  r.robot = robot;
  r.method = method;
  r.code = code;
  r.recording = recording;
  Audit(r);
}

rpc::Error OpenAuditLog(const std::string& path, const std::string& gateway) {
  sys::UniqueFd fd;
  if (rpc::Error err = OpenFd(path, &fd)) return err;
  AuditFile& f = File();
  sync::MutexLock lock(f.mu);
  f.path = path;
  f.gateway = gateway;
  f.fd = std::move(fd);
  return {};
}

rpc::Error ReopenAuditLog() {
  AuditFile& f = File();
  std::string path;
  {
    sync::MutexLock lock(f.mu);
    if (f.path.empty()) return {};
    path = f.path;
  }
  sys::UniqueFd fd;
  if (rpc::Error err = OpenFd(path, &fd)) return err;
  sync::MutexLock lock(f.mu);
  f.fd = std::move(fd);
  return {};
}

}  // namespace rpa::gateway
