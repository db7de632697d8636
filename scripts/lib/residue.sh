# What a test run must leave as it found it: the shim's and containerd's
# state directories, the temporary directory, processes started from this
# tree or from the containerd peer build, mounts, loop devices, network
# namespaces, links, packet-filter rules, cgroups, and the OOM score of the
# shell that runs the tests. `residue_snapshot FILE` records it;
# `residue_check FILE` prints the difference and fails when there is one.
# FILE must not be under one of the listed directories. The listing holds only
# what does not change by itself on an idle machine: names, mount points and
# rules, never counters or states.

residue_paths() {
  local dir depth
  for dir in /run/kelvo-sandbox /var/lib/kelvo-sandbox /run/containerd /tmp; do
    depth=2
    [[ $dir == /tmp ]] && depth=1
    [[ -d $dir ]] && find "$dir" -mindepth 1 -maxdepth "$depth" -printf "path $dir/%P\n" 2>/dev/null
  done
}

residue_processes() {
  find /proc/[0-9]*/exe -maxdepth 0 -printf "%h %l\n" 2>/dev/null |
    awk -v tree="$root/" '{
      exe = substr($0, length($1) + 2)
      if (index(exe, tree) == 1 || index(exe, "/var/cache/kelvo-peers/") == 1) print "process", substr($1, 7), exe
    }'
}

# Mount points with their file system type, as this shell's mount namespace sees them.
residue_mounts() {
  awk '{ for (i = 7; $i != "-"; i++); print "mount " $5 " " $(i + 1) }' /proc/self/mountinfo
}

residue_loop_devices() {
  command -v losetup >/dev/null || return 0
  losetup --list --noheadings --raw --output NAME,BACK-FILE 2>/dev/null | sed 's/^/loop /'
}

# Names only: a namespace's id and a link's state and peer index change by themselves.
residue_network() {
  if command -v ip >/dev/null; then
    ip netns list 2>/dev/null | awk '{ print "netns " $1 }'
    ip -o link show 2>/dev/null | awk -F': ' '{ sub(/@.*/, "", $2); print "link " $2 }'
  fi
  local save
  for save in iptables-save ip6tables-save; do
    command -v "$save" >/dev/null || continue
    # Rules and user-defined chains; built-in chains carry counters and come with their table.
    "$save" 2>/dev/null | awk -v family="${save%-save}" '
      /^\*/ { table = substr($0, 2) }
      /^:/ && $2 == "-" { print family, table, $1 }
      /^-/ { print family, table, $0 }'
  done
}

# Each mounted cgroup hierarchy and the directory of this shell's own cgroup
# in it, "<mount point> <own directory>" a line; a hierarchy whose mount does
# not reach its own cgroup is left out.
residue_own_cgroups() {
  local mounts controllers path point mount_root type options wanted mine
  mounts=$(awk '{ for (i = 7; $i != "-"; i++); if ($(i + 1) ~ /^cgroup2?$/) print $5, $4, $(i + 1), $(i + 3) }' \
    /proc/self/mountinfo)
  while IFS=: read -r _ controllers path; do
    while read -r point mount_root type options; do
      if [[ -z $controllers ]]; then
        [[ $type == cgroup2 ]] || continue
      else
        [[ $type == cgroup ]] || continue
        mine=1
        for wanted in ${controllers//,/ }; do
          [[ ,$options, == *,$wanted,* ]] || mine=0
        done
        ((mine)) || continue
      fi
      [[ $mount_root == / ]] && mount_root=
      [[ $path == "$mount_root" || $path == "$mount_root"/* ]] || continue
      path=${path#"$mount_root"}
      echo "$point $point${path%/}"
      break
    done <<<"$mounts"
  done </proc/self/cgroup
}

# The cgroups at the top of each hierarchy, and every cgroup below this
# shell's own, which its tests inherit; the siblings of its own are other
# sessions' and come and go by themselves.
residue_cgroups() {
  local point own tops=() owns=()
  while read -r point own; do
    [[ $own == "$point" ]] || tops+=("$point")
    owns+=("$own")
  done < <(residue_own_cgroups)
  ((${#tops[@]} == 0)) || find "${tops[@]}" -mindepth 1 -maxdepth 1 -type d -printf "cgroup %p\n" 2>/dev/null
  ((${#owns[@]} == 0)) || find "${owns[@]}" -mindepth 1 -type d -printf "cgroup %p\n" 2>/dev/null
}

residue_listing() {
  # Under `set -e` a tool that fails (a kernel without loop devices or
  # packet filters) must not end the listing: each part lists what it can.
  residue_paths || true
  residue_processes || true
  residue_mounts || true
  residue_loop_devices || true
  residue_network || true
  residue_cgroups || true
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
