# What both demos share: failing, the private host state, background
# helpers, the guest agent stand-in's control, containerd's and the runtime's
# configuration. They expect $work, $demo_name, $agent_control and the array
# started_pids.

fail() {
  echo "$demo_name: $*" >&2
  if [[ -n ${step_name:-} ]]; then
    note_result "failed: $*"
    print_results >&2
  fi
  exit 1
}

# --verbose (KELVO_DEMO_VERBOSE=1 inside): the raw replies, host listings and
# stand-in records beside their summaries.
verbose() { [[ ${KELVO_DEMO_VERBOSE:-0} == 1 ]]; }

# Every step's outcome, for the closing table.
results=()
step_pod=
step_name=
# begin_step POD STEP WHAT: a heading, and one line on what the step shows.
begin_step() {
  step_pod=$1 step_name=$2
  echo "== $step_pod: $step_name"
  echo "   ($3)"
}
note_result() {
  results+=("$step_pod"$'\t'"$step_name"$'\t'"$1")
  step_name=
}
end_step() { note_result ok; }
print_results() {
  local pod step result
  echo "== summary"
  printf '  %-18s %-32s %s\n' pod step result
  for row in "${results[@]}"; do
    IFS=$'\t' read -r pod step result <<<"$row"
    printf '  %-18s %-32s %s\n' "$pod" "$step" "$result"
  done
}

