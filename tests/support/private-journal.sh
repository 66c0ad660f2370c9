#!/bin/bash
# Runs one command inside a private mount namespace (and PID namespace, and
# optionally UTS namespace) with a systemd-journald of its own, so that tests
# can log to "the" journal at /run/systemd/journal/socket without touching
# the host's journal.
#
#   private-journal.sh [--bind SRC:DST]... [--hostname NAME]
#                      [--journal-out FILE] [--journald-log FILE]
#                      -- COMMAND [ARGS...]
#
#   --bind SRC:DST       bind-mount the file SRC over DST (DST must exist),
#                        e.g. a CA bundle over /etc/ssl/certs/ca-certificates.crt
#   --hostname NAME      run in a UTS namespace with this host name
#   --journal-out FILE   at the end, write the journal as JSON lines
#                        (journalctl -o json --all: long fields in full) to FILE
#   --journald-log FILE  journald's own stdout/stderr (default: discarded)
#   --no-journald        start no journald: the journal is absent (an empty
#                        /run/systemd), whatever the host runs
#
# The exit status is the command's (128+N when it died of signal N); 125 when
# the namespace or the journal could not be set up.
#
# Inside, the command sees PRIVATE_JOURNAL=1 and may stop or restart journald
# while it runs (to test a journal that goes away and comes back):
#
#   private-journal.sh --journald-stop     stop journald, remove its socket
#   private-journal.sh --journald-start    start it again, wait for the socket
#
# SIGTERM or SIGINT to this script ends the command (SIGTERM, then SIGKILL
# after a grace period), still writes --journal-out, stops journald and exits.
# Everything started inside lives in a PID namespace, so nothing survives the
# end of the run. Needs root (CAP_SYS_ADMIN).
set -u

SOCKET=/run/systemd/journal/socket
STATE=/run/systemd/private-journal   # inside the namespace only (tmpfs)
GRACE_TENTHS=50                      # 5 s for processes to end after SIGTERM
READY_TENTHS=100                     # 10 s for journald's socket to appear

die() { echo "private-journal: $*" >&2; exit 125; }

# Waits up to $2 tenths of a second for the command $1 to succeed.
wait_until() {
  local i
  for ((i = 0; i < $2 * 2; i++)); do
    eval "$1" && return 0
    sleep 0.05
  done
  return 1
}

