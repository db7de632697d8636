#!/usr/bin/env bash
# kubelet's path for one pod and its container, end to end: the CRI client
# stand-in (playing kubelet) calls the CRI proxy's socket; the proxy admits
# the pod after looking it up on a Kubernetes API server over https, checks
# images on a private registry over https, and forwards to a private
# containerd 1.7.13 whose experimental CRI sandbox server
# (ENABLE_CRI_SANDBOXES=1, sandbox_mode "shim") runs the pod through this
# runtime's shim and pulls from the same registry. The API server, the VM
# monitor, its jail launcher, the guest agent and systemd are stand-ins
# (fakes/); the registry is Debian's docker-registry, the API server's TLS
# front lighttpd. Each call is printed with its reply and the host state
# beside it. Everything runs in namespaces of its own (mount, network, PID)
# with tmpfs over the runtime's state directories, /run, /var/lib/kubelet,
# /etc/containerd and /tmp; the last line is the residue check, "residue: none".
#
#   scripts/demo --cri [--verbose]   (as root, after scripts/install-deps and scripts/build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KELVO_BUILD_DIR:-$root/build}
peers=${KELVO_PEERS_DIR:-/var/cache/kelvo-peers}
containerd_bin=$peers/containerd-1.7.13/bin
. "$root/scripts/lib/residue.sh"

client_bin=$build/fakes/cri_client/cri-client
apiserver_bin=$build/fakes/kube_apiserver/fake-kube-apiserver
registry_bin=$build/fakes/signed_registry/signed-registry
oci_archive_bin=$build/fakes/oci_archive/oci-archive
stand_ins=(
  "$build/fakes/jail_launcher/clavern" "$build/fakes/vm_monitor/glowspindle"
  "$build/fakes/guest_agent/fake-guest-agent" "$build/fakes/systemd/fake-systemd"
  "$build/fakes/instance_metadata/fake-instance-metadata"
)
peer_programs=(/usr/bin/certtool /usr/sbin/lighttpd /usr/bin/docker-registry /usr/bin/skopeo /usr/bin/socat)
cni_plugins=(ptp host-local loopback)
work=/tmp/kelvo-demo-cri
pki=$work/pki
agent_control=$work/agent-control.sock
# The proxy's default socket, and kubelet's kubeconfig where the proxy reads it.
proxy_socket=/run/kelvo-sandbox/cri-proxy.sock
kubeconfig=/var/lib/kubelet/kubeconfig
node_token=demo-node-token
handler=isolated-sandbox
demo_name="demo --cri"
# What the demo started itself, stopped last-first.
started_pids=()
. "$root/scripts/lib/demo-common.sh"
. "$root/scripts/lib/demo-arch.sh"

preflight() {
  [[ $(id -u) -eq 0 ]] || fail "run as root (it makes namespaces, mounts and network devices)"
  local binary
  for binary in "$shim_bin" "$client_bin" "$apiserver_bin" "$registry_bin" "$oci_archive_bin" "${stand_ins[@]}"; do
    [[ -x $binary ]] || fail "$binary is missing: run scripts/build first"
  done
  [[ -x $containerd_bin/containerd ]] || fail "containerd 1.7.13 is not built: run scripts/install-deps first"
  for binary in "${cni_plugins[@]}"; do
    [[ -x /usr/lib/cni/$binary ]] || fail "the CNI plugin $binary is missing: run scripts/install-deps first"
  done
  for binary in "${peer_programs[@]}"; do
    [[ -x $binary ]] || fail "$binary is missing: run scripts/install-deps first"
  done
  demo_arch_preflight
}

# The guest's answers for the container: its process runs until the demo
# ends it; an exec writes one line and exits 0.
write_agent_script() {
  cat >"$work/agent-script.json" <<EOF
{"Wait": [{"match": {"exec_id": ""}, "do": "hold"}, {"reply": {"exit_status": 0, "exited_at": "$(date -u +%FT%TZ)"}}],
 "ReadExecOutput": [{"match": {"stream": "0"}, "reply": [{"data": "$(printf 'hello from the guest\n' | base64)"}]},
                    {"reply": []}]}
EOF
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
  write_agent_script
  start_until "$work/agent.log" ready "$build/fakes/guest_agent/fake-guest-agent" --socket "$work/agent.sock" \
    --record "$work/records/agent.jsonl" --script "$work/agent-script.json" --control "$agent_control"
  export KELVO_FAKE_GUEST_AGENT=$work/agent.sock
  export KELVO_FAKE_VM_RECORD=$work/records/vm.jsonl
  start_metadata_stand_in
}

