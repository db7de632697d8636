#!/usr/bin/env bash
# kubelet's path for one pod, end to end: the CRI client stand-in (playing
# kubelet) calls the CRI proxy's socket; the proxy forwards to a private
# containerd 1.7.13 whose experimental CRI sandbox server
# (ENABLE_CRI_SANDBOXES=1, sandbox_mode "shim") runs the pod through this
# runtime's shim; the VM monitor, its jail launcher, the guest agent and
# systemd are stand-ins (fakes/). Each call is printed with its reply and the
# host state beside it. Everything runs in namespaces of its own (mount,
# network, PID) with tmpfs over the runtime's state directories, /run,
# /var/lib/kubelet, /etc/containerd and /tmp; the last line is the residue
# check, "residue: none".
#
#   scripts/demo --cri [--verbose]   (as root, after scripts/install-deps and scripts/build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KELVO_BUILD_DIR:-$root/build}
peers=${KELVO_PEERS_DIR:-/var/cache/kelvo-peers}
containerd_bin=$peers/containerd-1.7.13/bin
. "$root/scripts/lib/residue.sh"

shim_bin=$build/shim/containerd-shim-kelvo-sandbox-v2
client_bin=$build/fakes/cri_client/cri-client
stand_ins=(
  "$build/fakes/jail_launcher/clavern" "$build/fakes/vm_monitor/glowspindle"
  "$build/fakes/guest_agent/fake-guest-agent" "$build/fakes/systemd/fake-systemd"
  "$build/fakes/instance_metadata/fake-instance-metadata"
)
cni_plugins=(ptp host-local loopback)
work=/tmp/kelvo-demo-cri
# The proxy's default socket.
proxy_socket=/run/kelvo-sandbox/cri-proxy.sock
handler=isolated-sandbox
demo_name="demo --cri"
# What the demo started itself, stopped last-first.
started_pids=()
. "$root/scripts/lib/demo-common.sh"

preflight() {
  [[ $(id -u) -eq 0 ]] || fail "run as root (it makes namespaces, mounts and network devices)"
  local binary
  for binary in "$shim_bin" "$client_bin" "${stand_ins[@]}"; do
    [[ -x $binary ]] || fail "$binary is missing: run scripts/build first"
  done
  [[ -x $containerd_bin/containerd ]] || fail "containerd 1.7.13 is not built: run scripts/install-deps first"
  for binary in "${cni_plugins[@]}"; do
    [[ -x /usr/lib/cni/$binary ]] || fail "the CNI plugin $binary is missing: run scripts/install-deps first"
  done
}

start_stand_ins() {
  mkdir -p "$work/records" "$work/bus"
  # The session bus's policy lets anyone own any name, which the systemd stand-in needs.
  start_until "$work/bus/log" "unix:path" dbus-daemon --nofork --nopidfile --print-address \
    --config-file=/usr/share/dbus-1/session.conf --address="unix:path=$work/bus/socket"
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus/socket
  start_until "$work/systemd.log" ready "$build/fakes/systemd/fake-systemd" --bus "$DBUS_SYSTEM_BUS_ADDRESS" \
    --record "$work/records/systemd.jsonl"
  # The VM monitor stand-in relays vsock port 1024 to it.
  start_until "$work/agent.log" ready "$build/fakes/guest_agent/fake-guest-agent" --socket "$work/agent.sock" \
    --record "$work/records/agent.jsonl"
  export KELVO_FAKE_GUEST_AGENT=$work/agent.sock
  export KELVO_FAKE_VM_RECORD=$work/records/vm.jsonl
  start_metadata_stand_in
}

# The pods' network: ptp gives each pod a veth pair (eth0 inside) and an address of 10.88.0.0/24.
write_cni_config() {
  local plugin
  mkdir -p "$work/cni/bin" "$work/cni/conf"
  for plugin in "${cni_plugins[@]}"; do ln -s "/usr/lib/cni/$plugin" "$work/cni/bin/$plugin"; done
  cat >"$work/cni/conf/10-kelvo-pods.conflist" <<CONF
{"cniVersion": "1.0.0", "name": "kelvo-pods", "plugins": [
  {"type": "ptp", "ipMasq": false,
   "ipam": {"type": "host-local", "dataDir": "$work/cni/ipam", "ranges": [[{"subnet": "10.88.0.0/24"}]],
            "routes": [{"dst": "0.0.0.0/0"}]}}]}
CONF
}

