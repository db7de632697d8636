#!/usr/bin/env bash
# Side by side: our shim's `start` action beside containerd-shim-runc-v2's, and
# the idle memory and threads of each served shim.
#
#   bench/shim_start_bench.sh [OUR_SHIM] [--runs N] [--settle SECONDS]
#                             [--alive N] [--runc PATH] [--containerd]
#                             [--host-run]
#
# OUR_SHIM defaults to build/release-bench/shim/containerd-shim-kelvo-sandbox-v2,
# the Release build without sanitizers the benchmarks are built in, with the
# events stand-in beside it:
#   scripts/build -DKELVO_BENCH=ON
#
# Each run, alternating between the two shims after one untimed warm-up each:
#   - a fresh bundle directory with a config.json and a "log" FIFO that a
#     reader drains, as containerd lays it out;
#   - `SHIM -namespace N -id ID -address A -publish-binary B start` in it with
#     an empty payload on stdin (the plain form, which both shims accept),
#     TTRPC_ADDRESS set to a live events server; its wall time from fork to
#     exit, i.e. until its reply has been written and it has exited;
#   - the served shim found by its listening socket (ss -xlp), its VmRSS and
#     thread count read from /proc/PID/status SECONDS after start returned;
#   - SIGTERM to the served shim (SIGKILL after 5 s), then its socket, state
#     directory, bundle and log reader removed.
# Then, per shim, --alive N (default 5) served shims started one after the
# other and kept alive together, and SECONDS after the last start the median PSS
# (shared pages split between the processes mapping them) and USS (pages of
# the process alone: Private_Clean + Private_Dirty) of each, read from
# /proc/PID/smaps_rollup: what one more pod costs a node. Last, with valgrind
# installed, how many of the functions our served shim runs are missing from
# shim/served_text_order.ld (bench/shim_text_order.sh --check).
# The same -address (a path in a private temporary directory, so the socket
# names, hashed from it, collide with nothing) and namespace go to both.
#
# Both shims run in a private mount namespace with a fresh tmpfs on /run, as
# /run is on a node: the shims' sockets and state directories never touch the
# machine's own /run, and an fsync there costs what it costs on a node. With
# --host-run they use the machine's /run instead (on a disk, each fsync of our
# shim's state file adds that disk's flush time to its start).
#
# TTRPC_ADDRESS points at the project's fake-containerd-events (found beside
# OUR_SHIM's build directory). containerd-shim-runc-v2 serves without a
# containerd; --containerd starts a private containerd 1.6 and points both
# shims' -address and TTRPC_ADDRESS at it instead.
#
# Speed is measured here only, never in tests. Needs root (the shims bind under
# /run/containerd/s and write their OOM score).
set -euo pipefail

# Served shims outlive `start` and are re-parented to the nearest subreaper:
# be one, so that their exit is reaped at once and never lingers as a zombie.
if [[ -z "${KELVO_BENCH_REAPER:-}" ]] && command -v python3 >/dev/null 2>&1; then
  export KELVO_BENCH_REAPER=1
  exec python3 -c '
import ctypes, os, sys
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
os.execv("/bin/bash", ["bash"] + sys.argv[1:])
' "$0" "$@"
fi

args=("$@")
root=$(cd "$(dirname "$0")/.." && pwd)
ours=$root/build/release-bench/shim/containerd-shim-kelvo-sandbox-v2
runc=/usr/bin/containerd-shim-runc-v2
runs=20
settle=1
alive_count=5
with_containerd=0
host_run=0
while (($#)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --alive) alive_count=$2; shift 2 ;;
    --runc) runc=$2; shift 2 ;;
    --containerd) with_containerd=1; shift ;;
    --host-run) host_run=1; shift ;;
    -h|--help) sed -n '2,47p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) ours=$1; shift ;;
  esac
done
ours=$(realpath "$ours")
for bin in "$ours" "$runc"; do
  [[ -x $bin ]] || { echo "not executable: $bin" >&2; exit 1; }
done
if (( EUID != 0 )); then echo "needs root" >&2; exit 1; fi
# exec keeps this process, and with it the subreaper setting above.
if ((!host_run)) && [[ -z "${KELVO_BENCH_PRIVATE_RUN:-}" ]]; then
  export KELVO_BENCH_PRIVATE_RUN=1
  exec unshare --mount --propagation private -- bash "$0" "${args[@]}"
fi
if ((!host_run)); then mount -t tmpfs -o mode=0755 kelvo-bench-run /run; fi
if [[ $(dirname "$ours") == */shim ]] && [[ -x $(dirname "$ours")/../fakes/events_server/fake-containerd-events ]]; then
  events_bin=$(realpath "$(dirname "$ours")/../fakes/events_server/fake-containerd-events")
