#pragma once
// A client for the systemd journal's native protocol: the availability check
// and the send of one entry (PRIORITY, MESSAGE, further fields).
//
// One unnamed datagram socket (close-on-exec) is made when the client is
// made and used for every send. It is never connected: each datagram is
// addressed to the socket path, so that a journald that is restarted (and
// binds a fresh socket) receives the next entry again.
//
// Send may be called from any thread; each entry is one datagram or one
// descriptor pass, so entries of different threads never mix. No lock.

#include <map>
#include <string>
#include <string_view>

#include "rpc/error.h"
#include "sys/fd.h"

namespace rpa::journal {

inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

class JournalClient {
 public:
  explicit JournalClient(std::string socket_path = std::string(kJournalSocket));
  ~JournalClient();
  JournalClient(const JournalClient&) = delete;
  JournalClient& operator=(const JournalClient&) = delete;

  // The process's client for the system journal.
  static JournalClient& Default();

  // True when the socket exists and a datagram connection to the journal's
  // socket can be made (checked on a socket of its own, then closed).
  bool Enabled() const;

  // Sends PRIORITY first, MESSAGE second, then `vars` in key order. A field
  // name that is empty, starts with '_' or holds anything but A-Z, 0-9 and
  // '_' is reported on standard error and sent all the same (journald drops
  // it); a name holding '=' or a line feed cannot be encoded and is reported
  // and left out. An entry too large for one datagram travels as a sealed
  // memory file passed with SCM_RIGHTS.
  rpc::Error Send(std::string_view message, int priority, const std::map<std::string, std::string>& vars) const;

  // The native-protocol payload of one entry, as Send builds it.
  static std::string Encode(std::string_view message, int priority, const std::map<std::string, std::string>& vars);

 private:
  rpc::Error sendFd(const std::string& payload) const;

  std::string path_;
  sys::UniqueFd fd_;  // invalid when the socket could not be made: the journal counts as unavailable
};

}  // namespace rpa::journal
