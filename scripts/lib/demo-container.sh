# The container step of scripts/demo: ctr runs one container in the networked
# pod through containerd 1.7.13, which sends the container's tasks to the
# pod's shim. The guest-agent stand-in plays the container: its script (below)
# answers Create, Start, exec and Wait, and the demo feeds the container's
# output and its exit through the stand-in's control socket.

container_id=demo-c1
exec_id=demo-exec-1
image=kelvo.demo/hello:1
agent_control=$work/agent-control.sock

write_agent_script() {
  local exec_output
  exec_output=$(printf 'hello from exec\n' | base64)
  cat >"$work/agent-script.json" <<EOF
{"Create": {"match": {"id": "$container_id"}, "reply": {"pid": 4201}},
 "Start": [{"match": {"id": "$container_id", "exec_id": ""}, "reply": {"pid": 4201}},
           {"match": {"id": "$container_id", "exec_id": "$exec_id"}, "reply": {"pid": 4202}}],
 "ReadExecOutput": [{"match": {"exec_id": "$exec_id", "stream": "1"}, "reply": []},
                    {"match": {"exec_id": "$exec_id"}, "reply": [{"data": "$exec_output"}]}],
 "Wait": [{"match": {"id": "$container_id", "exec_id": "$exec_id"}, "delay_ms": 300, "reply": {"exit_status": 0}},
          {"match": {"id": "$container_id", "exec_id": ""}, "do": "hold"}]}
EOF
}

ctr() {
  "$containerd_bin/ctr" --address "$address" --namespace "$namespace" "$@"
}

# An image for linux/arm64, the guest's platform, whose one layer holds a file.
import_image() {
  local dir=$work/image archive
  mkdir -p "$dir/layer/etc"
  echo "kelvo demo image" >"$dir/layer/etc/demo-release"
  archive=$("$oci_archive_bin" --work "$dir" --name "$image" --tag "${image##*:}" --layer "$dir/layer" --arch arm64)
  begin_step "$pod_id" "ctr images import" "an image for the guest's platform, linux/arm64, into containerd"
  ctr images import --platform linux/arm64 "$archive" 2>&1 | sed "s/^/   /" || fail "ctr images import failed"
  ctr images ls -q | sed 's/^/   image: /'
  end_step
}

# Feeds one line of the container's output through the stand-in.
container_says() {
  agent_command "{\"feed\": \"ReadLogs\", \"request\": {\"id\": \"$container_id\"}, \"reply\": {\"data\": \"$(printf '%s\n' "$1" | base64)\"}}"
  await_text "$work/$container_id.out" "$1" "$container_id output"
}

# The container's line of `ctr task ls`, or that it has none: containerd asks
# the shim for the task's State, which the guest answers with its pid and status.
task_list() {
  local listed
  listed=$(ctr task ls | awk -v id="$container_id" 'NR == 1 || $1 == id')
  if (($(wc -l <<<"$listed") > 1)); then
    sed 's/^/   ctr task ls: /' <<<"$listed"
  else
    echo "   ctr task ls: no task $container_id"
  fi
}

run_container() {
  begin_step "$pod_id" "containerd restart" "containerd finds the pod's shim in its state directory and connects to it"
  # Which shim the bundle belongs to, as containerd notes it for a shim it starts by path.
  printf '%s' "$shim_bin" >"$pod_bundle/shim-binary-path"
  restart_containerd
  grep -F 'shim bootstrap parameters' "$work/containerd/containerd.log" |
    sed -E 's/.*address="([^"]*)".*/   containerd: loaded the shim at \1/' ||
    fail "containerd did not load the shim of $pod_id"
  end_step
  import_image
  begin_step "$pod_id" "ctr run $container_id" \
    "Create and Start through the shim to the guest; the container's output reaches ctr as it arrives"
  # The pod identity CRI would annotate; the shim refuses a container without it.
  ctr run --sandbox "$pod_id" --runtime io.containerd.kelvo-sandbox.v2 --platform linux/arm64 \
    --annotation "io.kubernetes.cri.sandbox-id=$pod_id" --annotation "io.kubernetes.cri.sandbox-uid=uid-$pod_id" \
    "$image" "$container_id" /bin/sh -c 'echo started; sleep infinity' >"$work/$container_id.out" 2>&1 &
  local run_pid=$! status=0
  container_says "started"
  container_says "still running"
  task_list
  ctr task ls | awk -v id="$container_id" '$1 == id && $2 > 0 && $3 == "RUNNING" { found = 1 } END { exit !found }' ||
    fail "$container_id: ctr task ls does not show it running with its pid"
  new_records
  end_step

  begin_step "$pod_id" "ctr task exec" "a second process in the running container, its output and exit status"
  local exec_out
  exec_out=$(ctr task exec --exec-id "$exec_id" "$container_id" /bin/echo "hello from exec" 2>&1) || status=$?
  echo "$exec_out" | sed 's/^/   exec output: /'
  echo "   exec exit status: $status"
  ((status == 0)) || fail "$container_id: exec failed"
  new_records
  end_step

  begin_step "$pod_id" "ctr task kill SIGKILL" "the signal goes to the guest, whose container dies of it"
  ctr task kill --signal SIGKILL "$container_id"
  # The stand-in's container dies of the signal: its output ends, its Wait answers.
  agent_command "{\"feed\": \"ReadLogs\", \"request\": {\"id\": \"$container_id\"}, \"end\": true}"
  agent_command "{\"method\": \"Wait\", \"match\": {\"id\": \"$container_id\", \"exec_id\": \"\"}, \"reply\": {\"exit_status\": 137}}"
  end_step

  begin_step "$pod_id" "ctr run ends" "ctr run sees the exit (137) and deletes the task"
  status=0
  wait "$run_pid" || status=$?
  echo "   ctr run exit status: $status"
  ((status == 137)) || fail "$container_id: ctr run ended with $status, not 137"
  task_list
  new_records
  end_step

  begin_step "$pod_id" "ctr containers delete" "the container record goes; the pod stays"
  ctr containers delete "$container_id"
  if ctr containers ls -q | grep -qx -- "$container_id"; then fail "$container_id is still listed"; fi
  echo "   ctr containers ls: no container $container_id"
  end_step
}
