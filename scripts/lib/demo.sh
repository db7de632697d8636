# The steps of scripts/demo. They expect $root, $build and $containerd_bin,
# and (except demo_preflight) run inside the demo's own namespaces.

shim_bin=$build/shim/containerd-shim-kelvo-sandbox-v2
ctl_bin=$build/fakes/sandbox_controller/sandbox-ctl
stand_ins=(
  "$build/fakes/jail_launcher/clavern" "$build/fakes/vm_monitor/glowspindle"
  "$build/fakes/guest_agent/fake-guest-agent" "$build/fakes/systemd/fake-systemd"
)
work=/tmp/kelvo-demo
namespace=k8s.io
# What the demo started itself, stopped last-first.
started_pids=()

fail() {
  echo "demo: $*" >&2
  exit 1
}

demo_preflight() {
  (($# == 0)) || fail "usage: scripts/demo"
  [[ $(id -u) -eq 0 ]] || fail "run as root (it makes namespaces, mounts and network devices)"
  local binary
  for binary in "$shim_bin" "$ctl_bin" "${stand_ins[@]}"; do
    [[ -x $binary ]] || fail "$binary is missing: run scripts/build first"
  done
  [[ -x $containerd_bin/containerd ]] || fail "containerd 1.7.13 is not built: run scripts/install-deps first"
}

# tmpfs over the directories the runtime, containerd and the pods' network
# namespaces keep state in (/run holds /run/kelvo-sandbox, /run/containerd and
# /run/netns), and over /etc/containerd for this runtime's configuration file.
private_host_state() {
  local dir
  for dir in /run /var/lib/kelvo-sandbox /etc/containerd /tmp; do
    mkdir -p "$dir"
    mount -t tmpfs -o mode=0755 tmpfs "$dir"
  done
  chmod 1777 /tmp
  # The standing directories of a node where sandboxes ran; they stay, empty.
  mkdir -p /run/kelvo-sandbox /run/containerd/s /var/lib/kelvo-sandbox/uid-locks /var/lib/kelvo-sandbox/glowspindle
  ip link set lo up
}

# Runs "$@" in the background with its output in LOG and waits until LOG
# shows PATTERN.
start_until() {
  local log=$1 pattern=$2
  shift 2
  "$@" >"$log" 2>&1 &
  started_pids+=($!)
  local tries
  for ((tries = 0; tries < 200; tries++)); do
    grep -q -- "$pattern" "$log" 2>/dev/null && return 0
    kill -0 "${started_pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  cat "$log" >&2
  fail "$1 did not come up"
}

# The runtime's configuration: guest images (stand-in files; nothing boots them) outside the data directory.
write_runtime_config() {
  mkdir -p "$work/images"
  echo kernel >"$work/images/vmlinuz"
  echo rootfs >"$work/images/rootfs.ext4"
  printf 'kernel_path = "%s"\n' "$work/images/vmlinux" >/etc/containerd/kelvo-sandbox.toml
}

start_stand_ins() {
  mkdir -p "$work/records" "$work/bus"
  start_until "$work/bus/log" "unix:path" dbus-daemon --nofork --nopidfile --print-address \
    --config-file="$root/fakes/systemd/private-bus.conf" --address="unix:path=$work/bus/socket"
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus/socket
  start_until "$work/systemd.log" ready "$build/fakes/systemd/fake-systemd" --bus "$DBUS_SYSTEM_BUS_ADDRESS" \
    --record "$work/records/systemd.jsonl"
  # One agent serves both pods: the VM monitor stand-in relays vsock port 1024 to it.
  start_until "$work/agent.log" ready "$build/fakes/guest_agent/fake-guest-agent" --socket "$work/agent.sock" \
    --record "$work/records/agent.jsonl"
  export KELVO_FAKE_GUEST_AGENT=$work/agent.sock
  export KELVO_FAKE_VM_RECORD=$work/records/vm.jsonl
}

# containerd finds the shim, and the shim the jail launcher and VM monitor, on PATH.
start_containerd() {
  local dir=$work/containerd
  mkdir -p "$dir"
  cat >"$dir/config.toml" <<EOF
version = 2
root = "$dir/root"
state = "$dir/state"
disabled_plugins = ["io.containerd.grpc.v1.cri", "io.containerd.snapshotter.v1.btrfs",
  "io.containerd.snapshotter.v1.zfs", "io.containerd.snapshotter.v1.devmapper",
  "io.containerd.snapshotter.v1.aufs", "io.containerd.tracing.processor.v1.otlp",
  "io.containerd.internal.v1.tracing"]
[debug]
  level = "debug"
[grpc]
  address = "$dir/containerd.sock"
[ttrpc]
  address = "$dir/containerd.sock.ttrpc"
[plugins."io.containerd.internal.v1.opt"]
  path = "$dir/opt"
EOF
  address=$dir/containerd.sock
  export PATH=$build/shim:$build/fakes/jail_launcher:$build/fakes/vm_monitor:$PATH
  start_until "$dir/containerd.log" "containerd successfully booted" "$containerd_bin/containerd" \
    --config "$dir/config.toml"
}

# A pod network namespace with a veth pair, as a CNI plugin makes it: eth0
# with an address and a default route in the pod, its peer on the host.
make_pod_netns() {
  local name=$1 subnet=$2
  # Interface names are at most 15 bytes.
  local host_link=veth${subnet##*.}
  ip netns add "$name"
  ip link add "$host_link" type veth peer name eth0 netns "$name"
  ip addr add "$subnet.1/24" dev "$host_link"
  ip link set "$host_link" up
  ip -n "$name" link set lo up
  ip -n "$name" addr add "$subnet.2/24" dev eth0
  ip -n "$name" link set eth0 up
  ip -n "$name" route add default via "$subnet.1"
}

write_pod_config() {
  local id=$1 network_isolated=$2
  cat >"$work/$id.json" <<EOF
{"metadata": {"name": "$id", "namespace": "default", "uid": "uid-$id"},
 "port_mappings": [{"protocol": "TCP", "container_port": 80, "host_port": 8080}],
 "linux": {"cgroup_parent": "kubepods-besteffort-poduid_$id.slice"},
 "annotations": {"kelvo-sandbox.io/isolation-mode": "isolated",
                 "kelvo-sandbox.io/network-isolated": "$network_isolated"}}
EOF
}

# containerd 1.7.13's Controller/Create drops the pod's netns path, without
# which no VM starts: sandbox-ctl does what the Controller does itself
# (-direct) for the shim of this containerd.
ctl() {
  "$ctl_bin" -address "$address" -namespace "$namespace" -id "$pod_id" -shim "$shim_bin" -direct \
    -bundle "$work/bundles/$pod_id" "$@"
}

# Record lines the stand-ins wrote since the last call, shortened.
record_offsets=()
new_records() {
  local i=0 file lines
  for file in vm systemd agent; do
    lines=0
    [[ -f $work/records/$file.jsonl ]] && lines=$(wc -l <"$work/records/$file.jsonl")
    if ((lines > ${record_offsets[i]:-0})); then
      tail -n +"$((${record_offsets[i]:-0} + 1))" "$work/records/$file.jsonl" | cut -c1-150 | sed "s/^/    $file: /"
    fi
    record_offsets[i]=$lines
    i=$((i + 1))
  done
}

host_state() {
  echo "  ip -n $pod_id link:"
  ip -n "$pod_id" -br link | sed 's/^/    /'
  echo "  tc -n $pod_id qdisc:"
  tc -n "$pod_id" qdisc show | sed 's/^/    /'
  echo "  iptables -t mangle -S PREROUTING:"
  iptables -w 5 -t mangle -S PREROUTING | sed 's/^/    /'
  echo "  stand-in records:"
  new_records
}

# One step: sandbox-ctl's reply, then the host state; an error fails the demo.
step() {
  echo "== $pod_id: $*"
  local reply status=0
  reply=$(ctl "$@") || status=$?
  echo "  reply: $reply"
  if ((status != 0)); then
    tail -n 40 "$work/containerd/containerd.log" >&2
    fail "$pod_id: $1 failed"
  fi
  host_state
}

# The TAP egress filter programs attached in the pod now, by id.
tap_filter_ids() {
  local link
  for link in $(ip -n "$pod_id" -br link | awk '$1 ~ /^tap/ {print $1}'); do
    tc -n "$pod_id" filter show dev "$link" ingress | grep -o ' id [0-9]*' | awk '{print $2}'
  done
}

run_pod() {
  pod_id=$1
  local network_isolated=$2 subnet=$3
  echo "=== pod $pod_id (network-isolated: $network_isolated)"
  make_pod_netns "$pod_id" "$subnet"
  write_pod_config "$pod_id" "$network_isolated"
  mkdir -p "$work/bundles/$pod_id"
  step create -config "$work/$pod_id.json" -netns "/run/netns/$pod_id"
  step start
  bpf_programs+=($(tap_filter_ids))
  step status
  step metrics
  step stop
  step wait
  step shutdown
  step delete
  # CNI's part once containerd is done with the pod.
  ip netns del "$pod_id"
}

stop_started() {
  local i
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
    kill "${started_pids[i]}" 2>/dev/null || true
    wait "${started_pids[i]}" 2>/dev/null || true
  done
  started_pids=()
}

# What a pod may leave that the file and process listing does not show.
check_host_residue() {
  local found=0 id
  if iptables -w 5 -t mangle -S PREROUTING | grep -q 'kelvo-sandbox:' ||
    ip6tables -w 5 -t mangle -S PREROUTING | grep -q 'kelvo-sandbox:'; then
    echo "residue: connection-limit rules:" && iptables -w 5 -t mangle -S PREROUTING && found=1
  fi
  if grep -E ' (/var/lib/kelvo-sandbox|/run/kelvo-sandbox)/' /proc/self/mountinfo; then found=1; fi
  if losetup -l -n -O BACK-FILE | grep -E "^(/var/lib/kelvo-sandbox|/run/kelvo-sandbox|$work)"; then found=1; fi
  for id in "${bpf_programs[@]}"; do
    local tries
    for ((tries = 0; tries < 100; tries++)); do
      bpftool prog show id "$id" >/dev/null 2>&1 || continue 2
      sleep 0.1
    done
    echo "residue: TAP filter program $id" && found=1
  done
  ((found == 0))
}

demo_main() {
  private_host_state
  mkdir -p "$work"
  residue_snapshot "$work/residue-before"
  bpf_programs=()
  write_runtime_config
  start_stand_ins
  start_containerd
  run_pod kdemo-networked false 10.88.1
  run_pod kdemo-isolated true 10.88.2
  stop_started
  check_host_residue
  residue_check "$work/residue-before"
}