# containerd finds the shim, and the shim the jail launcher and VM monitor, on PATH.
start_containerd() {
  local dir=$work/containerd
  mkdir -p "$dir"
  write_cni_config
  write_containerd_config "$dir"
  cat >>"$dir/config.toml" <<CONF
[plugins."io.containerd.grpc.v1.cri"]
  stream_server_address = "127.0.0.1"
  stream_server_port = "0"
  netns_mounts_under_state_dir = true
  restrict_oom_score_adj = true
[plugins."io.containerd.grpc.v1.cri".cni]
  bin_dir = "$work/cni/bin"
  conf_dir = "$work/cni/conf"
[plugins."io.containerd.grpc.v1.cri".containerd]
  default_runtime_name = "isolated-sandbox"
[plugins."io.containerd.grpc.v1.cri".containerd.runtimes."isolated-sandbox"]
  runtime_type = "io.containerd.kelvo-sandbox.v2"
  sandbox_mode = "shim"
[plugins."io.containerd.grpc.v1.cri".containerd.runtimes."confidential-sandbox"]
  runtime_type = "io.containerd.kelvo-sandbox.v2"
  sandbox_mode = "shim"
CONF
  containerd_socket=$dir/containerd.sock
  containerd_log=$dir/containerd.log
  export PATH=$build/shim:$build/fakes/jail_launcher:$build/fakes/vm_monitor:$PATH
  ENABLE_CRI_SANDBOXES=1 start_until "$containerd_log" "containerd successfully booted" \
    "$containerd_bin/containerd" --config "$dir/config.toml"
}

# The proxy reads kubelet's kubeconfig at start; its API server is https, which this build cannot reach.
start_proxy() {
  mkdir -p /var/lib/kubelet
  cat >/var/lib/kubelet/kubeconfig <<CONF
current-context: node
clusters:
- name: main
  cluster: {server: "https://api.example:6443"}
contexts:
- name: node
  context: {cluster: main, user: kubelet}
users:
- name: kubelet
  user: {token: demo-token}
CONF
  proxy_log=$work/proxy.log
  : >"$proxy_log"
  seen_lines[$proxy_log]=0
  start_until "$proxy_log" "kelvo_containers: rebuilt with" "$shim_bin" cri-proxy --containerd "$containerd_socket"
  proxy_pid=${started_pids[-1]}
  new_lines "$proxy_log" '.' "proxy"
}

write_pod_config() {
  cat >"$work/pod.json" <<CONF
{"metadata": {"name": "web", "namespace": "default", "uid": "6f2c1d7e-3b8a-4c55-9e0f-1a2b3c4d5e6f"},
 "log_directory": "$work/logs",
 "linux": {"cgroup_parent": "kubepods-besteffort-pod6f2c1d7e_3b8a_4c55_9e0f_1a2b3c4d5e6f.slice"},
 "annotations": {"kelvo-sandbox.io/isolation-mode": "isolated"}}
CONF
}

# Lines a log gained since the last look, matching PATTERN, as their
# messages after LABEL (the whole lines with --verbose).
new_lines() {
  local file=$1 pattern=$2 label=$3 added
  new_lines_of "$file" added
  [[ -n $added ]] || return 0
  grep -E -- "$pattern" <<<"$added" | if verbose; then sed "s/^/     $label: /"; else
    sed -E 's/.*msg="((\\"|[^"])*)".*/\1/; s/^\[[A-Z]+\] //' | short_ids | cut -c1-150 | sed "s/^/   $label: /"
  fi || true
}

host_state() {
  if [[ -n ${pod_id:-} && -z ${pod_netns:-} ]]; then
    pod_netns=$(grep -o "CreateSandbox: id=$pod_id netns=[^ ]*" "$containerd_log" | sed 's/.*netns=//')
  fi
  local links=none rules
  if [[ -n ${pod_netns:-} && -e $pod_netns ]]; then
    links=$(nsenter --net="$pod_netns" ip -br link | awk '{ printf "%s%s (%s)", sep, $1, $2; sep = ", " }')
  fi
  rules=$(iptables -w 5 -t mangle -S PREROUTING | grep -c -- '^-A' || true)
  show_host_state "$(
    echo "   shim processes: $(pgrep -d' ' -f "^$shim_bin .*-address $containerd_socket" || echo none)"
    echo "   /run/kelvo-sandbox: $(cd /run/kelvo-sandbox && echo * | sed 's/\*//')"
    echo "   pod links: $links"
    echo "   mangle PREROUTING rules: $rules"
  )"
  if verbose; then iptables -w 5 -t mangle -S PREROUTING | sed 's/^/     iptables: /'; fi
  new_lines "$containerd_log" 'msg="(CreateSandbox: id|StartSandbox: (id|network setup)|StopSandbox: id|ShutdownSandbox|Shim shutdown complete)' shim
  new_lines "$proxy_log" 'sandbox map|kelvo_containers|run_pod_sandbox|stop_pod_sandbox|remove_pod_sandbox' proxy
  show_records systemd "$work/records/systemd.jsonl"
  show_records agent "$work/records/agent.jsonl"
  show_records metadata "$work/records/metadata.jsonl"
}

