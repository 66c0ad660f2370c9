// The native protocol is written here rather than through libsystemd's
// sd_journal_sendv because that call refuses a whole entry (EINVAL) when one
// field name is empty, while this logger must report such a field and still
// send the entry. The protocol is small: "NAME=value\n" per field, or
// "NAME\n" + 64-bit little-endian length + value + "\n" when the value holds
// a line feed.
#include "journal/client.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "sys/file.h"

namespace rpa::journal {
namespace {

// errno as Go spells it: "connection refused", not "Connection refused".
rpc::Error osError(std::string_view op, int errnum) {
  return rpc::Error::Plain(fmt::format("{}: {}", op, sys::ErrnoText(errnum)));
}

bool validName(std::string_view name) {
  if (name.empty() || name[0] == '_') return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool encodable(std::string_view name) { return name.find_first_of("=\n") == std::string_view::npos; }

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  if (value.find('\n') == std::string_view::npos) {
    out += '=';
    out += value;
  } else {
    out += '\n';
    uint64_t n = value.size();
    for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    out += value;
  }
  out += '\n';
}

bool makeAddress(const std::string& path, sockaddr_un* addr, socklen_t* len) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

void writeStderr(const std::string& s) { (void)sys::WriteAll(STDERR_FILENO, s, /*wait_for_room=*/false); }

}  // namespace

JournalClient::JournalClient(std::string socket_path) : path_(std::move(socket_path)) {
  fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

JournalClient::~JournalClient() = default;

JournalClient& JournalClient::Default() {
  // Never destroyed: threads may still log while the process exits.
  static JournalClient* client = new JournalClient();
  return *client;
}

bool JournalClient::Enabled() const {
  if (!fd_.valid()) return false;
  sockaddr_un addr;
  socklen_t len;
  if (!makeAddress(path_, &addr, &len)) return false;
  sys::UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  int rc;
  do {
    rc = ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), len);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

std::string JournalClient::Encode(std::string_view message, int priority,
                                  const std::map<std::string, std::string>& vars) {
  std::string out;
  appendField(out, "PRIORITY", std::to_string(priority));
  appendField(out, "MESSAGE", message);
  for (const auto& [name, value] : vars) {
    if (encodable(name)) appendField(out, name, value);
  }
  return out;
}

rpc::Error JournalClient::Send(std::string_view message, int priority,
                               const std::map<std::string, std::string>& vars) const {
  for (const auto& [name, value] : vars) {
    if (!validName(name)) writeStderr(fmt::format("variable name {} contains invalid character, ignoring\n", name));
  }
  if (!fd_.valid()) return rpc::Error::Plain("journal: no socket");

  std::string payload = Encode(message, priority, vars);
  sockaddr_un addr;
  socklen_t len;
  if (!makeAddress(path_, &addr, &len)) return rpc::Error::Plain("journal: socket path too long: " + path_);

  iovec iov{payload.data(), payload.size()};
  msghdr msg{};
  msg.msg_name = &addr;
  msg.msg_namelen = len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  do {
    n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return {};
  if (errno != EMSGSIZE && errno != ENOBUFS) return osError("sendmsg " + path_, errno);
  return sendFd(payload);
}

// Too large for a datagram: hand journald a sealed memory file instead (or,
// where memfd is missing, an unlinked file under /dev/shm).
rpc::Error JournalClient::sendFd(const std::string& payload) const {
  sys::UniqueFd file(::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  bool sealable = file.valid();
  if (!file.valid()) {
    file.Reset(::open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!file.valid()) return osError("open /dev/shm", errno);
  }
  if (int errnum = sys::WriteAll(file.get(), payload)) return osError("write journal entry file", errnum);
  if (sealable) ::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);

  sockaddr_un addr;
  socklen_t len;
  if (!makeAddress(path_, &addr, &len)) return rpc::Error::Plain("journal: socket path too long: " + path_);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = &addr;
  msg.msg_namelen = len;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  const int passed = file.get();
  std::memcpy(CMSG_DATA(cm), &passed, sizeof(int));
  ssize_t n;
  do {
    n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return osError("sendmsg " + path_, errno);
  return {};
}

}  // namespace rpa::journal
