# Which build of the executable the demos run. KELVO_SHIM_ARCH=aarch64: the
# AArch64 one (scripts/build-aarch64), emulated by qemu-aarch64 with the
# sysroot's loader and libraries; containerd and the stand-ins stay the
# host's. The shim starts its own server by executing itself, and containerd
# and sandbox-ctl start it by path, so the kernel hands every AArch64 program
# to qemu-aarch64 (binfmt_misc) for as long as the demo runs. Expects $root
# and $build; sets shim_build and shim_bin; fail comes from demo-common.sh.

. "$root/scripts/lib/aarch64-sysroot.sh"
shim_arch=${KELVO_SHIM_ARCH:-host}
case $shim_arch in
  host) shim_build=$build ;;
  aarch64) shim_build=${KELVO_AARCH64_FULL_BUILD_DIR:-$root/build-aarch64-full} ;;
  *) echo "KELVO_SHIM_ARCH: host or aarch64, not $shim_arch" >&2 && exit 2 ;;
esac
shim_bin=$shim_build/shim/containerd-shim-kelvo-sandbox-v2
qemu_aarch64=/usr/bin/qemu-aarch64
binfmt_dir=/proc/sys/fs/binfmt_misc
binfmt_entry=kelvo-demo-aarch64
# The command line of a shim process starts so.
shim_command=$shim_bin
[[ $shim_arch == host ]] || shim_command="$qemu_aarch64 $shim_bin"

demo_arch_preflight() {
  [[ $shim_arch == aarch64 ]] || return 0
  [[ -x $qemu_aarch64 ]] || fail "$qemu_aarch64 is missing: run scripts/install-deps first"
  aarch64_sysroot_check "$(aarch64_sysroot_dir)" || fail "the AArch64 sysroot is not whole"
  [[ -x $shim_bin ]] || fail "$shim_bin is missing: run scripts/build-aarch64 first"
}

# Inside the demo's namespaces, before anything starts the shim. The entry is
# the kernel's, not the namespace's: demo_arch_leave removes it.
demo_arch_enter() {
  [[ $shim_arch == aarch64 ]] || return 0
  export QEMU_LD_PREFIX
  QEMU_LD_PREFIX=$(aarch64_sysroot_dir)
  binfmt_mounted=0
  if [[ ! -e $binfmt_dir/register ]]; then
    mount -t binfmt_misc binfmt_misc "$binfmt_dir"
    binfmt_mounted=1
  fi
  if [[ -e $binfmt_dir/$binfmt_entry ]]; then
    fail "$binfmt_dir/$binfmt_entry is registered already: is another AArch64 demo running?"
  fi
  trap demo_arch_leave EXIT
  # An AArch64 ELF executable (e_ident, e_type 2 or 3, e_machine 183).
  printf '%s' ":$binfmt_entry:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:$qemu_aarch64:" \
    >"$binfmt_dir/register"
  echo "== the shim is $shim_bin, run by $(basename "$qemu_aarch64") with $QEMU_LD_PREFIX"
}

demo_arch_leave() {
  [[ $shim_arch == aarch64 ]] || return 0
  [[ ! -e $binfmt_dir/$binfmt_entry ]] || echo -1 >"$binfmt_dir/$binfmt_entry"
  if ((binfmt_mounted)); then
    umount "$binfmt_dir"
    binfmt_mounted=0
  fi
}

# qemu-aarch64 7.2 translates only rtnetlink's link, address and route
# messages (the rest fail with EOPNOTSUPP) and has no bpf(2): the pod's
# network set-up in StartSandbox stops at its first neighbour, qdisc or
# filter message. Nothing else is taken for it.
emulator_limit_error="network setup failed: rtnetlink send: Operation not supported (os error 95)"
emulator_limit_note="not emulated: rtnetlink neighbour, qdisc and filter messages (qemu-aarch64)"
emulator_limit() { [[ $shim_arch == aarch64 && $1 == *"$emulator_limit_error"* ]]; }
# The CRI demo's pod is network-isolated there, so that the shim sets up no
# network and the pod lives its whole life.
emulated_pod_annotations=
[[ $shim_arch == host ]] || emulated_pod_annotations=', "kelvo-sandbox.io/network-isolated": "true"'

# The emulated shim processes as the kernel runs them, one line each.
show_shim_processes() {
  [[ $shim_arch == aarch64 ]] || return 0
  local pid
  for pid in $(pgrep -f "^$shim_command "); do
    echo "   shim process $pid: $(tr '\0' ' ' </proc/"$pid"/cmdline | cut -c1-140)"
  done
}
