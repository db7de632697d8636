# The steps of scripts/demo. They expect $root, $build and $containerd_bin,
# and (except demo_preflight) run inside the demo's own namespaces.

. "$root/scripts/lib/demo-arch.sh"
ctl_bin=$build/fakes/sandbox_controller/sandbox-ctl
oci_archive_bin=$build/fakes/oci_archive/oci-archive
stand_ins=(
  "$build/fakes/jail_launcher/clavern" "$build/fakes/vm_monitor/glowspindle"
  "$build/fakes/guest_agent/fake-guest-agent" "$build/fakes/systemd/fake-systemd"
  "$build/fakes/instance_metadata/fake-instance-metadata"
)
work=/tmp/kelvo-demo
namespace=k8s.io
demo_name=demo
# What the demo started itself, stopped last-first.
started_pids=()
. "$root/scripts/lib/demo-common.sh"

demo_preflight() {
  [[ $(id -u) -eq 0 ]] || fail "run as root (it makes namespaces, mounts and network devices)"
  local binary
  for binary in "$shim_bin" "$ctl_bin" "$oci_archive_bin" "${stand_ins[@]}"; do
    [[ -x $binary ]] || fail "$binary is missing: run scripts/build first"
  done
  [[ -x $containerd_bin/containerd ]] || fail "containerd 1.7.13 is not built: run scripts/install-deps first"
  demo_arch_preflight
}

start_stand_ins() {
  mkdir -p "$work/records" "$work/bus"
  start_until "$work/bus/log" "unix:path" dbus-daemon --nofork --nopidfile --print-address \
    --config-file="$root/fakes/systemd/private-bus.conf" --address="unix:path=$work/bus/socket"
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus/socket
  start_until "$work/systemd.log" ready "$build/fakes/systemd/fake-systemd" --bus "$DBUS_SYSTEM_BUS_ADDRESS" \
    --record "$work/records/systemd.jsonl"
  # One agent serves both pods: the VM monitor stand-in relays vsock port 1024 to it.
  write_agent_script
  start_until "$work/agent.log" ready "$build/fakes/guest_agent/fake-guest-agent" --socket "$work/agent.sock" \
    --record "$work/records/agent.jsonl" --script "$work/agent-script.json" --control "$work/agent-control.sock"
  export KELVO_FAKE_GUEST_AGENT=$work/agent.sock
  export KELVO_FAKE_VM_RECORD=$work/records/vm.jsonl
  start_metadata_stand_in
}

# containerd finds the shim, and the shim the jail launcher and VM monitor, on PATH.
start_containerd() {
  local dir=$work/containerd
  mkdir -p "$dir"
  write_containerd_config "$dir" '"io.containerd.grpc.v1.cri"'
  address=$dir/containerd.sock
  containerd_log=$dir/containerd.log
  export PATH=$shim_build/shim:$build/fakes/jail_launcher:$build/fakes/vm_monitor:$PATH
  boot_containerd
}

boot_containerd() {
  local dir=$work/containerd
  start_until "$dir/containerd.log" "containerd successfully booted" "$containerd_bin/containerd" \
    --config "$dir/config.toml"
  containerd_pid=${started_pids[-1]}
}

# containerd keeps only the shims it started or found in its state directory
# when it booted; a shim started by sandbox-ctl -direct becomes known to it by
# a restart. Its log so far is kept beside.
restart_containerd() {
  local dir=$work/containerd
  kill "$containerd_pid"
  wait "$containerd_pid" || true
  forget_started "$containerd_pid"
  cat "$dir/containerd.log" >>"$dir/containerd-before-restart.log"
  boot_containerd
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
    -bundle "$pod_bundle" "$@"
}

# What the stand-ins were asked since the last look.
new_records() {
  local kind
  for kind in vm systemd agent metadata; do show_records "$kind" "$work/records/$kind.jsonl"; done
}