else
  events_bin=$root/build/fakes/events_server/fake-containerd-events
fi

namespace=kelvo-bench
publish=/usr/bin/containerd
state_root=/run/kelvo-sandbox
socket_root=/run/containerd/s
# Short: unix socket paths are limited to 108 bytes.
tmp=$(mktemp -d /tmp/kssb-XXXXXX)
had_state_root=0
[[ -d $state_root ]] && had_state_root=1
# Served shims lease their uids on the host's disk: the directories this run
# makes there go again at its end, innermost first.
made_lease_dirs=()
for dir in /var/lib/kelvo-sandbox/uid-locks /var/lib/kelvo-sandbox; do
  [[ -d $dir ]] || made_lease_dirs+=("$dir")
done
address=$tmp/containerd.sock
ttrpc_address=$tmp/events.sock

events_pid=
containerd_pid=
reader_pid=
served_pid=
current_socket=
current_id=
current_bundle=
# Served shims kept alive together: "pid socket id reader bundle" each.
alive=()

# Stops `pid` with SIGTERM, then SIGKILL after 5 s; waits until it is gone.
stop_pid() {
  local pid=$1
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  local i
  for ((i = 0; i < 500; i++)); do
    [[ -e /proc/$pid ]] || return 0
    [[ $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) == Z ]] && { wait "$pid" 2>/dev/null || true; }
    sleep 0.01
  done
  echo "pid $pid ignored SIGTERM, killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 200; i++)); do [[ -e /proc/$pid ]] || return 0; sleep 0.01; done
}

# Removes what one run left: served shim, its socket and state, log reader.
end_run() {
  # Should the socket not have named it: the one process with this run's unique id in its arguments.
  if [[ -z $served_pid && -n $current_id ]]; then served_pid=$(pgrep -f -- "-id $current_id" | head -1 || true); fi
  stop_pid "$served_pid"
  served_pid=
  if [[ -n $current_socket ]]; then rm -f "$current_socket"; fi
  current_socket=
  if [[ -n $current_id ]]; then rm -rf "${state_root:?}/$current_id"; fi
  current_id=
  if [[ -n $reader_pid ]]; then kill "$reader_pid" 2>/dev/null || true; wait "$reader_pid" 2>/dev/null || true; fi
  reader_pid=
  if [[ -n $current_bundle ]]; then rm -rf "$current_bundle"; fi
  current_bundle=
}

# Keeps what the current run started alive for later, in `alive`.
keep_run() {
  alive+=("$served_pid $current_socket $current_id $reader_pid $current_bundle")
  served_pid= current_socket= current_id= reader_pid= current_bundle=
}

# Ends every run kept by keep_run.
end_alive() {
  local entry
  for entry in "${alive[@]}"; do
    read -r served_pid current_socket current_id reader_pid current_bundle <<<"$entry"
    end_run
  done
  alive=()
}

