# Wall time per stage of a run. `stage NAME command...` runs the command and
# prints how long it took. A script that wants the summary calls
# `stage_record` first and `stage_summary` at the end; scripts it starts add
# their stages to the same record, which travels in KELVO_STAGE_LOG.

stage_record() {
  if [[ -z ${KELVO_STAGE_LOG:-} ]]; then
    KELVO_STAGE_LOG=$(mktemp)
    export KELVO_STAGE_LOG
    trap 'rm -f "$KELVO_STAGE_LOG"' EXIT
  fi
}

stage() {
  # Dynamic scoping: staged functions see these locals, hence the prefix.
  local stage_name=$1
  shift
  local stage_start=$EPOCHREALTIME
  # No `||` here: it would switch off errexit inside staged functions.
  "$@"
  local stage_seconds
  stage_seconds=$(awk -v a="$stage_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  if [[ -n ${KELVO_STAGE_LOG:-} ]]; then
    printf '%s\t%s\n' "$stage_name" "$stage_seconds" >>"$KELVO_STAGE_LOG"
  fi
  echo "stage $stage_name: ${stage_seconds}s"
}

stage_summary() {
  echo "stage times (wall, seconds):"
  awk -F'\t' '{ printf "  %-20s %8.1f\n", $1, $2; total += $2 }
              END { printf "  %-20s %8.1f\n", "total", total }' "$KELVO_STAGE_LOG"
}