# certtool's CA NAME (its key and certificate as $pki/NAME-ca.{key,pem}),
# and a server certificate under it for localhost and 127.0.0.1 ($pki/NAME.{key,pem}).
make_ca_and_server() {
  local name=$1
  mkdir -p "$pki"
  printf 'cn = "%s demo CA"\nca\ncert_signing_key\nexpiration_days = 2\n' "$name" >"$pki/$name-ca.template"
  printf 'cn = "%s"\ndns_name = "localhost"\nip_address = "127.0.0.1"\ntls_www_server\nsigning_key\nexpiration_days = 2\n' \
    "$name" >"$pki/$name.template"
  {
    certtool --generate-privkey --key-type=ecdsa --outfile "$pki/$name-ca.key"
    certtool --generate-self-signed --load-privkey "$pki/$name-ca.key" --template "$pki/$name-ca.template" \
      --outfile "$pki/$name-ca.pem"
    certtool --generate-privkey --key-type=ecdsa --outfile "$pki/$name.key"
    certtool --generate-certificate --load-ca-certificate "$pki/$name-ca.pem" --load-ca-privkey "$pki/$name-ca.key" \
      --load-privkey "$pki/$name.key" --template "$pki/$name.template" --outfile "$pki/$name.pem"
  } >"$pki/$name.log" 2>&1 || { cat "$pki/$name.log" >&2 && fail "certtool could not make the $name certificates"; }
}

# The API server stand-in knows one pod, default/web, and kubelet's token;
# lighttpd's GnuTLS module serves it over https on localhost:6443 (this
# network namespace's own port) with a certificate of the kube CA.
start_api_server() {
  local dir=$work/kube
  mkdir -p "$dir"
  make_ca_and_server kube
  cat >"$dir/script.json" <<EOF
{"token": "$node_token",
 "pods": {"default/web": {"spec": {"containers": [{"name": "app", "image": "$image",
   "resources": {"requests": {"memory": "1Gi", "ephemeral-storage": "512Mi"}}}]}}}}
EOF
  start_until "$dir/apiserver.log" ready "$apiserver_bin" --port-file "$dir/port" --script "$dir/script.json" \
    --record "$work/records/apiserver.jsonl"
  cat >"$dir/lighttpd.conf" <<EOF
server.modules = ("mod_gnutls", "mod_proxy")
server.document-root = "$dir"
server.bind = "127.0.0.1"
server.port = 6443
ssl.engine = "enable"
ssl.pemfile = "$pki/kube.pem"
ssl.privkey = "$pki/kube.key"
proxy.server = ("" => (("host" => "127.0.0.1", "port" => $(<"$dir/port"))))
EOF
  start_until "$dir/lighttpd.log" "server started" /usr/sbin/lighttpd -D -f "$dir/lighttpd.conf"
}

