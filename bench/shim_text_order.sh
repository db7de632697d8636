#!/usr/bin/env bash
# Writes shim/served_text_order.ld: the code a served shim runs from its start
# to idle, gathered at the front of the Release shim's text, so that an idle
# shim maps the few hundred kilobytes it runs instead of every 64 KiB window
# around them (the kernel maps the page-cache pages around each touched page)
# spread over its whole text.
#
#   bench/shim_text_order.sh [OUR_SHIM] [--settle SECONDS] [--check]
#
# OUR_SHIM: a Release shim built with function sections (the Release default),
# build/release-bench/shim/containerd-shim-kelvo-sandbox-v2 (scripts/build
# -DKELVO_BENCH=ON) unless given; its fake-containerd-events is found beside
# its build directory, as the start bench finds it, and its link map beside
# it (OUR_SHIM.map, which every Release link of the shim writes). Run it again
# after large changes to what a served shim runs: functions the list misses
# stay where they are, and names that are gone match nothing, so a stale list
# costs memory, never correctness; scripts/check-text-order (in CI) fails on
# entries that match nothing. Each run prints how many of the sections the
# served shim ran the current list misses; --check prints only that and
# leaves the list as it is.
#
# The served shim runs under callgrind as `start` would spawn it, in a private
# mount namespace with a fresh tmpfs on /run; once it logs that it has started
# it is connected to once, as `start` does, left idle SECONDS (default 3), and
# the functions of this executable that it ran by then are listed by the input
# sections the link map shows them in: a function's section is not always
# .text.<its symbol> (static constructors, main, cold parts, aliases), and code
# of archives built without function sections has no section of its own to
# name. Needs root and valgrind.
set -euo pipefail

args=("$@")
root=$(cd "$(dirname "$0")/.." && pwd)
ours=$root/build/release-bench/shim/containerd-shim-kelvo-sandbox-v2
settle=3
check=0
while (($#)); do
  case $1 in
    --settle) settle=$2; shift 2 ;;
    --check) check=1; shift ;;
    -h|--help) sed -n '2,29p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) ours=$1; shift ;;
  esac