# A reply as one line of JSON; a long one with its nested values elided.
show_reply() {
  local compact
  compact=$(jq -c . <<<"$1" 2>/dev/null) || compact=$1
  if ((${#compact} > 160)); then
    compact=$(jq -c 'with_entries(.value |= if type == "object" or type == "array" then "…" else . end)' \
      <<<"$compact" 2>/dev/null) || compact=${compact:0:160}…
  fi
  echo "   reply: $compact"
  if verbose; then jq . <<<"$1" 2>/dev/null | sed 's/^/     /'; fi
}

# The lines FILE gained since the last look, into the variable named INTO:
# `new_lines_of FILE INTO`. A file written anew starts over with
# `seen_lines[FILE]=0`.
declare -A seen_lines
new_lines_of() {
  local file=$1 lines from
  local -n into=$2
  into=
  [[ -f $file ]] || return 0
  lines=$(wc -l <"$file")
  from=${seen_lines[$file]:-0}
  seen_lines[$file]=$lines
  ((lines > from)) || return 0
  into=$(tail -n +"$((from + 1))" "$file" | head -n "$((lines - from))")
}

# The records a stand-in wrote since the last call, one call each as
# method and path, repeats counted: `show_records vm|systemd|agent|metadata|apiserver FILE`.
show_records() {
  local kind=$1 file=$2 records summary
  new_lines_of "$file" records
  [[ -n $records ]] || return 0
  summary=$(jq -r --arg kind "$kind" '
    if $kind == "vm" then
      if .event == "launch" then "launch " + (.argv[0] | split("/") | last)
      elif .event == "request" then .method + " " + .path
      else .event // "?" end
    elif $kind == "systemd" then .member + " " + (.name // "")
    elif $kind == "metadata" then .method + " " + .path
    elif $kind == "apiserver" then .method + " " + .path + (if .authorized then " (token ok)" else " (no token)" end)
    else (.service | split(".") | last) + "/" + .method + (if .opened then " (stream)" else "" end) end' <<<"$records" |
    awk 'NR > 1 && $0 != last { print last (n > 1 ? " ×" n : ""); n = 0 }
         { last = $0; n++ }
         END { if (NR) print last (n > 1 ? " ×" n : "") }' |
    short_ids | paste -sd '|' | sed 's/|/, /g' | fold -s -w 96)
  printf '%s\n' "$summary" | sed "1s/^/   $kind: /; 2,\$s/^/        /"
  if verbose; then sed "s/^/     $kind record: /" <<<"$records"; fi
}

# Sandbox ids (64 hex digits) cut to their first 12, as containerd's tools show them.
short_ids() { sed -E 's/\b([0-9a-f]{12})[0-9a-f]{52}\b/\1…/g'; }

# Host state lines, or that they did not change since the last step.
last_host_state=
show_host_state() {
  local now
  now=$(short_ids <<<"$1")
  if [[ $now == "$last_host_state" ]]; then
    echo "   host: unchanged"
  else
    printf '%s\n' "$now"
  fi
  last_host_state=$now
}

# tmpfs over each of "$@" (directories the runtime, containerd and their
# clients keep state in), then the standing directories of a node where
# sandboxes ran (they stay, empty) and loopback. The trees the demo runs from
# ($root, $build, the containerd build) come back over a tmpfs that would hide
# them, as in a clone under /tmp.
private_host_state() {
  local dir
  for dir in "$@"; do
    mkdir -p "$dir"
    mount_keeping_trees "$dir" "$root" "$build" "$containerd_bin"
  done
  chmod 1777 /tmp
  mkdir -p /run/kelvo-sandbox /run/containerd/s /run/containerd/fifo /var/lib/kelvo-sandbox/uid-locks \
    /var/lib/kelvo-sandbox/glowspindle
  ip link set lo up
  # ip netns makes /run/netns a mount point of its own unless it is one already.
  mkdir -p /run/netns && mount --bind /run/netns /run/netns
}

# The host's instance metadata service: its stand-in on the demo's loopback,
# named in the environment that containerd and sandbox-ctl hand to the shims
# they start, so that no shim looks for the machine's own.
start_metadata_stand_in() {
  local meta=/latest/meta-data
  cat >"$work/metadata-script.json" <<SCRIPT
{"documents": {"$meta/placement/region": "xx-demo-1", "$meta/placement/availability-zone": "xx-demo-1a",
               "$meta/placement/availability-zone-id": "xxd1-az1", "$meta/services/domain": "example.test",
               "$meta/services/partition": "demo"}}
SCRIPT
  start_until "$work/metadata.log" ready "$build/fakes/instance_metadata/fake-instance-metadata" \
    --port-file "$work/metadata-port" --script "$work/metadata-script.json" --record "$work/records/metadata.jsonl"
  export QIZ_VX9_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:$(<"$work/metadata-port")
}

# tmpfs over DIR; each of the trees after it that lies under DIR is held open
# before and bound back after.
mount_keeping_trees() {
  local dir tree fd
  dir=$(realpath "$1")
  shift
  local -A held=()
  for tree in "$@"; do
    tree=$(realpath "$tree")
    [[ $tree == "$dir"/* ]] || continue
    exec {fd}<"$tree"
    held[$tree]=$fd
  done
  mount -t tmpfs -o mode=0755 tmpfs "$dir"
  ((${#held[@]})) || return 0
  # Outer trees first: a build tree inside the source tree comes back with it.
  # mount must not resolve /proc/self/fd/N itself: that names the hidden path.
  while IFS= read -r tree; do
    fd=${held[$tree]}
    if [[ ! -e $tree ]]; then
      mkdir -p "$tree"
      mount --no-canonicalize --bind "/proc/self/fd/$fd" "$tree"
    fi
    exec {fd}<&-
  done < <(printf '%s\n' "${!held[@]}" | sort)
}

# Runs "$@" in the background with its output in LOG and waits until LOG
# shows PATTERN.
start_until() {
  local log=$1 pattern=$2
  shift 2
  # Emptied first: the background shell's own redirection may come after the
  # first look, which would then find an earlier run's line.
  : >"$log"
  "$@" >"$log" 2>&1 &
  started_pids+=($!)
  local tries
  for ((tries = 0; tries < 400; tries++)); do
    grep -q -- "$pattern" "$log" 2>/dev/null && return 0
    kill -0 "${started_pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  cat "$log" >&2
  [[ -n ${containerd_log:-} ]] && grep -E 'level=(error|warning)' "$containerd_log" | tail -n 20 >&2
  fail "$1 did not come up"
}

# One command to the stand-in's control socket; fails the demo unless it says "ok".
agent_command() {
  local reply=""
  coproc control { socat - "UNIX-CONNECT:$agent_control"; }
  local to=${control[1]} from=${control[0]}
  echo "$1" >&"$to"
  read -r -t 30 reply <&"$from" || true
  exec {to}>&-
  wait "$control_PID" || true
  [[ $reply == ok ]] || fail "guest-agent control: $1: ${reply:-no answer}"
}

# Waits (bounded) until FILE holds TEXT, then prints its lines with TEXT after LABEL.
await_text() {
  local file=$1 text=$2 label=$3 tries
  for ((tries = 0; tries < 200; tries++)); do
    if grep -qF -- "$text" "$file" 2>/dev/null; then
      grep -F -- "$text" "$file" | sed "s/^/   $label: /"
      return 0
    fi
    sleep 0.05
  done
  cat "$file" >&2
  [[ -n ${containerd_log:-} ]] && tail -n 40 "$containerd_log" >&2
  fail "no \"$text\" in $file"
}

stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Takes PID, which ended otherwise, off the list stop_started ends.
forget_started() {
  local i
  for i in "${!started_pids[@]}"; do
    if [[ ${started_pids[i]} == "$1" ]]; then unset 'started_pids[i]'; fi
  done
  started_pids=("${started_pids[@]}")
}

stop_started() {
  local i
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do stop_pid "${started_pids[i]}"; done
  started_pids=()
}

# The runtime's configuration: guest images (stand-in files; nothing boots
# them) outside the data directory.
write_runtime_config() {
  mkdir -p "$work/images"
  echo kernel >"$work/images/vmlinuz"
  echo rootfs >"$work/images/rootfs.ext4"
  printf 'kernel_path = "%s"\n' "$work/images/vmlinuz" >/etc/containerd/kelvo-sandbox.toml
}

# containerd's own configuration under DIR, its socket and state private to
# it, with the plugins it cannot use here off, and also those named in "$2"
# (quoted, comma-separated TOML strings). The caller appends its sections.
write_containerd_config() {
  local dir=$1 extra=${2:+$2, }
  cat >"$dir/config.toml" <<EOF
version = 2
root = "$dir/root"
state = "$dir/state"
disabled_plugins = [${extra}"io.containerd.snapshotter.v1.btrfs", "io.containerd.snapshotter.v1.zfs",
  "io.containerd.snapshotter.v1.devmapper", "io.containerd.snapshotter.v1.aufs",
  "io.containerd.tracing.processor.v1.otlp", "io.containerd.internal.v1.tracing"]
[debug]
  level = "debug"
[grpc]
  address = "$dir/containerd.sock"
[ttrpc]
  address = "$dir/containerd.sock.ttrpc"
[plugins."io.containerd.internal.v1.opt"]
  path = "$dir/opt"
EOF
}