# docker-registry over https with a certificate of the registry CA, holding
# the demo image (one layer with one file) and a signature of its manifest.
start_registry() {
  local dir=$work/registry
  mkdir -p "$dir/layer/etc"
  make_ca_and_server registry
  echo "kelvo demo image" >"$dir/layer/etc/demo-release"
  local archive
  archive=$("$oci_archive_bin" --work "$dir/image" --name demo/hello --tag 1 --layer "$dir/layer")
  printf '{"payload": "demo signature envelope"}' >"$dir/signature.jws"
  SSL_CERT_FILE=$pki/registry-ca.pem start_until "$dir/registry.log" ready "$registry_bin" \
    --certificate "$pki/registry.pem" --key "$pki/registry.key" --archive "$archive" --repository demo/hello \
    --tag 1 --signature "$dir/signature.jws" --port-file "$dir/port"
  registry_host=127.0.0.1:$(<"$dir/port")
  image=$registry_host/demo/hello:1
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

# containerd reaches the registry as a node's hosts directory says: https, trusting the registry CA.
write_registry_hosts() {
  local dir=$1/certs.d/$registry_host
  mkdir -p "$dir"
  cat >"$dir/hosts.toml" <<CONF
server = "https://$registry_host"
[host."https://$registry_host"]
  capabilities = ["pull", "resolve"]
  ca = "$pki/registry-ca.pem"
CONF
}

# containerd finds the shim, and the shim the jail launcher and VM monitor, on PATH.
start_containerd() {
  local dir=$work/containerd
  mkdir -p "$dir"
  write_cni_config
  write_registry_hosts "$dir"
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
[plugins."io.containerd.grpc.v1.cri".registry]
  config_path = "$dir/certs.d"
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
  export PATH=$shim_build/shim:$build/fakes/jail_launcher:$build/fakes/vm_monitor:$PATH
  boot_containerd
}

boot_containerd() {
  ENABLE_CRI_SANDBOXES=1 start_until "$containerd_log" "containerd successfully booted" \
    "$containerd_bin/containerd" --config "$work/containerd/config.toml"
  containerd_pid=${started_pids[-1]}
}

# kubelet's kubeconfig names the API server, the CA it trusts and the node's
# token; the proxy reads it at start and trusts the registry through the
# host roots it is given.
write_kubeconfig() {
  mkdir -p "$(dirname "$kubeconfig")"
  cat >"$kubeconfig" <<CONF
current-context: node
clusters:
- name: main
  cluster: {server: "https://localhost:6443", certificate-authority: "$pki/kube-ca.pem"}
contexts:
- name: node
  context: {cluster: main, user: kubelet}
users:
- name: kubelet
  user: {token: $node_token}
CONF
}

start_proxy() {
  proxy_log=$work/proxy.log
  : >"$proxy_log"
  seen_lines[$proxy_log]=0
  SSL_CERT_FILE=$pki/registry-ca.pem start_until "$proxy_log" "kelvo_containers: rebuilt with" \
    "$shim_bin" cri-proxy --containerd "$containerd_socket"
  proxy_pid=${started_pids[-1]}
  new_lines "$proxy_log" '.' "proxy"
}

write_pod_config() {
  local name=$1 uid=$2
  # kubelet makes the pod's log directory before it runs the pod.
  mkdir -p "$work/logs/$name"
  cat >"$work/$name.json" <<CONF
{"metadata": {"name": "$name", "namespace": "default", "uid": "$uid"},
 "log_directory": "$work/logs/$name",
 "linux": {"cgroup_parent": "kubepods-besteffort-pod${uid//-/_}.slice"},
 "annotations": {"kelvo-sandbox.io/isolation-mode": "isolated"$emulated_pod_annotations}}
CONF
  [[ -z $emulated_pod_annotations ]] || echo "   (network-isolated: qemu-aarch64 cannot emulate the pod's network set-up)"
}

write_container_config() {
  cat >"$work/app.json" <<CONF
{"metadata": {"name": "app"}, "image": {"image": "$image"},
 "command": ["/bin/sh", "-c", "echo started; sleep infinity"], "log_path": "app.log"}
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

shim_pids() { pgrep -d' ' -f "^$shim_command .*-address $containerd_socket" || echo none; }
vm_pids() { pgrep -d' ' -x glowspindle || echo none; }
pod_netns_count() { find "$work/containerd/state" -path '*netns*' -type f 2>/dev/null | wc -l; }

host_state() {
  if [[ -n ${pod_id:-} && -z ${pod_netns:-} ]]; then
    pod_netns=$(grep -o "CreateSandbox: id=$pod_id netns=[^ ]*" "$containerd_log" | sed 's/.*netns=//' || true)
  fi
  local links=none rules
  if [[ -n ${pod_netns:-} && -e $pod_netns ]]; then
    links=$(nsenter --net="$pod_netns" ip -br link | awk '{ printf "%s%s (%s)", sep, $1, $2; sep = ", " }')
  fi
  rules=$(iptables -w 5 -t mangle -S PREROUTING | grep -c -- '^-A' || true)
  show_host_state "$(
    echo "   shim processes: $(shim_pids); VM monitors: $(vm_pids)"
    echo "   /run/kelvo-sandbox: $(cd /run/kelvo-sandbox && echo * | sed 's/\*//')"
    echo "   pod links: $links"
    echo "   mangle PREROUTING rules: $rules"
  )"
  if verbose; then iptables -w 5 -t mangle -S PREROUTING | sed 's/^/     iptables: /'; fi
  new_lines "$containerd_log" 'msg="(CreateSandbox: (id|ephemeral)|StartSandbox: (id|network setup)|InitGuestMetadata|LoadImage|RemoveContainer: id|StopSandbox: id|ShutdownSandbox|Shim shutdown complete)' shim
  new_lines "$proxy_log" 'sandbox map|kelvo_containers|run_pod_sandbox|init_guest|pull_image|start_container|remove_container|stop_pod_sandbox|remove_pod_sandbox' proxy
  show_records apiserver "$work/records/apiserver.jsonl"
  show_records systemd "$work/records/systemd.jsonl"
  show_records agent "$work/records/agent.jsonl"
  show_records metadata "$work/records/metadata.jsonl"
}

# One call of the CRI client on the proxy's socket: the call, its reply, the
# host state. EXPECT is ok or refused: anything else fails the demo.
reply=
pod_label=web
call() {
  local what=$1 expect=$2
  shift 2
  begin_step "$pod_label" "$1 via proxy" "$what"
  local status=0
  reply=$("$client_bin" --address "$proxy_socket" "$@") || status=$?
  show_reply "$reply"
  if [[ $expect == ok && $status -ne 0 ]] || [[ $expect == refused && $status -eq 0 ]]; then
    tail -n 40 "$containerd_log" >&2
    tail -n 20 "$proxy_log" >&2
    fail "cri-client $1: expected $expect"
  fi
  host_state
}

# A reply field that must hold a value, else the demo fails: `expect_field JQ VALUE`.
expect_field() {
  local found
  found=$(jq -r "$1" <<<"$reply")
  echo "   $1: $found"
  [[ $found == "$2" ]] || fail "$1 is $found, expected $2"
}

# Waits (bounded) until the log FILE shows TEXT.
await_log() { await_text "$1" "$2" "$3" >/dev/null; }

run_pod() {
  write_pod_config web 6f2c1d7e-3b8a-4c55-9e0f-1a2b3c4d5e6f
  call "RunPodSandbox: admission looks the pod up on the API server over https and sizes it; containerd's CRI runs it through the shim; the proxy registers it and sends the guest its metadata" \
    ok run-pod --config "$work/web.json" --handler "$handler"
  pod_id=$(jq -r .pod_sandbox_id <<<"$reply")
  pod_label=web/${pod_id:0:8}
  if [[ -z $emulated_pod_annotations ]]; then
    await_log "$proxy_log" "init_guest_opms ok sandbox=$pod_id" proxy
  else
    # A network-isolated guest gets no metadata service.
    await_log "$proxy_log" "init_guest_opms skipped sandbox=$pod_id: InitGuestMetadata: rpc status: code: FAILED_PRECONDITION message: \"guest metadata surrogates are disabled: pod has kelvo-sandbox.io/network-isolated=true\"" proxy
  fi
  await_log "$containerd_log" "InitGuestMetadata" shim
  end_step
}

pull_image() {
  call "PullImage: the proxy checks the manifest on the registry over https and caches its signature, then containerd pulls through its hosts directory" \
    ok pull --image "$image" --pod-config "$work/web.json"
  await_log "$proxy_log" "pull_image: $image has no encrypted layers, forwarding to containerd" proxy
  end_step
}

restart_proxy() {
  begin_step "$pod_label" "proxy restart" "a new proxy rebuilds its sandbox map and finds the pod from the shim's address file"
  echo "   address file: $(cat "/run/kelvo-sandbox/$pod_id/address")"
  stop_pid "$proxy_pid"
  start_proxy
  grep -qF "sandbox map: registered $pod_id" "$proxy_log" || fail "the new proxy did not find $pod_id"
  end_step
}

create_and_start() {
  write_container_config
  call "CreateContainer: containerd creates the container in the pod's sandbox" \
    ok create --pod "$pod_id" --config "$work/app.json" --pod-config "$work/web.json"
  container_id=$(jq -r .container_id <<<"$reply")
  end_step
  call "StartContainer: the proxy's pre-ingest fetches the image's signature and hands the image to the pod's shim (LoadImage), then containerd starts the container in the guest" \
    ok start --id "$container_id"
  await_log "$proxy_log" "start_container: 1 signature(s) for" proxy
  await_log "$containerd_log" "LoadImage: image_ref=$image" shim
  end_step
  call "ContainerStatus: the container runs" ok status --id "$container_id"
  expect_field .status.state CONTAINER_RUNNING
  end_step
}

# Feeds one line of the container's output through the guest agent stand-in.
container_says() {
  agent_command "{\"feed\": \"ReadLogs\", \"request\": {\"id\": \"$container_id\"}, \"reply\": {\"data\": \"$(printf '%s\n' "$1" | base64)\"}}"
  await_text "$work/logs/web/app.log" "$1" "app.log"
}

container_logs() {
  begin_step "$pod_label" "container log" "the guest's output reaches the container's log file, as kubelet reads it"
  container_says "started"
  container_says "serving on :8080"
  end_step
}

restart_containerd() {
  begin_step "$pod_label" "containerd restart" \
    "containerd is killed (SIGKILL) and started on the same state: the pod's shim and VM live on, and containerd reloads the shim"
  local shims_before vms_before
  shims_before=$(shim_pids) vms_before=$(vm_pids)
  echo "   before: shim $shims_before, VM monitor $vms_before"
  kill -9 "$containerd_pid"
  wait "$containerd_pid" 2>/dev/null || true
  forget_started "$containerd_pid"
  cat "$containerd_log" >>"$work/containerd/containerd-before-restart.log"
  seen_lines[$containerd_log]=0
  boot_containerd
  echo "   after: shim $(shim_pids), VM monitor $(vm_pids)"
  [[ $(shim_pids) == "$shims_before" && $(vm_pids) == "$vms_before" ]] || fail "the shim or the VM changed"
  end_step
  call "PodSandboxStatus: the pod is still ready" ok pod-status --id "$pod_id"
  expect_field .status.state SANDBOX_READY
  end_step
  call "ContainerStatus: the container still runs" ok status --id "$container_id"
  expect_field .status.state CONTAINER_RUNNING
  end_step
}

exec_in_container() {
  call "ExecSync: a second process in the running container, its output and exit code" \
    ok exec --id "$container_id" --timeout 10 -- echo hello
  expect_field .stdout "hello from the guest"
  expect_field .exit_code 0
  end_step
}

# Waits (bounded) until the guest agent stand-in was asked METHOD for the container.
await_agent_call() {
  local method=$1 tries
  for ((tries = 0; tries < 400; tries++)); do
    jq -e --arg m "$method" --arg id "$container_id" 'select(.method == $m and .request.id == $id)' \
      "$work/records/agent.jsonl" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  fail "no $method for $container_id reached the guest"
}

stop_and_remove_container() {
  begin_step "$pod_label" "stop via proxy" \
    "the stop's signal reaches the guest, whose process ends with 143; containerd reports the exit"
  local status=0 stop_out=$work/stop.json
  "$client_bin" --address "$proxy_socket" stop --id "$container_id" --timeout 5 >"$stop_out" &
  local stop_pid=$!
  await_agent_call Kill
  agent_command "{\"feed\": \"ReadLogs\", \"request\": {\"id\": \"$container_id\"}, \"end\": true}"
  agent_command "{\"method\": \"Wait\", \"match\": {\"id\": \"$container_id\", \"exec_id\": \"\"}, \"reply\": {\"exit_status\": 143, \"exited_at\": \"$(date -u +%FT%TZ)\"}}"
  wait "$stop_pid" || status=$?
  reply=$(<"$stop_out")
  show_reply "$reply"
  ((status == 0)) || fail "StopContainer failed"
  host_state
  end_step
  call "ContainerStatus: the container exited, with its exit code" ok status --id "$container_id"
  expect_field .status.state CONTAINER_EXITED
  expect_field .status.exit_code 143
  end_step
  call "RemoveContainer: containerd removes it; the proxy has the guest reclaim its resources" \
    ok remove --id "$container_id"
  await_log "$proxy_log" "remove_container: guest resources reclaimed for $container_id" proxy
  end_step
}

stop_and_remove_pod() {
  call "StopPodSandbox: the VM stops and the pod's network is torn down" ok stop-pod --id "$pod_id"
  end_step
  call "RemovePodSandbox: the shim ends and its state goes" ok remove-pod --id "$pod_id"
  end_step
}

# A pod the API server does not know: admission answers with its error and nothing reaches containerd.
unknown_pod() {
  pod_label=ghost pod_id='' pod_netns=''
  write_pod_config ghost 0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d
  local state_before netns_before
  state_before=$(ls /run/kelvo-sandbox) netns_before=$(pod_netns_count)
  call "RunPodSandbox for a pod the API server does not know: the proxy answers with its admission error" \
    refused run-pod --config "$work/ghost.json" --handler "$handler"
  jq -e '.error.message | contains("pod resource lookup for default/ghost")' <<<"$reply" >/dev/null ||
    fail "not the admission error"
  [[ $(shim_pids) == none && $(ls /run/kelvo-sandbox) == "$state_before" && $(pod_netns_count) == "$netns_before" ]] ||
    fail "the refused pod left something on the node"
  echo "   left on the node: nothing (no shim, no netns, no state directory)"
  note_result "ok (refused, as expected)"
}

# What a pod may leave that the file and process listing does not show.
check_host_residue() {
  local found=0
  if iptables-save | grep -q -- '^-A' || ip6tables-save | grep -q -- '^-A'; then
    echo "residue: packet-filter rules:" && iptables-save | grep -- '^-A' && found=1
  fi
  if [[ $(pod_netns_count) != 0 ]]; then echo "residue: a pod network namespace" && found=1; fi
  if ip -br link | grep -q '^tap'; then echo "residue: TAP device" && ip -br link && found=1; fi
  if grep -E ' (/var/lib/kelvo-sandbox|/run/kelvo-sandbox)/' /proc/self/mountinfo; then found=1; fi
  if pgrep -f "^$shim_command " >/dev/null; then echo "residue: a shim process" && found=1; fi
  ((found == 0))
}

# The node's host-image cache outlives pods by design; it goes with the demo's node.
drop_image_cache() {
  local cache=/var/lib/kelvo-sandbox/erofs-cache
  [[ -d $cache ]] || return 0
  echo "== node image cache: $(find "$cache" -name '*.erofs' | wc -l) host image(s), kept across pods, dropped with the demo's node"
  rm -rf "$cache"
}

main() {
  private_host_state /run /var/lib/kelvo-sandbox /var/lib/kubelet /etc/containerd /tmp
  mkdir -p "$work"
  residue_snapshot "$work/residue-before"
  write_runtime_config
  demo_arch_enter
  start_stand_ins
  begin_step "node" "registry and API server" \
    "docker-registry over https (its own CA) with the image and its signature; the API server stand-in behind lighttpd's TLS (the kube CA)"
  start_registry
  start_api_server
  echo "   image: $image"
  echo "   API server: https://localhost:6443"
  end_step
  start_containerd
  begin_step "node" "proxy start" "the CRI proxy starts in front of containerd 1.7.13 on its own socket"
  write_kubeconfig
  start_proxy
  end_step
  run_pod
  show_shim_processes
  pull_image
  restart_proxy
  create_and_start
  container_logs
  restart_containerd
  exec_in_container
  stop_and_remove_container
  stop_and_remove_pod
  unknown_pod
  stop_started
  demo_arch_leave
  drop_image_cache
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
