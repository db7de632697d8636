# Wall time per stage of a run. `stage NAME command...` runs the command and
# prints how long it took, and the CPU time (user + system) its processes
# used: on a loaded machine the wall time grows, the CPU time hardly does. A
# script that wants the summary calls `stage_record` first and
# `stage_summary` at the end; scripts it starts add their stages to the same
# record, which travels in KELVO_STAGE_LOG.

stage_record() {
  if [[ -z ${KELVO_STAGE_LOG:-} ]]; then
    KELVO_STAGE_LOG=$(mktemp)
    export KELVO_STAGE_LOG
    trap 'rm -f "$KELVO_STAGE_LOG"' EXIT
  fi
}

# CPU clock ticks of the finished children (cutime + cstime) of the shell
# whose pid is $1: callers pass $BASHPID, as a stage may run in a subshell
# and this function runs in a command substitution of its own.
stage_cpu_ticks() {
  local stat
  read -r stat </proc/"$1"/stat
  # Fields after the command name: state is the first, cutime the 14th.
  set -- ${stat##*) }
  echo $((${14} + ${15}))
}

stage() {
  # Dynamic scoping: staged functions see these locals, hence the prefix.
  local stage_name=$1
  shift
  local stage_start=$EPOCHREALTIME stage_pid=$BASHPID stage_ticks
  stage_ticks=$(stage_cpu_ticks "$stage_pid")
  # No `||` here: it would switch off errexit inside staged functions.
  "$@"
  local stage_seconds stage_cpu
  stage_seconds=$(awk -v a="$stage_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  stage_cpu=$(awk -v a="$stage_ticks" -v b="$(stage_cpu_ticks "$stage_pid")" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f", (b - a) / hz }')
  if [[ -n ${KELVO_STAGE_LOG:-} ]]; then
    printf '%s\t%s\t%s\n' "$stage_name" "$stage_seconds" "$stage_cpu" >>"$KELVO_STAGE_LOG"
  fi
  echo "stage $stage_name: ${stage_seconds}s (cpu ${stage_cpu}s)"
}

stage_summary() {
  echo "stage times (seconds):"
  awk -F'\t' 'BEGIN { printf "  %-20s %8s %8s\n", "", "wall", "cpu" }
              { printf "  %-20s %8.1f %8.1f\n", $1, $2, $3; wall += $2; cpu += $3 }
              END { printf "  %-20s %8.1f %8.1f\n", "total", wall, cpu }' "$KELVO_STAGE_LOG"
}
