# /etc/profile.d/robot-pty.sh on robots: shells of robot-pty-agent get only
# HOME and what the operator's client passes; a login shell expects its
# user's names and shell too, as ssh and login set them. Changes nothing
# that is already set.
if [ -z "${USER-}" ]; then
  USER=$(id -un 2>/dev/null)
  export USER
fi
if [ -z "${LOGNAME-}" ]; then
  LOGNAME=$USER
  export LOGNAME
fi
if [ -z "${SHELL-}" ]; then
  SHELL=$(getent passwd "$USER" 2>/dev/null | cut -d: -f7)
  SHELL=${SHELL:-/bin/bash}
  export SHELL
fi
