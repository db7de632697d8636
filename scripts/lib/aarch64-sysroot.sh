# The AArch64 sysroot: Debian 12's arm64 libraries the whole program builds
# and runs against, unpacked (never installed) beside the containerd peer.
# Installing arm64 -dev packages into the host would replace host ones that
# are not co-installable (libyaml-cpp-dev), so apt resolves and downloads them
# with a state of its own, as if arm64 were the only architecture and nothing
# were installed, and dpkg -x unpacks each.
#
#   aarch64_sysroot_dir              the sysroot's directory
#   aarch64_sysroot_make             makes it, unless it is already whole
#   aarch64_sysroot_check DIR        says on stderr what DIR lacks; fails then

aarch64_sysroot_dir() {
  echo "${KELVO_AARCH64_SYSROOT:-${KELVO_PEERS_DIR:-/var/cache/kelvo-peers}/aarch64-sysroot-debian12}"
}

# What the build and the programs need from the target side; apt adds their
# dependencies (libc6-dev, libstdc++ and the shared libraries).
aarch64_sysroot_packages=(
  libboost1.81-dev libboost-url1.81-dev libfmt-dev libprotobuf-dev libgrpc++-dev
  libtomlplusplus-dev libre2-dev libyaml-cpp-dev nlohmann-json3-dev zlib1g-dev libnghttp2-dev
  libgtest-dev libgmock-dev libsodium-dev libbotan-2-dev libgmp-dev
  libsystemd-dev libmnl-dev libbpf-dev libelf-dev linux-libc-dev libc6-dev
)

# One file per need, each named by the package that ships it; a sysroot is
# whole when every one is there. The marker is written last, so an
# interrupted unpack is seen as partial.
aarch64_sysroot_expected=(
  "libc6-dev:arm64 usr/lib/aarch64-linux-gnu/crt1.o"
  "libc6:arm64 lib/ld-linux-aarch64.so.1"
  "linux-libc-dev:arm64 usr/include/aarch64-linux-gnu/asm/types.h"
  "libboost1.81-dev:arm64 usr/include/boost/version.hpp"
  "libboost-url1.81-dev:arm64 usr/lib/aarch64-linux-gnu/cmake/boost_url-1.81.0/boost_url-config.cmake"
  "libfmt-dev:arm64 usr/lib/aarch64-linux-gnu/cmake/fmt/fmt-config.cmake"
  "libprotobuf-dev:arm64 usr/lib/aarch64-linux-gnu/libprotobuf.so"
  "libgrpc++-dev:arm64 usr/lib/aarch64-linux-gnu/cmake/grpc/gRPCConfig.cmake"
  "libtomlplusplus-dev:arm64 usr/lib/aarch64-linux-gnu/pkgconfig/tomlplusplus.pc"
  "libre2-dev:arm64 usr/lib/aarch64-linux-gnu/pkgconfig/re2.pc"
  "libyaml-cpp-dev:arm64 usr/lib/aarch64-linux-gnu/cmake/yaml-cpp/yaml-cpp-config.cmake"
  "nlohmann-json3-dev:arm64 usr/include/nlohmann/json.hpp"
  "zlib1g-dev:arm64 usr/lib/aarch64-linux-gnu/pkgconfig/zlib.pc"
  "libnghttp2-dev:arm64 usr/lib/aarch64-linux-gnu/pkgconfig/libnghttp2.pc"
  "libgtest-dev:arm64 usr/lib/aarch64-linux-gnu/libgtest.a"
  "libgmock-dev:arm64 usr/lib/aarch64-linux-gnu/libgmock.a"
  "libsodium-dev:arm64 usr/lib/aarch64-linux-gnu/pkgconfig/libsodium.pc"
  "libbotan-2-dev:arm64 usr/lib/aarch64-linux-gnu/pkgconfig/botan-2.pc"
  "libgmp-dev:arm64 usr/lib/aarch64-linux-gnu/pkgconfig/gmp.pc"
  "libsystemd-dev:arm64 usr/lib/aarch64-linux-gnu/pkgconfig/libsystemd.pc"
  "libmnl-dev:arm64 usr/lib/aarch64-linux-gnu/pkgconfig/libmnl.pc"
  "libbpf-dev:arm64 usr/lib/aarch64-linux-gnu/pkgconfig/libbpf.pc"
  "libelf-dev:arm64 usr/lib/aarch64-linux-gnu/pkgconfig/libelf.pc"
  "links-to-the-host's-gRPC-plugins usr/bin/grpc_cpp_plugin"
)
aarch64_sysroot_marker=.kelvo-sysroot-complete

