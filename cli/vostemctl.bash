# bash completion for vostemctl: its commands, their options, the port numbers that have a
# comN entry and the registry's board and output ids (asked of vostemctl itself, so the port
# folders and the registry are searched in one place only).

_vostemctl_ports() {
  "${COMP_WORDS[0]}" ports --numbers 2>/dev/null
}

_vostemctl_boards() {
  "${COMP_WORDS[0]}" boards --ids 2>/dev/null
}

_vostemctl_outputs() {
  "${COMP_WORDS[0]}" boards --ids "$1" 2>/dev/null
}

_vostemctl_devices() {
  compgen -G '/dev/serial/by-id/*'
  compgen -G '/dev/ttyUSB*'
  compgen -G '/dev/ttyACM*'
}

_vostemctl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local command="" i operands=0 placed="" board=""
  # "--port=3" comes split at the "=" when "=" breaks words, as it does by default.
  if [[ $cur == = ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 1]} cur=""
  elif [[ $prev == = ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  for ((i = 1; i < COMP_CWORD; i++)); do
    local word=${COMP_WORDS[i]}
    if [[ -z $command ]]; then
      [[ $word != -* ]] && command=$word
    elif [[ $word != -* && $word != = && ${COMP_WORDS[i - 1]} != @(-p|--port|-a|--address|=) ]]; then
      # pulse's -f and cycle's -o take a value; link's -f is --force and takes none.
      if ! [[ ($command == pulse && ${COMP_WORDS[i - 1]} == @(-f|--for)) ||
        ($command == cycle && ${COMP_WORDS[i - 1]} == @(-o|--off)) ]]; then
        ((operands++ == 0)) && board=$word
      fi
    fi
    [[ $word == @(-p|--port|-a|--address|--port=*|--address=*) ]] && placed=1
  done

  local IFS=$'\n'
  case $command in
  "")
    COMPREPLY=($(compgen -W $'set\non\noff\ntoggle\npulse\ncycle\nstate\nforget\nboards\nlog\nports\nlink\nunlink\n--help\n--version' -- "$cur"))
    ;;
  set)
    case $prev in
    -p | --port)
      COMPREPLY=($(compgen -W "$(_vostemctl_ports)" -- "$cur"))
      return
      ;;
    -a | --address) return ;;
    esac
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W $'--port=\n--address=\n--dry-run\n--verbose\n--help' -- "$cur"))
      [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    elif [[ -z $placed ]] && ((operands == 0)); then
      COMPREPLY=($(compgen -W "$(_vostemctl_boards)" -- "$cur"))
    fi
    ;;
  on | off | toggle | pulse | cycle)
    case $prev in
    -p | --port)
      COMPREPLY=($(compgen -W "$(_vostemctl_ports)" -- "$cur"))
      return
      ;;
    -a | --address) return ;;
    -f | --for)
      [[ $command == pulse ]] && COMPREPLY=($(compgen -W $'250ms\n1s\n2s\n1m' -- "$cur"))
      return
      ;;
    -o | --off)
      [[ $command == cycle ]] && COMPREPLY=($(compgen -W $'1s\n2s\n5s\n10s' -- "$cur"))
      return
      ;;
    esac
    if [[ $cur == -* ]]; then
      local options=$'--port=\n--address=\n--dry-run\n--verbose\n--help'
      [[ $command == pulse ]] && options+=$'\n--for=\n--off'
      [[ $command == cycle ]] && options+=$'\n--off='
      COMPREPLY=($(compgen -W "$options" -- "$cur"))
      [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    elif [[ -n $placed ]]; then
      COMPREPLY=($(compgen -W $'1\n2\n3\n4\nall' -- "$cur"))
    elif ((operands == 0)); then
      COMPREPLY=($(compgen -W "$(_vostemctl_boards)" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$(_vostemctl_outputs "$board")"$'\n1\n2\n3\n4\nall' -- "$cur"))
    fi
    ;;
  state | forget)
    case $prev in
    -p | --port)
      COMPREPLY=($(compgen -W "$(_vostemctl_ports)" -- "$cur"))
      return
      ;;
    -a | --address) return ;;
    esac
    local options=$'--port=\n--address=\n--help'
    [[ $command == state ]] && options+=$'\n--json'
    [[ $command == forget ]] && options+=$'\n--verbose'
    if [[ $cur != -* && -z $placed ]] && ((operands == 0)); then
      COMPREPLY=($(compgen -W "$(_vostemctl_boards)" -- "$cur"))
      return
    fi
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    ;;
  boards)
    COMPREPLY=($(compgen -W $'--json\n--help' -- "$cur"))
    ;;
  log)
    # --since and -n take a value of the user's own.
    [[ $prev == @(--since|-n|--last) ]] && return
    if [[ $cur != -* ]] && ((operands == 0)); then
      COMPREPLY=($(compgen -W "$(_vostemctl_boards)" -- "$cur"))
      return
    fi
    COMPREPLY=($(compgen -W $'--since=\n--last=\n--json\n--help' -- "$cur"))
    [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    ;;
  ports)
    COMPREPLY=($(compgen -W $'--json\n--numbers\n--help' -- "$cur"))
    ;;
  link)
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W $'--force\n--verbose\n--help' -- "$cur"))
    elif ((operands == 0)); then
      COMPREPLY=($(compgen -W "$(_vostemctl_ports)" -- "$cur"))
    elif ((operands == 1)); then
      if [[ -z $cur ]]; then
        COMPREPLY=($(_vostemctl_devices))
      else
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
    fi
    ;;
  unlink)
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W $'--verbose\n--help' -- "$cur"))
    elif ((operands == 0)); then
      COMPREPLY=($(compgen -W "$(_vostemctl_ports)" -- "$cur"))
    fi
    ;;
  esac
}

complete -F _vostemctl vostemctl
