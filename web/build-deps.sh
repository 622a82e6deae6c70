#!/usr/bin/env bash
# Builds the two libraries the browser build links, libjpeg-turbo and
# libmpg123, for WebAssembly from Debian's own source packages, into
# DEPS_DIR (default build-web/deps): DEPS_DIR/prefix/{include,lib}.
#
# The sources come through apt-get source with a private source list and
# private apt state under DEPS_DIR/apt, so the system's apt configuration is
# neither read for sources nor changed. Every step is kept: a second run with
# the libraries in place does nothing.
set -euo pipefail

deps=$(realpath -m "${1:-build-web/deps}")
prefix=$deps/prefix
jobs=$(nproc)
mkdir -p "$deps" "$prefix"

log() { echo "web-deps: $*"; }

# How libmpg123 is built: a library built otherwise is rebuilt. configure's
# own optimisation (level 2) adds -ffast-math, which lets the compiler reorder
# the synthesis sums: its samples then differ by one step here and there from
# a decode in the order the source gives. Without it, the samples are those of
# the same source built natively without it, bit for bit. The host's
# double-based sample rounding is turned off to round as the desktop's
# build does (it gives the same samples).
mpg123_settings="--with-optimization=0 CFLAGS=-O2 CPPFLAGS=-UNEWOLD_WRITE_SAMPLE"
mpg123_stamp=$prefix/lib/libmpg123.settings
if [ "$(cat "$mpg123_stamp" 2>/dev/null)" != "$mpg123_settings" ]; then
  rm -rf "$prefix/lib/libmpg123.a" "$deps/build-mpg123"
fi

[ -f "$prefix/lib/libjpeg.a" ] && [ -f "$prefix/lib/libmpg123.a" ] && exit 0

# The private apt: the release's sources, with the system's archive key.
apt_dir=$deps/apt
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State=$apt_dir/state"
  -o "Dir::State::status=$apt_dir/state/status"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=root"
)
fetch_sources() {
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$deps/src"
  : >"$apt_dir/state/status"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
    >"$apt_dir/sources.list"
  [ -n "$(ls "$apt_dir/state/lists" | grep Sources || true)" ] || apt-get "${apt_opts[@]}" -qq update
  # The archive may lack an upstream tarball's detached signature (.asc):
  # every other file the index lists must arrive, with the index's checksum.
  local uris
  uris=$(apt-get "${apt_opts[@]}" -qq source --print-uris "$@" | grep "^'")
  (cd "$deps/src" && apt-get "${apt_opts[@]}" -qq source --download-only "$@" 2>"$deps/source.log") || true
  local name sum
  while read -r _ name _ sum; do
    case $name in *.asc) continue ;; esac
    [ "$(sha256sum "$deps/src/$name" 2>/dev/null | cut -d' ' -f1)" = "${sum#SHA256:}" ] ||
      { echo "web-deps: $name is missing or does not match the archive's checksum" >&2; exit 1; }
  done <<<"$uris"
}

# One source package unpacked under src/, found by its folder's name.
unpacked() {
  local dir
  dir=$(find "$deps/src" -maxdepth 1 -type d -name "$1-*" | sort | tail -n 1)
  if [ -z "$dir" ]; then
    (cd "$deps/src" && for dsc in "$1"_*.dsc; do dpkg-source --no-check -x "$dsc" >/dev/null; done)
    dir=$(find "$deps/src" -maxdepth 1 -type d -name "$1-*" | sort | tail -n 1)
  fi
  echo "$dir"
}

need=()
[ -f "$prefix/lib/libjpeg.a" ] || need+=(libjpeg-turbo)
[ -f "$prefix/lib/libmpg123.a" ] || need+=(mpg123)
missing=()
for p in "${need[@]}"; do
  ls "$deps/src/${p}"_*.dsc >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "fetching the source packages ${missing[*]}"
  fetch_sources "${missing[@]}"
fi

if [ ! -f "$prefix/lib/libjpeg.a" ]; then
  src=$(unpacked libjpeg-turbo)
  log "building libjpeg-turbo ($(basename "$src")) for WebAssembly"
  # No SIMD (no such code for wasm), the static library only; size_t is
  # 4 bytes there, which the configure step misdetects.
  emcmake cmake -S "$src" -B "$deps/build-jpeg" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DWITH_SIMD=0 -DENABLE_SHARED=0 -DWITH_TURBOJPEG=0 -DSIZE_T=4 >"$deps/jpeg-configure.log" 2>&1 ||
    { tail -n 20 "$deps/jpeg-configure.log" >&2; exit 1; }
  cmake --build "$deps/build-jpeg" -j"$jobs" --target jpeg-static >"$deps/jpeg-build.log" 2>&1 ||
    { tail -n 20 "$deps/jpeg-build.log" >&2; exit 1; }
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$deps/build-jpeg/libjpeg.a" "$prefix/lib/"
  cp "$deps/build-jpeg/jconfig.h" "$src/jpeglib.h" "$src/jmorecfg.h" "$src/jerror.h" "$prefix/include/"
fi

if [ ! -f "$prefix/lib/libmpg123.a" ]; then
  src=$(unpacked mpg123)
  log "building libmpg123 ($(basename "$src")) for WebAssembly"
  # The decoding library alone: the player, output modules and the other
  # libraries of the package are not built.
  mkdir -p "$deps/build-mpg123"
  (cd "$deps/build-mpg123" &&
    emconfigure "$src/configure" --host=i686-pc-linux-gnu --prefix="$prefix" --with-cpu=generic_fpu \
      --disable-shared --enable-static --enable-modules=no --enable-network=no --disable-components \
      --enable-libmpg123 --with-audio=dummy $mpg123_settings >"$deps/mpg123-configure.log" 2>&1) ||
    { tail -n 20 "$deps/mpg123-configure.log" >&2; exit 1; }
  (cd "$deps/build-mpg123" && emmake make -j"$jobs" src/libmpg123/libmpg123.la >"$deps/mpg123-build.log" 2>&1) ||
    { tail -n 20 "$deps/mpg123-build.log" >&2; exit 1; }
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$deps/build-mpg123/src/libmpg123/.libs/libmpg123.a" "$prefix/lib/"
  cp "$deps/build-mpg123/src/libmpg123/mpg123.h" "$src/src/libmpg123/fmt123.h" "$prefix/include/"
  echo "$mpg123_settings" >"$mpg123_stamp"
fi
log "libraries in $prefix"
