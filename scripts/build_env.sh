# Sourced by the scripts that build: compiles go through ccache, whose cache
# lives outside the clone (repeat runs on one machine get faster; a fresh
# clone and a cold cache build the same).
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/vbq-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
# Paths below the checkout are hashed relative to it, so clones in other
# folders share the cache; the precompiled headers need the sloppiness.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
vbq_cmake_launcher=()
if command -v ccache >/dev/null; then
  vbq_cmake_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