done
ours=$(realpath "$ours")
[[ -x $ours ]] || { echo "not executable: $ours" >&2; exit 1; }
link_map=$ours.map
[[ -f $link_map ]] || { echo "no link map beside $ours (its Release link writes $link_map)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "needs valgrind" >&2; exit 1; }
if (( EUID != 0 )); then echo "needs root" >&2; exit 1; fi
if [[ -z "${KELVO_BENCH_PRIVATE_RUN:-}" ]]; then
  export KELVO_BENCH_PRIVATE_RUN=1
  exec unshare --mount --propagation private -- bash "$0" "${args[@]}"
fi
mount -t tmpfs -o mode=0755 kelvo-text-order-run /run
events_bin=$(realpath "$(dirname "$ours")/../fakes/events_server/fake-containerd-events")
out=$root/shim/served_text_order.ld

tmp=$(mktemp -d /tmp/kto-XXXXXX)
events_pid= served_pid= reader_pid=
cleanup() {
  local pid
  for pid in $served_pid $reader_pid $events_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $served_pid $reader_pid $events_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

coproc EVENTS { exec "$events_bin" --socket "$tmp/events.sock" --record "$tmp/events.jsonl" 2>"$tmp/events.err"; }
events_pid=$EVENTS_PID
read -r -t 20 line <&"${EVENTS[0]}" || true
[[ ${line:-} == ready ]] || { echo "events server did not start:" >&2; cat "$tmp/events.err" >&2; exit 1; }

id=$(sha256sum <<<"$tmp" | cut -c1-64)
bundle=$tmp/bundle
mkdir -p "$bundle" /run/containerd/s
printf '{"annotations":{"io.kubernetes.cri.sandbox-id":"%s"}}\n' "$id" >"$bundle/config.json"
mkfifo "$bundle/log"
cat 0<>"$bundle/log" >"$bundle/log.txt" &
reader_pid=$!
socket=/run/containerd/s/$id
(cd "$bundle" && TTRPC_ADDRESS=$tmp/events.sock exec valgrind --tool=callgrind --demangle=no \
  --callgrind-out-file="$tmp/callgrind.out" --log-file="$tmp/valgrind.log" \
  "$ours" -namespace kelvo-text-order -id "$id" -address "$tmp/containerd.sock" -socket "unix://$socket" \
  </dev/null >/dev/null 2>"$tmp/stderr") &
served_pid=$!
for ((i = 0; i < 600; i++)); do
  ss -xl | grep -qF " $socket " && break
  [[ -e /proc/$served_pid ]] || { echo "served shim ended:" >&2; cat "$tmp/stderr" "$bundle/log.txt" >&2; exit 1; }
  sleep 0.1
done
# Under callgrind the server listens well before it has finished starting.
for ((i = 0; ; i++)); do
  grep -q "successfully started" "$bundle/log.txt" && break
  ((i < 600)) || { echo "served shim did not log its start within 60 s:" >&2; cat "$bundle/log.txt" >&2; exit 1; }
  sleep 0.1
done
# What `start` does once its server is ready: one connection, closed at once.
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$socket"
sleep "$settle"
callgrind_control --dump "$served_pid" >/dev/null 2>&1
dump=$(ls "$tmp"/callgrind.out.* 2>/dev/null | head -1)
[[ -n $dump ]] || { echo "callgrind wrote no dump:" >&2; cat "$tmp/valgrind.log" >&2; exit 1; }

nm --defined-only "$ours" >"$tmp/symbols"
python3 - "$dump" "$ours" "$tmp/symbols" "$link_map" "$out" "$check" <<'EOF'
import bisect, re, sys
dump, binary, symbols, link_map, out, check = sys.argv[1:]
# Functions callgrind saw run in this executable, in the order it first lists them. Valgrind
# places only .text in the executable: what an earlier list put in .text.served shows under "???".
objects, functions, current, ran = {}, {}, None, {}
for line in open(dump, errors='replace'):
    m = re.match(r'^(ob|fn|cob|cfn)=\((\d+)\)(?: (.*))?$', line.rstrip('\n'))
    if not m:
        continue
    kind, index, name = m.groups()
    table = objects if kind in ('ob', 'cob') else functions
    if name is not None:
        table[index] = name
    if kind == 'ob':
        current = objects[index]
    elif kind == 'fn' and current in (binary, '???'):
        ran.setdefault(functions[index].split("'")[0], None)
# Where each function of ours lies (a local name may be in several objects).
addresses = {}
for line in open(symbols):
    parts = line.split()
    if len(parts) == 3 and parts[1] in 'tTwW':
        addresses.setdefault(parts[2], []).append(int(parts[0], 16))
# The input sections of the link, from its map. An entry names the section a function lies in,
# which is not always .text.<its name>: g++ puts a static constructor in .text.startup.<name>,
# main in .text.startup.main, a cold part X.cold in .text.unlikely.X, and an alias (a C1
# constructor) in the section of the name it aliases. Code of archives built without function
# sections (Debian's gRPC, protobuf, abseil) lies in their plain .text, .text.startup or
# .text.unlikely, which an entry must not name: it would take every such object's.
shared = {'.text', '.text.unlikely', '.text.startup', '.text.hot', '.text.exit'}
spans, pending, memory_map = [], None, False
for line in open(link_map, errors='replace'):
    if not memory_map:
        memory_map = line.startswith('Linker script and memory map')
        continue
    m = re.match(r'^ (\.text\S*)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s)?', line)
    if m:
        pending, address, size = m.groups()
        if address is None:
            continue  # a long name: address, size and object on the next line
    else:
        m = re.match(r'^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+\S', line) if pending else None
        if not m:
            pending = None
            continue
        address, size = m.groups()
    if int(size, 16):
        spans.append((int(address, 16), int(address, 16) + int(size, 16), pending))
    pending = None
spans.sort()
starts = [start for start, _, _ in spans]
sections, unsectioned = {}, set()
for name in ran:
    for address in addresses.get(name, ()):  # none: "(below main)", other code not of ours
        i = bisect.bisect_right(starts, address) - 1
        if i < 0 or address >= spans[i][1]:
            continue
        if spans[i][2] in shared:
            unsectioned.add(name)
        else:
            sections.setdefault(spans[i][2], None)
listed = set(re.findall(r'\*\((\.text\.[^)]*)\)', open(out).read()))
missing = sum(1 for section in sections if section not in listed)
print(f'{missing} of the {len(sections)} sections the served shim ran are not in {out}')
if check == '1':
    sys.exit(0)
with open(out, 'w') as f:
    f.write('/* Written by bench/shim_text_order.sh: the functions a served shim runs from\n'
             '   its start to idle, first in the text. */\nSECTIONS\n{\n  .text.served :\n  {\n')
    for section in sections:
        f.write(f'    *({section})\n')
    f.write('  }\n}\nINSERT BEFORE .text;\n')
print(f'{len(ran)} functions ran, {len(sections)} sections listed in {out} '
      f'({len(unsectioned)} ran in code without sections of their own)')
EOF
