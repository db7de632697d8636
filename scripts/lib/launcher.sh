# The configure argument that puts ccache in front of the compiler, when it is
# installed: `cmake ... "${launcher[@]}"`. Expects $root.
#
# CI builds a fresh clone in another directory right after the work tree was
# built on the same machine. Paths under the tree's root are hashed relative
# to it and the working directory is not hashed, so the clone hits the
# objects the work tree left. The settings go into the launcher itself, so a
# rebuild started by hand in the build tree keeps them. Debug info names the
# directory of the tree that compiled an object first; that tree's paths keep
# working.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=("-DCMAKE_CXX_COMPILER_LAUNCHER=env;CCACHE_BASEDIR=$root;CCACHE_NOHASHDIR=true;ccache")
  # The Debug, fuzz, AArch64 and Release benchmark trees together.
  ccache --max-size=10G >/dev/null
fi

# One line of compile-cache figures for the compilations between
# `compile_cache_zero` and `compile_cache_report`, this shell's and its
# children's only: a log of their own, as others may share the cache.
compile_cache_zero() {
  command -v ccache >/dev/null 2>&1 || return 0
  CCACHE_STATSLOG=$(mktemp)
  export CCACHE_STATSLOG
}
compile_cache_report() {
  [[ -n ${CCACHE_STATSLOG:-} ]] || return 0
  awk '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits++ }
       $1 == "cache_miss" { misses++ }
       END { printf "compile cache: %d hits, %d misses\n", hits, misses }' "$CCACHE_STATSLOG"
  rm -f "$CCACHE_STATSLOG"
  unset CCACHE_STATSLOG
}
