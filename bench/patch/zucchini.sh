#!/usr/bin/env bash
# Builds Chromium's Zucchini, the peer the patch benchmark may compare against, from Debian's
# chromium source package:
#   zucchini.sh [WORK_DIR]
# and prints the path of the program (WORK_DIR/zucchini, default
# /var/tmp/pellucidsync-patch-bench/zucchini). A second run reuses the source and the objects
# kept there and recompiles only what changed. The product never depends on any of it.
# Only Zucchini's library (components/zucchini, less its DEX and ZTF formats, as Debian's
# official build leaves ZTF out) is compiled from the package, with the few headers of base
# it needs that stand alone (containers, numerics, compiler macros); zucchini/shim stands in for
# the rest of base (checks, logging, plain pointers) and ZucchiniMain.cpp for the tool's command
# line, so that none of base's own build is needed.
# The source comes from Debian's archive with apt: when no deb-src entry gives chromium, one is
# added beside /etc/apt/sources.list.d/debian.sources with the same URIs and suites.
# CHROMIUM names a version of the source package (default the newest the archive has); LLVM
# (default 22, what Debian's chromium builds with) names the clang, lld and libc++ used.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(realpath -m "${1:-/var/tmp/pellucidsync-patch-bench/zucchini}")
llvm=${LLVM:-22}
jobs=${JOBS:-6}
mkdir -p "$work/src"

if [ -z "$(apt-cache showsrc chromium 2>/dev/null)" ]; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
    >/etc/apt/sources.list.d/pellucidsync-bench-src.sources
  apt-get update >/dev/null
fi
if ! command -v "clang++-$llvm" >/dev/null || ! command -v "ld.lld-$llvm" >/dev/null ||
  [ ! -d "/usr/lib/llvm-$llvm/include/c++/v1" ]; then
  apt-get install -y --no-install-recommends "clang-$llvm" "lld-$llvm" "libc++-$llvm-dev" \
    "libc++abi-$llvm-dev" >/dev/null
fi

upstream=${CHROMIUM:+${CHROMIUM%-*}}
upstream=${upstream:-*}
if ! ls "$work"/src/chromium_$upstream.orig.tar.xz >/dev/null 2>&1; then
  echo "fetching Debian's chromium source package" >&2
  (cd "$work/src" && apt-get source --download-only "chromium${CHROMIUM:+=$CHROMIUM}" >/dev/null)
fi
tarball=$(ls "$work"/src/chromium_$upstream.orig.tar.xz | sort -V | tail -n 1)

tree="$work/tree-$(basename "$tarball" .orig.tar.xz)"
if [ ! -d "$tree" ]; then
  echo "extracting components/zucchini and the headers of base and build" \
    "from $(basename "$tarball")" >&2
  rm -rf "$tree.tmp" && mkdir -p "$tree.tmp"
  tar -xJf "$tarball" -C "$tree.tmp" --strip-components=1 --wildcards \
    '*/components/zucchini/*' '*/base/*.h' '*/build/*.h'
  mv "$tree.tmp" "$tree"
fi

# The library's sources as its BUILD.gn lists them, less the formats left out.
sources=$(sed -n '/static_library("zucchini_lib")/,/^}/p' "$tree/components/zucchini/BUILD.gn" |
  grep -o '"[a-z0-9_]*\.cc"' | tr -d '"' | grep -v -e disassembler_dex -e disassembler_ztf)
{
  echo "rule cxx"
  echo "  command = clang++-$llvm -std=c++23 -stdlib=libc++ -O2 -DNDEBUG -w" \
    "-I$here/zucchini/shim -I$tree -MMD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "rule link"
  echo "  command = clang++-$llvm -stdlib=libc++ -fuse-ld=lld \$in -o \$out"
  objects=()
  for source in $sources "$here/zucchini/ZucchiniMain.cpp"; do
    object="obj/$(basename "$source").o"
    objects+=("$object")
    [ "${source#/}" = "$source" ] && source="$tree/components/zucchini/$source"
    echo "build $object: cxx $source"
  done
  echo "build zucchini: link ${objects[*]}"
} >"$work/build.ninja"
ninja -C "$work" -j "$jobs" zucchini >/dev/null
echo "$work/zucchini"
