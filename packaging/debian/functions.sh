# What prerm and postrm share (the build writes it into both): Veltrano's root programs, what the
# blessing service places for the helper, and how the one is stopped and the other removed.
helper=com.veltrano.app.helper
helper_program=/usr/local/libexec/veltrano/$helper
helper_activation=/usr/local/share/dbus-1/system-services/$helper.service
helper_policy=/etc/dbus-1/system.d/$helper.conf
blessing=com.veltrano.app.Blessing
blessing_program=/usr/libexec/veltrano/veltrano-blessing

# Whether every folder from / down to $1 is a folder (not a link) owned by root and writable by
# no one else; says which is not otherwise.
root_only() {
  at=""
  rest=${1#/}
  while :; do
    [ -n "$at" ] || at=/
    if [ -L "$at" ] || [ ! -d "$at" ]; then
      echo "veltrano: leaving $1 alone: $at is not a folder" >&2
      return 1
    fi
    set -- "$1" "$(stat -c '%u %a' -- "$at")"
    case "${2#* }" in
      *[2367]? | *[2367]) owner_only=no ;;
      *) owner_only=yes ;;
    esac
    if [ "${2% *}" != 0 ] || [ $owner_only = no ]; then
      echo "veltrano: leaving $1 alone: someone other than root can change $at" >&2
      return 1
    fi
    [ -n "$rest" ] || return 0
    at=${at%/}/${rest%%/*}
    case "$rest" in
      */*) rest=${rest#*/} ;;
      *) rest="" ;;
    esac
  done
}

# remove_placed <file>...: each file, with what a killed writer left beside it, in a folder that
# root alone can change from / down (as the blessing service wrote them; any other is left alone).
remove_placed() {
  for file in "$@"; do
    folder=${file%/*}
    [ -d "$folder" ] && root_only "$folder" || continue
    for left in "$file" "$file".blessing-* "$file".new-*; do
      if [ -e "$left" ] || [ -L "$left" ]; then
        rm -f -- "$left"
        echo "veltrano: removed $left"
      fi
    done
  done
}

# Where systemd runs the system: systemd starts neither unit from now on (masked, as Debian masks
# a removed package's units until it is installed again or purged), so that an activation the
# bus asks for fails at once rather than once the unit's program is found gone (the bus would
# hold that activation, and every later one of the same name, until its time-out).
mask_units() {
  if [ -d /run/systemd/system ]; then
    deb-systemd-helper mask veltrano-helper.service veltrano-blessing.service >/dev/null || true
    systemctl --system daemon-reload >/dev/null || true
  fi
}

# The system bus reads its configuration and activation files again.
reload_bus() {
  if [ -S /run/dbus/system_bus_socket ] || [ -n "${DBUS_SYSTEM_BUS_ADDRESS:-}" ]; then
    dbus-send --system --type=method_call --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.ReloadConfig >/dev/null 2>&1 ||
      echo "veltrano: the system bus did not reload; it reads its files at its next start" >&2
  fi
}

# running <program>: the pids of root's processes that run the program, from its file or from
# the file it had before that was removed; on the bus or not (yet).
running() {
  for process in /proc/[0-9]*; do
    case "$(readlink "$process/exe" 2>/dev/null || true)" in
      "$1" | "$1 (deleted)")
        if [ "$(stat -c %u "$process" 2>/dev/null || true)" = 0 ]; then echo "${process#/proc/}"; fi
        ;;
    esac
  done
}

# stop <name> <unit> <program>: the unit, where systemd runs the system, then every process of
# root's that still runs the program, looked for again until none is left (asked to end, then
# killed after five seconds).
stop() {
  if [ -d /run/systemd/system ]; then
    deb-systemd-invoke stop "$2" >/dev/null 2>&1 || true
  fi
  rounds=0
  pids=$(running "$3")
  while [ -n "$pids" ] && [ "$rounds" -lt 5 ]; do
    for pid in $pids; do
      if kill -TERM "$pid" 2>/dev/null; then echo "veltrano: stopped $1 (pid $pid)"; fi
    done
    tries=0
    while [ -n "$(running "$3")" ] && [ "$tries" -lt 50 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    for pid in $(running "$3"); do
      kill -KILL "$pid" 2>/dev/null || true
    done
    rounds=$((rounds + 1))
    pids=$(running "$3")
  done
}
