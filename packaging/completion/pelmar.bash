# Bash completion for pelmar: the command words (those of the usage line,
# doctor and bugreport), --json after status, and for connect, switch and
# remove-device the server IDs that "pelmar servers" lists. Without a usable
# session the server list is not asked for, so nothing is offered then.

# Server IDs from "ID  Name" lines; the empty-list sentence has no such line.
_pelmar_server_ids() {
  local pelmar=$1 line
  "$pelmar" session-status >/dev/null 2>&1 || return 0
  # The portal may be slow or unreachable: a completion must not hang the shell.
  timeout 5 "$pelmar" servers 2>/dev/null | while IFS= read -r line; do
    [[ $line =~ ^([a-z][a-z0-9-]{1,31})\ \  ]] && printf '%s\n' "${BASH_REMATCH[1]}"
  done
}

_pelmar() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "login servers connect switch status disconnect remove-device logout agent doctor bugreport" -- "$cur")
  elif ((COMP_CWORD == 2)); then
    case ${COMP_WORDS[1]} in
      connect | switch | remove-device)
        mapfile -t COMPREPLY < <(compgen -W "$(_pelmar_server_ids "$1")" -- "$cur")
        ;;
      status)
        mapfile -t COMPREPLY < <(compgen -W "--json" -- "$cur")
        ;;
      bugreport)
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        ;;
    esac
  fi
}

complete -F _pelmar pelmar
