#!/bin/bash
# Installs kzhttp into temporary prefixes and builds outside consumers
# against it: one through find_package(kzhttp), one through pkg-config.
# Done for a shared and for a static build.
#
#   tests/install/run.sh [BUILD_DIR]
#
# With BUILD_DIR, that (already built) tree is installed and checked first.
# Either way fresh shared and static release builds are made in a temporary
# directory (KZHTTP_INSTALL_KINDS="shared static" selects them, "" none; -j from
# KZHTTP_INSTALL_JOBS, default 6). Exits non-zero on the first failure.
# KZHTTP_WERROR=ON in the environment makes every warning an error (CI sets it).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
JOBS=${KZHTTP_INSTALL_JOBS:-6}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kzhttp-install.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

step() { echo "== $*"; }
fail() { echo "run.sh: FAILED: $*" >&2; exit 1; }

# The version the package must carry: project()'s, whose major is the SOVERSION.
VERSION=$(sed -n 's/^project(kzhttp VERSION \([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' "$SRC/CMakeLists.txt")
[ -n "$VERSION" ] || fail "no project(kzhttp VERSION X.Y.Z) in $SRC/CMakeLists.txt"
MAJOR=${VERSION%%.*}

# check_prefix NAME PREFIX KIND(shared|static)
check_prefix() {
    local name=$1 prefix=$2 kind=$3
    local libdir
    libdir=$(dirname "$(find "$prefix" -name 'libkzhttp.*' -print -quit)")
    [ -d "$libdir" ] || fail "$name: no libkzhttp installed under $prefix"
    for h in kzhttp.h export.h iobuffer.h log.h thread.h; do
        [ -f "$prefix/include/kzhttp/$h" ] || fail "$name: include/kzhttp/$h not installed"
    done
    [ -f "$libdir/cmake/kzhttp/kzhttpConfig.cmake" ] || fail "$name: kzhttpConfig.cmake not installed"
    [ -f "$libdir/cmake/kzhttp/kzhttpConfigVersion.cmake" ] || fail "$name: version file not installed"
    [ -f "$libdir/pkgconfig/kzhttp.pc" ] || fail "$name: kzhttp.pc not installed"
    if [ "$kind" = shared ]; then
        local real
        real=$(readlink -f "$libdir/libkzhttp.so")
        # (Outputs are captured first: grep -q would cut a pipe short under pipefail.)
        local dynamic symbols
        dynamic=$(readelf -d "$real")
        grep -q "SONAME.*libkzhttp\\.so\\.$MAJOR\\]" <<<"$dynamic" || fail "$name: SONAME is not libkzhttp.so.$MAJOR"
        [ -e "$libdir/libkzhttp.so.$MAJOR" ] || fail "$name: libkzhttp.so.$MAJOR link missing"
        [ "$(basename "$real")" = "libkzhttp.so.$VERSION" ] || fail "$name: the library is $(basename "$real"), not libkzhttp.so.$VERSION"
        # Only the exported interface leaves the shared object.
        symbols=$(nm -D --defined-only "$real")
        grep -qw CreateIOBuffer <<<"$symbols" || fail "$name: CreateIOBuffer not exported"
        if grep -q 'curl_\|inflate' <<<"$symbols"; then
            fail "$name: dependencies' symbols leak from the shared object"
        fi
    else
        [ -f "$libdir/libkzhttp.a" ] || fail "$name: libkzhttp.a not installed"
    fi

    step "$name: CMake consumer"
    cmake -S "$HERE/cmake_consumer" -B "$WORK/$name/cmake_consumer" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DKZHTTP_WANT_VERSION="$MAJOR.0" >"$WORK/$name/cmake_consumer.log" 2>&1 ||
        { cat "$WORK/$name/cmake_consumer.log"; fail "$name: CMake consumer does not configure"; }
    cmake --build "$WORK/$name/cmake_consumer" >>"$WORK/$name/cmake_consumer.log" 2>&1 ||
        { cat "$WORK/$name/cmake_consumer.log"; fail "$name: CMake consumer does not build"; }
    run_consumer "$name (cmake)" "$WORK/$name/cmake_consumer/consumer" ""
    # Another major version is another ABI: refused either way.
    local other
    for other in $((MAJOR - 1)).0 $((MAJOR + 1)).0; do
        if cmake -S "$HERE/cmake_consumer" -B "$WORK/$name/cmake_consumer_$other" -DCMAKE_PREFIX_PATH="$prefix" \
            -DKZHTTP_WANT_VERSION="$other" >/dev/null 2>&1; then
            fail "$name: find_package(kzhttp $other) accepted version $VERSION"
        fi
    done

    step "$name: pkg-config consumer"
    export PKG_CONFIG_PATH="$libdir/pkgconfig"
    local cflags libs
    cflags=$(pkg-config --cflags kzhttp) || fail "$name: pkg-config --cflags"
    libs=$(pkg-config --libs kzhttp) || fail "$name: pkg-config --libs"
    [ "$(pkg-config --modversion kzhttp)" = "$VERSION" ] || fail "$name: kzhttp.pc's version is not $VERSION"
    unset PKG_CONFIG_PATH
    # shellcheck disable=SC2086
    c++ -std=c++17 $cflags "$HERE/consumer.cpp" -o "$WORK/$name/pc_consumer" $libs ||
        fail "$name: pkg-config consumer does not build (cflags: $cflags; libs: $libs)"
    run_consumer "$name (pkg-config)" "$WORK/$name/pc_consumer" "$libdir"
    if [ "$kind" = static ] && grep -q libkzhttp <<<"$(ldd "$WORK/$name/pc_consumer")"; then
        fail "$name: static consumer depends on a shared libkzhttp"
    fi
}

