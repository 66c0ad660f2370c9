#!/usr/bin/zsh -f
# Drives zsh's own completion as a user's TAB does and prints the matches
# offered, one per line:
#
#   zsh-complete.zsh FPATH_DIR 'robot-pty --gateway 127.0.0.1:9000 shell ro'
#
# A zsh of its own (no startup files, compinit with the functions of
# FPATH_DIR first) runs in a pseudo-terminal (zpty); the line is typed with
# a TAB after it. Each match that a completion function adds is printed by
# a wrapper around compadd; the shell exits once completion is done. Exit
# status 125 when zsh cannot do this here (no zpty module).
zmodload zsh/zpty || exit 125
dir=$1 line=$2
zpty z zsh -f -i
zpty -w z "fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D; PROMPT=''; RPROMPT=''"
zpty -w z 'bindkey "^I" complete-word; zstyle ":completion:*" insert-tab false'
# Matches as added; calls that only ask (-O, -A, -D) are passed through.
zpty -w z 'compadd() { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi;'\
' local -a __m; builtin compadd -O __m "$@"; local w; for w in $__m; do print -rn -- "<m>$w</m>"; done;'\
' builtin compadd "$@"; }'
zpty -w z '__rpt_end() { print -rn -- "<end>"; exit; }; comppostfuncs=(__rpt_end)'
# Set up once both the echo of this line and its output are seen.
zpty -w z 'print -rn -- "<ready>"'
out=
while [[ $out != *'<ready>'*'<ready>'* ]]; do
  if zpty -r -t z chunk 2>/dev/null; then out+=$chunk; else sleep 0.05; fi
done
zpty -w -n z "$line"$'\t'
out=
while [[ $out != *'<end>'* ]]; do
  zpty -r z chunk || break
  out+=$chunk
done
zpty -d z
for m in ${(f)"$(print -r -- "$out" | grep -o '<m>[^<]*</m>')"}; do
  m=${m#<m>}
  print -r -- ${m%</m>}
done
