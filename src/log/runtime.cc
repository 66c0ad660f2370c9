#include "log/runtime.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <atomic>
#include <map>
#include <string>
#include <string_view>

namespace rpa::log {
namespace {

std::atomic<const journal::JournalClient*> sink{nullptr};

void send(std::string_view source, std::string_view message, const char* file, int line) {
  const journal::JournalClient* client = sink.load(std::memory_order_acquire);
  if (client == nullptr) return;
  std::map<std::string, std::string> vars = {{"LOG_SOURCE", std::string(source)}};
  if (file != nullptr) {
    vars["CODE_FILE"] = file;
    vars["CODE_LINE"] = std::to_string(line);
  }
  // A journal that is gone loses the entry; nothing else may be written.
  (void)client->Send(message, kRuntimePriority, vars);
}

void fromGrpc(gpr_log_func_args* args) {
  if (args == nullptr || args->severity < GPR_LOG_SEVERITY_ERROR) return;
  send("grpc", args->message != nullptr ? args->message : "", args->file, args->line);
}

void fromProtobuf(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  if (level < google::protobuf::LOGLEVEL_ERROR) return;
  send("protobuf", message, file, line);
}

}  // namespace

void RouteRuntimeLogs(const journal::JournalClient& client) {
  sink.store(&client, std::memory_order_release);
  gpr_set_log_function(fromGrpc);
  google::protobuf::SetLogHandler(fromProtobuf);
}

}  // namespace rpa::log
