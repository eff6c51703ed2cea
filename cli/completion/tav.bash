# bash completion for tav. The commands and their options are read from tav's own help texts,
# so they stay as the installed program has them.

_tav_commands() {
  tav --help 2>/dev/null | awk '/^commands:/ {on = 1; next} on && /^  [a-z]/ {print $1} on && /^$/ {exit}'
}

_tav_options() {
  # Every option a help text names at the start of a line, and the global options.
  tav "$1" --help 2>/dev/null | grep -oE '^ +(-[a-zA-Z], )?--[a-z][a-z-]*' | grep -oE -- '--[a-z][a-z-]*'
  printf '%s\n' --yes --no --quiet --verbose --help
}

_tav() {
  local cur prev command i
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  command=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "--yes --no --quiet --verbose --json --help --version" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$(_tav_commands) help" -- "$cur")
    fi
    return
  fi
  if [[ $command == help ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_tav_commands)" -- "$cur")
    return
  fi
  case $prev in
    --type | --kind) mapfile -t COMPREPLY < <(compgen -W "full incremental differential" -- "$cur"); return ;;
    --compress) mapfile -t COMPREPLY < <(compgen -W "none normal high" -- "$cur"); return ;;
    --name | --partition | --volume-size | --comment | --title | --at | --since) return ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_tav_options "$command" | sort -u)" -- "$cur")
    return
  fi
  # Operands are storage directories, disks, image files and mount points.
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  compopt -o filenames 2>/dev/null
}

complete -F _tav tav
