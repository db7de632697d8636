# What a test run must leave as it found it: the shim's and containerd's
# state directories, the temporary directory, processes started from this
# tree or from the containerd peer build, and the OOM score of the shell that
# runs the tests. `residue_snapshot FILE` records it; `residue_check FILE`
# prints the difference and fails when there is one. FILE must not be under
# one of the listed directories. The node's shim socket directory,
# /run/containerd/s, is made by the first pod's shim and stays for the next
# on a node: only what is inside it counts.

residue_listing() {
  local dir depth
  for dir in /run/kelvo-sandbox /var/lib/kelvo-sandbox /run/containerd /tmp; do
    depth=2
    [[ $dir == /tmp ]] && depth=1
    [[ -d $dir ]] && find "$dir" -mindepth 1 -maxdepth "$depth" ! -path /run/containerd/s -printf "path $dir/%P\n" 2>/dev/null
  done
  local proc exe
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case $exe in
      "$root"/* | /var/cache/kelvo-peers/*) echo "process ${proc#/proc/} $exe" ;;
    esac
  done
  echo "oom_score_adj $(cat /proc/$$/oom_score_adj)"
}

residue_snapshot() {
  residue_listing | sort >"$1"
}

residue_check() {
  local now=$1.now
  residue_listing | sort >"$now"
  # A process ended by its test may take a moment to be reaped.
  if ! cmp -s "$1" "$now"; then
    sleep 2
    residue_listing | sort >"$now"
  fi
  if ! cmp -s "$1" "$now"; then
    echo "residue: the tests left this behind (+) or removed it (-):"
    diff "$1" "$now" | grep '^[<>]' | sed -e 's/^</-/' -e 's/^>/+/'
    rm -f "$now"
    return 1
  fi
  rm -f "$now"
  echo "residue: none"
}
