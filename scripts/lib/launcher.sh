# The configure argument that puts ccache in front of the compiler, when it is
# installed: `cmake ... "${launcher[@]}"`.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
