# bash completion for robot-pty. Robot names and session ids come from the
# gateway (robot-pty robots / sessions), with the options already typed
# (--gateway, --profile, credentials) passed on; remote paths of cp
# (ROBOT:PATH) from the robot, as scp completes them. Words are taken whole
# across colons (bash splits "127.0.0.1:9000" and "robot:/path" at them).
_robot_pty() {
  local cur prev words cword
  if ! _init_completion -n : 2>/dev/null; then
    local line=${COMP_LINE:0:COMP_POINT}
    read -ra words <<<"$line"
    [[ $line == *[[:space:]] || ${#words[@]} -eq 0 ]] && words+=("")
    cword=$((${#words[@]} - 1))
    cur=${words[cword]}
    prev=${words[cword - 1]}
  fi
  # Replies hold the whole word; bash replaces only what follows its last
  # colon.
  _robot_pty_trim_colon() {
    if [[ $cur == *:* && $COMP_WORDBREAKS == *:* ]]; then
      local pre=${cur%"${cur##*:}"} i
      for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=${COMPREPLY[i]#"$pre"}; done
    fi
  }
  local cmds="robots sessions shell attach close exec cp nc forward tokens help"
  local globals="--gateway --profile --token-file --ca --cert --key -h --help --version"
  local conn=() cmd="" args=() i w
  for ((i = 1; i < cword; i++)); do
    w=${words[i]}
    case $w in
      --gateway|--profile|--token-file|--ca|--cert|--key) conn+=("$w" "${words[i+1]}"); ((i++)); continue ;;
      --gateway=*|--profile=*|--token-file=*|--ca=*|--cert=*|--key=*) conn+=("$w"); continue ;;
      -e|--env|--robots|--parallel|--output-dir|--connect-timeout) ((i++)); continue ;;
      -*) continue ;;
    esac
    if [ -z "$cmd" ]; then cmd=$w; else args+=("$w"); fi
  done
  case $prev in
    --token-file|--ca|--cert|--key|--output-dir) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --gateway|--parallel|--connect-timeout|-e|--env) return ;;
    --profile)
      local cfg=${XDG_CONFIG_HOME:-$HOME/.config}/robot-pty/config
      COMPREPLY=($(compgen -W "$(sed -n 's/^[[:space:]]*\[\(.*\)\][[:space:]]*$/\1/p' "$cfg" 2>/dev/null)" -- "$cur")); return ;;
  esac
  _robot_pty_robots() { robot-pty "${conn[@]}" robots 2>/dev/null | awk 'NR > 1 { print $1; if ($2 != "-") print $2 }'; }
  if [ -z "$cmd" ]; then
    COMPREPLY=($(compgen -W "$cmds $globals" -- "$cur")); return
  fi
  case $cmd in
    help) COMPREPLY=($(compgen -W "$cmds" -- "$cur")) ;;
    robots) COMPREPLY=($(compgen -W "--json --watch -h" -- "$cur")) ;;
    sessions|shell|nc|forward)
      if [ ${#args[@]} -eq 0 ]; then COMPREPLY=($(compgen -W "$(_robot_pty_robots) -h" -- "$cur")); fi ;;
    attach|close)
      if [[ $cmd == attach && $cur == -* ]]; then COMPREPLY=($(compgen -W "--history --view --reconnect-limit -h" -- "$cur"))
      elif [ ${#args[@]} -eq 0 ]; then COMPREPLY=($(compgen -W "$(_robot_pty_robots)" -- "$cur"))
      elif [ ${#args[@]} -eq 1 ]; then
        COMPREPLY=($(compgen -W "$(robot-pty "${conn[@]}" sessions "${args[0]}" 2>/dev/null | awk 'NR > 1 { print $1 }')" -- "$cur"))
      fi ;;
    exec)
      if [ ${#args[@]} -eq 0 ]; then COMPREPLY=($(compgen -W "$(_robot_pty_robots) -t -n -e --argv --robots --all --parallel --output-dir --connect-timeout -h" -- "$cur"))
      else COMPREPLY=($(compgen -c -- "$cur")); fi ;;
    cp)
      if [[ $cur == *:* ]]; then
        # On the robot: its names for the path typed so far (relative to its
        # home), directories with a slash; the path passes as one argument.
        local robot=${cur%%:*} path=${cur#*:} f IFS=$'\n'
        local found=($(robot-pty "${conn[@]}" exec -n --argv --connect-timeout 5 "$robot" bash -c \
          'compgen -f -- "$1" | LC_ALL=C sort | head -n 500 | while IFS= read -r f; do [ -d "$f" ] && f=$f/; printf "%s\n" "$f"; done' \
          _ "$path" 2>/dev/null))
        COMPREPLY=()
        for f in "${found[@]}"; do COMPREPLY+=("$robot:$f"); done
      else
        COMPREPLY=($(compgen -W "$(_robot_pty_robots | sed 's/$/:/') -r" -- "$cur") $(compgen -f -- "$cur"))
      fi
      compopt -o nospace 2>/dev/null ;;
  esac
  _robot_pty_trim_colon
}
complete -F _robot_pty robot-pty