# The pod's links, its queue disciplines other than the defaults, and the
# connection-limit rules, in a few lines.
host_state() {
  local links qdiscs rules
  links=$(ip -n "$pod_id" -br link | awk '{ printf "%s%s (%s)", sep, $1, $2; sep = ", " }')
  qdiscs=$(tc -n "$pod_id" qdisc show | awk '$2 != "noqueue" { printf "%s%s on %s", sep, $2, $5; sep = ", " }')
  rules=$(iptables -w 5 -t mangle -S PREROUTING | sed -nE \
    's/^-A PREROUTING -i ([^ ]+) .*--connlimit-above ([0-9]+) .*--comment "?([^" ]+)"? .*/at most \2 new connections on \1 (\3)/p')
  show_host_state "$(
    echo "   pod links: $links"
    echo "   pod qdiscs: ${qdiscs:-none}"
    echo "   connection limits: ${rules:-none}"
  )"
  if verbose; then
    ip -n "$pod_id" -br link | sed 's/^/     ip link: /'
    tc -n "$pod_id" qdisc show | sed 's/^/     tc qdisc: /'
    iptables -w 5 -t mangle -S PREROUTING | sed 's/^/     iptables: /'
  fi
  new_records
}

# One step: what it shows, sandbox-ctl's reply, then the host state; an error
# fails the demo. With step_may_meet_emulator=1, the error of what the
# emulator cannot do is noted as that, and the step returns 1.
step() {
  local what=$1
  shift
  begin_step "$pod_id" "$1" "$what"
  local reply status=0
  reply=$(ctl "$@") || status=$?
  show_reply "$reply"
  if ((status != 0)); then
    if [[ ${step_may_meet_emulator:-0} == 1 ]] && emulator_limit "$reply"; then
      host_state
      note_result "$emulator_limit_note"
      return 1
    fi
    tail -n 40 "$work/containerd/containerd.log" >&2
    fail "$pod_id: $1 failed"
  fi
  host_state
  end_step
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
  last_host_state=
  make_pod_netns "$pod_id" "$subnet"
  write_pod_config "$pod_id" "$network_isolated"
  # The networked pod runs a container through containerd, which finds its
  # shim by the bundle in containerd's own state directory.
  pod_bundle=$work/bundles/$pod_id
  if [[ $network_isolated == false ]]; then
    pod_bundle=$work/containerd/state/io.containerd.runtime.v2.task/$namespace/$pod_id
  fi
  mkdir -p "$pod_bundle"
  step "CreateSandbox: the shim starts and checks and keeps the pod's configuration; nothing on the host yet" \
    create -config "$work/$pod_id.json" -netns "/run/netns/$pod_id"
  if step_may_meet_emulator=1 \
    step "StartSandbox: network set-up in the pod (TAP, redirects, limits), the VM launch, the agent's set-up" start; then
    show_shim_processes
    bpf_programs+=($(tap_filter_ids))
    step "SandboxStatus: the sandbox is ready, with the VM monitor's pid" status
    step "SandboxMetrics: the VM monitor's cgroup usage (empty: the systemd stand-in makes no cgroup)" metrics
    if [[ $network_isolated == false ]]; then run_container; fi
    step "StopSandbox: the agent shuts down, the VM stops, the pod's network is torn down" stop
    step "WaitSandbox: the exit status of the stopped sandbox" wait
  else
    # A sandbox that never started has nothing to stop.
    show_shim_processes
  fi
  step "ShutdownSandbox: the shim ends" shutdown
  step "delete: the shim's clean-up action finds nothing left to remove" delete
  # CNI's part once containerd is done with the pod.
  ip netns del "$pod_id"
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
  private_host_state /run /var/lib/kelvo-sandbox /etc/containerd /tmp
  mkdir -p "$work"
  residue_snapshot "$work/residue-before"
  bpf_programs=()
  write_runtime_config
  demo_arch_enter
  start_stand_ins
  start_containerd
  run_pod kdemo-networked false 10.88.1
  run_pod kdemo-isolated true 10.88.2
  stop_started
  demo_arch_leave
  print_results
  check_host_residue
  residue_check "$work/residue-before"
}
