#!/usr/bin/env bash
# A Slurm of one node on this machine, for the cluster tests (ctest -L
# cluster) and CI: munged, slurmctld and slurmd, as root, with every state,
# spool, pid and log file under one scratch folder.
#   .ci/slurm/cluster.sh start [SCRATCH]   start them; prints the line
#                                          export SLURM_CONF=SCRATCH/slurm.conf
#   .ci/slurm/cluster.sh stop [SCRATCH]    stop what start started
# SCRATCH defaults to /tmp/plysect-slurm. Start waits until the node is idle
# (60 s at most; where a daemon does not start or the node stays busy or down
# it prints the daemons' log tails, stops them and fails); stop ends the
# daemons by the process ids start recorded, waits for them to go, and does
# nothing where nothing runs, so that a trap may call it whatever happened.
# Needs root and the Debian packages slurm-wlm and munge.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
action=${1:-}
scratch=${2:-/tmp/plysect-slurm}
munge_socket=/run/munge/munge.socket.2

log_tails() {
  local log
  for log in "$scratch"/munged.log "$scratch"/slurmctld.log "$scratch"/slurmd.log; do
    [ -f "$log" ] || continue
    echo "--- last lines of $log" >&2
    tail -n 20 "$log" >&2
  done
}

# stop_daemon PIDFILE NAME: SIGTERM to the process the file names, if it is
# still NAME, then wait up to 30 s for it to go (SIGKILL after that).
stop_daemon() {
  local pidfile=$1 name=$2 pid
  [ -s "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 300); do
      [ -d "/proc/$pid" ] || break
      sleep 0.1
    done
    if [ -d "/proc/$pid" ]; then
      echo "cluster.sh: $name ($pid) still runs after 30 s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$pidfile"
}

# fail MESSAGE: the daemons' log tails and the message, the daemons that
# started stopped, status 1.
fail() {
  log_tails
  echo "cluster.sh: $1" >&2
  stop
  exit 1
}

stop() {
  stop_daemon "$scratch/slurmd.pid" slurmd
  stop_daemon "$scratch/slurmctld.pid" slurmctld
  stop_daemon "$scratch/munged.pid" munged
}

start() {
  [ "$(id -u)" -eq 0 ] || { echo "cluster.sh: start needs root" >&2; exit 1; }
  local command
  for command in munged slurmctld slurmd sinfo; do
    command -v "$command" >/dev/null || {
      echo "cluster.sh: no $command; install the Debian packages slurm-wlm and munge" >&2
      exit 1
    }
  done
  # A second start replaces the first one's daemons.
  stop
  local host cpus
  host=$(hostname -s)
  cpus=$(nproc)
  mkdir -p "$scratch/state" "$scratch/spool"
  rm -f "$scratch"/state/* 2>/dev/null || true
  sed -e "s|@HOST@|$host|g" -e "s|@CPUS@|$cpus|g" -e "s|@SCRATCH@|$scratch|g" \
    -e "s|@CTLD_PORT@|${PLYSECT_SLURMCTLD_PORT:-6817}|g" \
    -e "s|@SLURMD_PORT@|${PLYSECT_SLURMD_PORT:-6818}|g" \
    "$here/slurm.conf.in" >"$scratch/slurm.conf"
  export SLURM_CONF=$scratch/slurm.conf

  # munged runs as its own user, with its key readable by that user alone.
  install -d -o munge -g munge -m 0755 /run/munge
  install -d -o munge -g munge -m 0700 /etc/munge /var/lib/munge
  install -d -o munge -g munge -m 0700 /var/log/munge
  if [ ! -s /etc/munge/munge.key ]; then
    if command -v mungekey >/dev/null; then
      mungekey --create --keyfile=/etc/munge/munge.key
    else
      dd if=/dev/urandom of=/etc/munge/munge.key bs=1 count=1024 status=none
    fi
  fi
  chown munge:munge /etc/munge/munge.key
  chmod 0400 /etc/munge/munge.key
  touch "$scratch/munged.log" "$scratch/munged.pid"
  chown munge:munge "$scratch/munged.log" "$scratch/munged.pid"
  # The scratch folder must let munge reach its log and pid file.
  chmod 0755 "$scratch"
  runuser -u munge -- munged --force --socket="$munge_socket" \
    --pid-file="$scratch/munged.pid" --log-file="$scratch/munged.log" || fail "munged did not start"
  slurmctld -f "$SLURM_CONF" || fail "slurmctld did not start"
  slurmd -f "$SLURM_CONF" || fail "slurmd did not start"

  local state=""
  for _ in $(seq 120); do
    state=$(sinfo --noheader --node="$host" --format=%t 2>/dev/null || true)
    case $state in idle*) break ;; esac
    sleep 0.5
  done
  case $state in
    idle*) ;;
    *) fail "the node $host is not idle after 60 s (state: ${state:-no answer})" ;;
  esac
  echo "export SLURM_CONF=$SLURM_CONF"
}

case $action in
  start) start ;;
  stop) stop ;;
  *)
    echo "usage: .ci/slurm/cluster.sh start|stop [SCRATCH]" >&2
    exit 2
    ;;
esac
