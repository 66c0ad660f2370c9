# bash completion for robot-pty. Robot names and session ids come from the
# gateway (robot-pty robots / sessions), with the options already typed
# (--gateway, --profile, credentials) passed on.
_robot_pty() {
  local cur prev words cword
  _init_completion 2>/dev/null || { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; }
  local cmds="robots sessions shell attach close exec cp nc forward help"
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
      if [ ${#args[@]} -eq 0 ]; then COMPREPLY=($(compgen -W "$(_robot_pty_robots)" -- "$cur"))
      elif [ ${#args[@]} -eq 1 ]; then
        COMPREPLY=($(compgen -W "$(robot-pty "${conn[@]}" sessions "${args[0]}" 2>/dev/null | awk 'NR > 1 { print $1 }')" -- "$cur"))
      fi ;;
    exec)
      if [ ${#args[@]} -eq 0 ]; then COMPREPLY=($(compgen -W "$(_robot_pty_robots) -t -e --robots --all --parallel --output-dir --connect-timeout -h" -- "$cur"))
      else COMPREPLY=($(compgen -c -- "$cur")); fi ;;
    cp)
      if [[ $cur == *:* ]]; then return; fi
      COMPREPLY=($(compgen -W "$(_robot_pty_robots | sed 's/$/:/') -r" -- "$cur") $(compgen -f -- "$cur"))
      compopt -o nospace 2>/dev/null ;;
  esac
}
complete -F _robot_pty robot-pty