cleanup() {
  end_run
  end_alive
  stop_pid "$containerd_pid"
  stop_pid "$events_pid"
  rm -rf "$tmp"
  # The shims' state directory, only when this run made it and left it empty.
  if ((!had_state_root)); then rmdir "$state_root" 2>/dev/null || true; fi
  if ((${#made_lease_dirs[@]})); then rmdir "${made_lease_dirs[@]}" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to 20 s for something to accept connections on the unix socket $1.
wait_listening() {
  local i
  for ((i = 0; i < 2000; i++)); do
    ss -xl | grep -qF " $1 " && return 0
    sleep 0.01
  done
  return 1
}

# The live process serving the unix socket path $1. ss's process column finds
# it when the socket was bound at that path (runc's; its listen() was done by
# the start process, so peer credentials would name that dead process); the
# peer credentials of a connection find it when it was bound at a temporary
# name and renamed into place (ours, which listens itself).
listener_pid() {
  local pid
  pid=$(ss -xlp | awk -v path="$1" '$5 == path { if (match($0, /pid=[0-9]+/)) { print substr($0, RSTART + 4, RLENGTH - 4); exit } }')
  if [[ -z $pid ]]; then
    pid=$(python3 -c '
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
print(struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0])
' "$1" 2>/dev/null) || pid=
  fi
  [[ -n $pid && -e /proc/$pid && $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) != Z ]] && echo "$pid"
  return 0
}

if ((with_containerd)); then
  mkdir -p "$tmp/ctd"
  cat >"$tmp/ctd/config.toml" <<EOF
version = 2
root = "$tmp/ctd/root"
state = "$tmp/ctd/state"
disabled_plugins = ["io.containerd.grpc.v1.cri", "io.containerd.snapshotter.v1.btrfs", "io.containerd.snapshotter.v1.zfs", "io.containerd.snapshotter.v1.devmapper", "io.containerd.snapshotter.v1.aufs", "io.containerd.tracing.processor.v1.otlp", "io.containerd.internal.v1.tracing"]

[grpc]
  address = "$address"

[ttrpc]
  address = "$address.ttrpc"

[plugins."io.containerd.internal.v1.opt"]
  path = "$tmp/ctd/opt"
EOF
  /usr/bin/containerd --config "$tmp/ctd/config.toml" </dev/null >"$tmp/ctd/log" 2>&1 &
  containerd_pid=$!
  ttrpc_address=$address.ttrpc
  wait_listening "$address" && wait_listening "$ttrpc_address" || {
    echo "containerd did not start; its log:" >&2; tail -20 "$tmp/ctd/log" >&2; exit 1; }
  peer="private containerd $(/usr/bin/containerd --version | awk '{print $3}')"
else
  coproc EVENTS { exec "$events_bin" --socket "$ttrpc_address" --record "$tmp/events.jsonl" 2>"$tmp/events.err"; }
  events_pid=$EVENTS_PID
  read -r -t 20 line <&"${EVENTS[0]}" || true
  [[ ${line:-} == ready ]] || { echo "events server did not start:" >&2; cat "$tmp/events.err" >&2; exit 1; }
  peer="fake-containerd-events (no containerd)"
fi

# Starts shim $1 ("ours" or "runc") as run number $2, leaving its served shim
# in served_pid and the wall time of `start` in start_micros.
launch() {
  local kind=$1 n=$2
  local bin=$ours
  [[ $kind == runc ]] && bin=$runc
  # 64 hex digits, like a CRI sandbox id; unique per run so sockets never collide.
  current_id=$(printf '%s-%04d-%s' "$kind" "$n" "$tmp" | sha256sum | cut -c1-64)
  current_bundle=$tmp/b/$kind-$n
  local bundle=$current_bundle
  mkdir -p "$bundle"
  printf '{"annotations":{"io.kubernetes.cri.sandbox-id":"%s"}}\n' "$current_id" >"$bundle/config.json"
  mkfifo "$bundle/log"
  # Read-write open: never blocks and never sees end of file; killed in end_run.
  cat 0<>"$bundle/log" >"$bundle/log.txt" &
  reader_pid=$!

  local t0 t1 rc=0
  pushd "$bundle" >/dev/null
  t0=$EPOCHREALTIME
  TTRPC_ADDRESS=$ttrpc_address "$bin" -namespace "$namespace" -id "$current_id" -address "$address" \
    -publish-binary "$publish" start </dev/null >"$bundle/reply" 2>"$bundle/stderr" || rc=$?
  t1=$EPOCHREALTIME
  popd >/dev/null
  local reply
  reply=$(<"$bundle/reply")
  if ((rc != 0)) || [[ $reply != unix://* ]]; then
    echo "$kind start failed (exit $rc): $(<"$bundle/stderr")" >&2
    exit 1
  fi
  current_socket=${reply#unix://}
  served_pid=$(listener_pid "$current_socket")
  if [[ -z $served_pid ]]; then
    echo "$kind: nothing listens on $current_socket after start; log:" >&2
    cat "$bundle/log.txt" >&2
    exit 1
  fi
  # $EPOCHREALTIME is seconds with 6 decimals: the difference in microseconds.
  start_micros=$(((10#${t1/[.,]/} - 10#${t0/[.,]/})))
}

# Field $2 (kB, or a count) of /proc/$1/status; fails when the process is gone.
status_field() {
  local value
  value=$(awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status" 2>/dev/null || true)
  [[ -n $value ]] && echo "$value"
}

# One run of shim $1 numbered $2; appends "micros rss_kb threads" to
# $tmp/$1.txt unless $3 is "warmup".
run_once() {
  local kind=$1 n=$2 mode=${3:-}
  launch "$kind" "$n"
  sleep "$settle"
  local rss threads
  if ! rss=$(status_field "$served_pid" VmRSS) || ! threads=$(status_field "$served_pid" Threads); then
    echo "$kind: served shim $served_pid ended within ${settle}s; log:" >&2
    cat "$current_bundle/log.txt" >&2
    exit 1
  fi
  end_run
  [[ $mode == warmup ]] || echo "$start_micros $rss $threads" >>"$tmp/$kind.txt"
}

# $alive_count served shims of kind $1 alive together; appends "pss_kb uss_kb"
# of each to $tmp/$1.alive.txt.
run_alive() {
  local kind=$1 i entry pid
  for ((i = 1; i <= alive_count; i++)); do
    launch "$kind" "$((1000 + i))"
    keep_run
  done
  sleep "$settle"
  for entry in "${alive[@]}"; do
    read -r pid _ <<<"$entry"
    if ! awk '/^Pss:/ {pss = $2} /^Private_(Clean|Dirty):/ {uss += $2} END {if (pss == "") exit 1; print pss, uss}' \
        "/proc/$pid/smaps_rollup" >>"$tmp/$kind.alive.txt" 2>/dev/null; then
      echo "$kind: served shim $pid ended within ${settle}s" >&2
      exit 1
    fi
  done
  end_alive
}

echo "our shim:  $ours"
echo "runc shim: $runc ($("$runc" -v 2>/dev/null | awk '/Version/ {print $2; exit}'))"
echo "peer:      $peer"
echo "runs:      $runs each, alternating, after one warm-up each; RSS read ${settle}s after start returned"
echo "alive:     $alive_count of each together for PSS and USS"
if ((host_run)); then echo "/run:      the machine's"; else echo "/run:      a private tmpfs"; fi
echo

run_once ours 0 warmup
run_once runc 0 warmup
for ((i = 1; i <= runs; i++)); do
  run_once ours "$i"
  run_once runc "$i"
done
run_alive ours
run_alive runc

# Prints "median min max" of column $2 of file $1.
stats() {
  awk -v c="$2" '{print $c}' "$1" | sort -n | awk '
    { v[NR] = $1 }
    END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%s %s %s\n", m, v[1], v[NR]
    }'
}

read -r ot_med ot_min ot_max < <(stats "$tmp/ours.txt" 1)
read -r rt_med rt_min rt_max < <(stats "$tmp/runc.txt" 1)
read -r or_med or_min or_max < <(stats "$tmp/ours.txt" 2)
read -r rr_med rr_min rr_max < <(stats "$tmp/runc.txt" 2)
read -r oth_med _ _ < <(stats "$tmp/ours.txt" 3)
read -r rth_med _ _ < <(stats "$tmp/runc.txt" 3)
read -r op_med op_min op_max < <(stats "$tmp/ours.alive.txt" 1)
read -r rp_med rp_min rp_max < <(stats "$tmp/runc.alive.txt" 1)
read -r ou_med ou_min ou_max < <(stats "$tmp/ours.alive.txt" 2)
read -r ru_med ru_min ru_max < <(stats "$tmp/runc.alive.txt" 2)

# Prints the rows of one memory figure: median, min and max of each and their ratio.
memory_rows() {
  awk -v title="$1" -v om="$2" -v on="$3" -v ox="$4" -v rm="$5" -v rn="$6" -v rx="$7" 'BEGIN {
    printf "\n%s\n", title
    printf "  kelvo                  %10.2f %10.2f %10.2f\n", om / 1024, on / 1024, ox / 1024
    printf "  runc-v2                %10.2f %10.2f %10.2f\n", rm / 1024, rn / 1024, rx / 1024
    printf "  kelvo / runc-v2        %10.2f %10.2f\n", om / rm, on / rn
  }'
}
awk -v otm="$ot_med" -v otn="$ot_min" -v otx="$ot_max" -v rtm="$rt_med" -v rtn="$rt_min" -v rtx="$rt_max" 'BEGIN {
  printf "start wall time (ms)     %10s %10s %10s\n", "median", "min", "max"
  printf "  kelvo                  %10.2f %10.2f %10.2f\n", otm / 1000, otn / 1000, otx / 1000
  printf "  runc-v2                %10.2f %10.2f %10.2f\n", rtm / 1000, rtn / 1000, rtx / 1000
  printf "  kelvo / runc-v2        %10.2f %10.2f\n", otm / rtm, otn / rtn
}'
memory_rows "idle VmRSS of served shim (MiB)" "$or_med" "$or_min" "$or_max" "$rr_med" "$rr_min" "$rr_max"
memory_rows "idle PSS, $alive_count shims alive (MiB)" "$op_med" "$op_min" "$op_max" "$rp_med" "$rp_min" "$rp_max"
memory_rows "idle USS (private), $alive_count shims alive (MiB)" "$ou_med" "$ou_min" "$ou_max" "$ru_med" "$ru_min" "$ru_max"
printf "\nthreads of an idle served shim (median)\n  kelvo                  %10s\n  runc-v2                %10s\n" \
  "$oth_med" "$rth_med"

# A served shim's code outside shim/served_text_order.ld is spread over the
# whole text again: how much of it the list misses.
echo
if command -v valgrind >/dev/null; then
  printf "served text order: "
  env -u KELVO_BENCH_PRIVATE_RUN "$root/bench/shim_text_order.sh" --check "$ours"
else
  echo "served text order: not checked (needs valgrind)"
fi