aarch64_sysroot_check() {
  local dir=$1 entry package path missing=()
  if [[ ! -d $dir ]]; then
    echo "AArch64 sysroot $dir does not exist; scripts/install-deps makes it" >&2
    return 1
  fi
  for entry in "${aarch64_sysroot_expected[@]}"; do
    package=${entry%% *}
    path=${entry#* }
    [[ -e $dir/$path ]] || missing+=("$package ($path)")
  done
  if ((${#missing[@]} != 0)); then
    echo "AArch64 sysroot $dir lacks: ${missing[*]}; scripts/install-deps makes it" >&2
    return 1
  fi
  if [[ ! -e $dir/$aarch64_sysroot_marker ]]; then
    echo "AArch64 sysroot $dir is partial: its unpacking did not finish; scripts/install-deps makes it" >&2
    return 1
  fi
}

aarch64_sysroot_make() {
  local dir state deb
  dir=$(aarch64_sysroot_dir)
  aarch64_sysroot_check "$dir" 2>/dev/null && return 0
  state=$dir.apt
  rm -rf "$dir" "$state"
  mkdir -p "$state/lists/partial" "$state/archives/partial" "$state/sources.list.d" "$dir"
  touch "$state/status"
  # Debian's own archive only: the host's other sources may carry no arm64.
  cp /etc/apt/sources.list.d/debian.sources "$state/sources.list.d/"
  local apt=(apt-get -q -o APT::Architecture=arm64 -o APT::Architectures=arm64
    -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$state/sources.list.d"
    -o Dir::State::Lists="$state/lists" -o Dir::State::Status="$state/status"
    -o Dir::Cache="$state" -o Dir::Cache::Archives="$state/archives"
    -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  "${apt[@]}" update >&2
  "${apt[@]}" install -y --download-only --no-install-recommends "${aarch64_sysroot_packages[@]}" >&2
  for deb in "$state"/archives/*.deb; do
    dpkg-deb -x "$deb" "$dir"
  done
  # Debian 12 merges /lib into /usr/lib; the packages ship their files under
  # both, and the loader's path and libc.so's script name /lib.
  local sub
  for sub in lib lib64; do
    if [[ -d $dir/$sub && ! -L $dir/$sub ]]; then
      cp -a "$dir/$sub/." "$dir/usr/$sub/"
      rm -rf "${dir:?}/$sub"
    fi
    [[ -e $dir/usr/$sub ]] && ln -sfn "usr/$sub" "$dir/$sub"
  done
  # gRPC's CMake export names its code generators, which run on the build
  # machine: the host's.
  local plugin
  for plugin in $(grep -ho '/bin/grpc_[a-z]*_plugin' "$dir"/usr/lib/aarch64-linux-gnu/cmake/grpc/gRPCTargets-*.cmake | sort -u); do
    mkdir -p "$dir/usr/bin"
    ln -sfn "/usr/bin/${plugin##*/}" "$dir/usr$plugin"
  done
  rm -rf "$state"
  touch "$dir/$aarch64_sysroot_marker"
  aarch64_sysroot_check "$dir" || { rm -f "$dir/$aarch64_sysroot_marker"; return 1; }
}