alive() {  # a process that exists and is not a zombie
  local state
  [ -r "/proc/$1/stat" ] || return 1
  state=$(sed -E 's/^.*\) ([A-Za-z]).*$/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

start_journald() {
  /lib/systemd/systemd-journald </dev/null >>"$STATE/journald.log" 2>&1 &
  echo $! >"$STATE/journald.pid"
  wait_until "[ -S $SOCKET ]" "$READY_TENTHS" || { echo "private-journal: journald did not start" >&2; return 1; }
}

stop_journald() {
  local pid
  pid=$(cat "$STATE/journald.pid" 2>/dev/null) || return 0
  [ -n "$pid" ] || return 0
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null
    wait_until "! alive $pid" "$GRACE_TENTHS" || kill -KILL "$pid" 2>/dev/null
  fi
  : >"$STATE/journald.pid"
  # journald leaves its socket behind; remove it so that senders see the
  # journal as gone and a restart can be waited for.
  rm -f "$SOCKET"
}

# ---- control commands, run by the command inside a private journal ----
if [ "${1:-}" = --journald-stop ] || [ "${1:-}" = --journald-start ]; then
  [ "${PRIVATE_JOURNAL:-}" = 1 ] && [ -d "$STATE" ] || die "$1: not inside a private journal"
  if [ "$1" = --journald-stop ]; then stop_journald; exit 0; fi
  stop_journald
  start_journald || exit 1
  exit 0
fi

# ---- inner stage: PID 1 of the new namespaces ----
if [ "${1:-}" = --inner ]; then
  shift
  outer_state=$1 hostname=$2 journal_out=$3 journald_log=$4 no_journald=$5
  shift 5
  binds=()
  while [ "$1" != -- ]; do binds+=("$1"); shift; done
  shift

  # Our PID as the outer script sees it, read before /proc is replaced.
  read -r host_pid _ </proc/self/stat
  echo "$host_pid" >"$outer_state/inner.pid"

  mount -t proc proc /proc || die "cannot mount /proc"
  mount -t tmpfs -o mode=0755 tmpfs /run/systemd || die "cannot mount /run/systemd"
  mount -t tmpfs -o mode=0755 tmpfs /run/log || die "cannot mount /run/log"
  mkdir -p /run/systemd/journal /run/systemd/journald.conf.d "$STATE"
  : >"$STATE/journald.log"
  # Keep the private journal to itself: nothing forwarded to the host's
  # syslog, console, kernel log or users' terminals, no kernel messages
  # read in, no rate limit that would drop a test's entries.
  cat >/run/systemd/journald.conf.d/private-journal.conf <<'CONF'
[Journal]
Storage=volatile
ForwardToSyslog=no
ForwardToKMsg=no
ForwardToConsole=no
ForwardToWall=no
ReadKMsg=no
Audit=no
RateLimitIntervalSec=0
CONF
  for b in "${binds[@]}"; do
    src=${b%%:*} dst=${b#*:}
    [ -n "$src" ] && [ -n "$dst" ] && [ "$src" != "$b" ] || die "--bind wants SRC:DST, got '$b'"
    mount --bind "$src" "$dst" || die "cannot bind $src over $dst"
  done
  if [ -n "$hostname" ]; then hostname "$hostname" || die "cannot set host name"; fi

  cmd_pid=
  terminating=0
  on_signal() {
    terminating=1
    [ -n "$cmd_pid" ] && kill -TERM "$cmd_pid" 2>/dev/null
  }
  trap on_signal TERM INT HUP

  if [ "$no_journald" != 1 ]; then
    start_journald || { cat "$STATE/journald.log" >&2; exit 125; }
  fi

  export PRIVATE_JOURNAL=1
  # An asynchronous command would get /dev/null as standard input; hand it ours.
  exec 3<&0
  "$@" <&3 3<&- &
  cmd_pid=$!
  exec 3<&-
  # A signal makes `wait` return early; wait again until the command is gone.
  while :; do
    wait "$cmd_pid"
    status=$?
    alive "$cmd_pid" || break
    if [ "$terminating" = 1 ]; then
      wait_until "! alive $cmd_pid" "$GRACE_TENTHS" || kill -KILL "$cmd_pid" 2>/dev/null
    fi
  done
  # `wait` may have been cut short by the signal; the real status if we can.
  wait "$cmd_pid" 2>/dev/null && status=0 || { s=$?; [ "$s" != 127 ] && status=$s; }

  if [ -n "$journal_out" ] && [ "$no_journald" != 1 ]; then
    if [ -S "$SOCKET" ]; then journalctl --sync >>"$STATE/journald.log" 2>&1; fi
    journalctl -o json --all --no-pager >"$journal_out" 2>>"$STATE/journald.log" ||
      echo "private-journal: journalctl failed" >&2
  fi
  stop_journald
  [ -n "$journald_log" ] && cp "$STATE/journald.log" "$journald_log"
  # Leaving PID 1 ends every process still left in the namespace.
  exit "$status"
fi

# ---- outer stage: parse options, start the namespaces, forward signals ----
hostname= journal_out= journald_log= no_journald=0
binds=()
while [ $# -gt 0 ]; do
  case $1 in
    --bind) [ $# -ge 2 ] || die "--bind needs SRC:DST"; binds+=("$2"); shift 2 ;;
    --bind=*) binds+=("${1#--bind=}"); shift ;;
    --hostname) [ $# -ge 2 ] || die "--hostname needs a name"; hostname=$2; shift 2 ;;
    --hostname=*) hostname=${1#--hostname=}; shift ;;
    --journal-out) [ $# -ge 2 ] || die "--journal-out needs a file"; journal_out=$2; shift 2 ;;
    --journal-out=*) journal_out=${1#--journal-out=}; shift ;;
    --journald-log) [ $# -ge 2 ] || die "--journald-log needs a file"; journald_log=$2; shift 2 ;;
    --journald-log=*) journald_log=${1#--journald-log=}; shift ;;
    --no-journald) no_journald=1; shift ;;
    --) shift; break ;;
    *) die "unknown option '$1' (usage: $0 [--bind SRC:DST] [--hostname NAME] [--journal-out FILE] -- COMMAND...)" ;;
  esac
done
[ $# -gt 0 ] || die "no command given"
[ "$(id -u)" = 0 ] || die "needs root"
for b in "${binds[@]}"; do case $b in *:*) ;; *) die "--bind wants SRC:DST, got '$b'" ;; esac; done
# Paths handed to the inner stage must not depend on its working directory.
abs() { case $1 in "" | /*) printf '%s' "$1" ;; *) printf '%s/%s' "$PWD" "$1" ;; esac; }
journal_out=$(abs "$journal_out")
journald_log=$(abs "$journald_log")
[ -z "$journal_out" ] || : >"$journal_out" || die "cannot write $journal_out"

outer_state=$(mktemp -d /tmp/private-journal.XXXXXX) || die "mktemp failed"
uts=()
[ -n "$hostname" ] && uts=(--uts)

inner_pid() { cat "$outer_state/inner.pid" 2>/dev/null; }
forward() {
  local p
  p=$(inner_pid)
  if [ -n "$p" ]; then kill -TERM "$p" 2>/dev/null; else kill -TERM "$ns_pid" 2>/dev/null; fi
}
trap forward TERM INT HUP

unshare --mount --pid --fork --kill-child=SIGKILL "${uts[@]}" --propagation private \
  "$BASH" "$0" --inner "$outer_state" "$hostname" "$journal_out" "$journald_log" "$no_journald" "${binds[@]}" -- "$@" &
ns_pid=$!
while :; do
  wait "$ns_pid"
  status=$?
  alive "$ns_pid" || break
done
rm -rf "$outer_state"
exit "$status"