# run_consumer NAME BINARY LD_LIBRARY_PATH
run_consumer() {
    local name=$1 bin=$2 ldpath=$3 out
    out=$(cd "$WORK" && LD_LIBRARY_PATH="$ldpath" timeout 60 "$bin") || fail "$name: consumer exited with $?"
    grep -q 'installed consumer 1' <<<"$out" || fail "$name: consumer did not log (output: $out)"
    grep -q 'consumer ok' <<<"$out" || fail "$name: consumer did not finish (output: $out)"
    echo "$name: ok"
}

# build_and_check NAME SHARED(ON|OFF)
build_and_check() {
    local name=$1 shared=$2 kind
    [ "$shared" = ON ] && kind=shared || kind=static
    mkdir -p "$WORK/$name"
    step "$name: configure and build"
    cmake -S "$SRC" -B "$WORK/$name/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS="$shared" \
        -DKZHTTP_BUILD_TESTS=OFF -DKZHTTP_BUILD_TOOLS=OFF -DKZHTTP_BUILD_EXAMPLES=OFF \
        -DKZHTTP_BUILD_BENCHMARKS=OFF -DKZHTTP_INSTALL=ON -DKZHTTP_WERROR="${KZHTTP_WERROR:-OFF}" \
        >"$WORK/$name/build.log" 2>&1 ||
        { tail -40 "$WORK/$name/build.log"; fail "$name: configure"; }
    cmake --build "$WORK/$name/build" -j"$JOBS" --target kzhttp >>"$WORK/$name/build.log" 2>&1 ||
        { grep -E 'error' -A3 "$WORK/$name/build.log" | head -60; fail "$name: build"; }
    install_and_check "$name" "$WORK/$name/build" "$kind"
}

# install_and_check NAME BUILD_DIR KIND
install_and_check() {
    local name=$1 build=$2 kind=$3
    mkdir -p "$WORK/$name"
    step "$name: install"
    cmake --install "$build" --prefix "$WORK/$name/prefix" >"$WORK/$name/install.log" 2>&1 ||
        { cat "$WORK/$name/install.log"; fail "$name: install"; }
    check_prefix "$name" "$WORK/$name/prefix" "$kind"
}

if [ $# -ge 1 ]; then
    BUILD=$(cd "$1" && pwd)
    if grep -q '^KZHTTP_BUILD_SHARED:BOOL=OFF' "$BUILD/CMakeCache.txt" 2>/dev/null; then
        install_and_check given "$BUILD" static
    else
        install_and_check given "$BUILD" shared
    fi
fi
for kind in ${KZHTTP_INSTALL_KINDS-shared static}; do
    case "$kind" in
    shared) build_and_check shared ON ;;
    static) build_and_check static OFF ;;
    *) fail "unknown kind $kind in KZHTTP_INSTALL_KINDS" ;;
    esac
done
if [ -z "${KZHTTP_SKIP_SUBDIR:-}" ]; then
    step "add_subdirectory consumer"
    mkdir -p "$WORK/subdir"
    cmake -S "$HERE/subdir_consumer" -B "$WORK/subdir/build" -DKZHTTP_SOURCE_DIR="$SRC" \
        -DCMAKE_BUILD_TYPE=Release -DKZHTTP_WERROR="${KZHTTP_WERROR:-OFF}" >"$WORK/subdir/build.log" 2>&1 ||
        { tail -40 "$WORK/subdir/build.log"; fail "add_subdirectory consumer: configure"; }
    cmake --build "$WORK/subdir/build" -j"$JOBS" >>"$WORK/subdir/build.log" 2>&1 ||
        { grep -E 'error' -A3 "$WORK/subdir/build.log" | head -60; fail "add_subdirectory consumer: build"; }
    run_consumer "add_subdirectory" "$WORK/subdir/build/consumer" "$WORK/subdir/build/kzhttp"
fi
echo "run.sh: all install checks passed"