# One call of the CRI client on SOCKET: the call, its reply, the host state.
# EXPECT is ok or refused: anything else fails the demo.
reply=
pod_label=web
call_on() {
  local what=$1 socket=$2 expect=$3
  shift 3
  begin_step "$pod_label" "$1 $([[ $socket == "$proxy_socket" ]] && echo "via proxy" || echo "to containerd")" "$what"
  local status=0
  reply=$("$client_bin" --address "$socket" "$@") || status=$?
  show_reply "$reply"
  if [[ $expect == ok && $status -ne 0 ]] || [[ $expect == refused && $status -eq 0 ]]; then
    tail -n 40 "$containerd_log" >&2
    fail "cri-client $1: expected $expect"
  fi
  local id
  id=$(jq -r '.pod_sandbox_id // empty' <<<"$reply")
  [[ -z $id ]] || pod_id=$id pod_label=web/${id:0:8}
  host_state
  note_result "$([[ $expect == ok ]] && echo ok || echo "ok (refused, as expected)")"
}

run_pod() {
  write_pod_config
  call_on "RunPodSandbox through the proxy: admission looks the pod up on the API server over https, which this build cannot reach, so the proxy refuses the pod" \
    "$proxy_socket" refused run-pod --config "$work/pod.json" --handler "$handler"
  call_on "RunPodSandbox to containerd itself: its CRI sandbox server runs the pod through the shim" \
    "$containerd_socket" ok run-pod --config "$work/pod.json" --handler "$handler"
  begin_step "$pod_label" "proxy restart" "the proxy rebuilds its sandbox map and finds the pod from the shim's address file"
  echo "   address file: $(cat "/run/kelvo-sandbox/$pod_id/address")"
  stop_pid "$proxy_pid"
  start_proxy
  end_step
  call_on "StopPodSandbox through the proxy: the VM stops and the pod's network is torn down" \
    "$proxy_socket" ok stop-pod --id "$pod_id"
  call_on "RemovePodSandbox through the proxy: the shim ends and its state goes" \
    "$proxy_socket" ok remove-pod --id "$pod_id"
}

# What a pod may leave that the file and process listing does not show.
check_host_residue() {
  local found=0
  if iptables-save | grep -q -- '^-A' || ip6tables-save | grep -q -- '^-A'; then
    echo "residue: packet-filter rules:" && iptables-save | grep -- '^-A' && found=1
  fi
  if [[ -n ${pod_netns:-} && -e $pod_netns ]]; then echo "residue: network namespace $pod_netns" && found=1; fi
  if ip -br link | grep -q '^tap'; then echo "residue: TAP device" && ip -br link && found=1; fi
  if grep -E ' (/var/lib/kelvo-sandbox|/run/kelvo-sandbox)/' /proc/self/mountinfo; then found=1; fi
  if pgrep -f "^$shim_bin " >/dev/null; then echo "residue: a shim process" && found=1; fi
  ((found == 0))
}

main() {
  private_host_state /run /var/lib/kelvo-sandbox /var/lib/kubelet /etc/containerd /tmp
  mkdir -p "$work"
  residue_snapshot "$work/residue-before"
  write_runtime_config
  start_stand_ins
  start_containerd
  begin_step "node" "proxy start" "the CRI proxy starts in front of containerd 1.7.13 on its own socket"
  start_proxy
  end_step
  run_pod
  stop_started
  print_results
  check_host_residue
  residue_check "$work/residue-before"
}

# The inner run: PID 1 of its own namespaces, so whatever it starts ends with it.
if [[ ${KELVO_DEMO_INSIDE:-} == 1 ]]; then
  main
  exit
fi

preflight
exec env KELVO_DEMO_INSIDE=1 unshare --mount --net --pid --fork --mount-proc --propagation private -- "$0"
