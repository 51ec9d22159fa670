#!/bin/sh
# Installs a build as `cmake --install` does (DESTDIR included) and keeps
# what tools/uninstall.sh needs to take it all away again: CMake's
# install_manifest.txt in the build lists the files and links, and
# install_dirs.txt beside it the directories that the installation made.
# Installed again over an earlier installation, both lists keep what that
# one put there.
#   [DESTDIR=DIR] tools/install-build.sh [BUILD]      BUILD: build-release
set -eu
build=${1:-build-release}
manifest=$build/install_manifest.txt
made_dirs=$build/install_dirs.txt
root=${DESTDIR:-}
[ -f "$build/cmake_install.cmake" ] || { echo "$0: $build is not a configured build" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# What earlier installations left, as far as it is still there.
if [ -f "$manifest" ]; then
    while IFS= read -r path || [ -n "$path" ]; do
        if [ -e "$root$path" ] || [ -L "$root$path" ]; then printf '%s\n' "$path"; fi
    done <"$manifest" >"$scratch/files"
fi
if [ -f "$made_dirs" ]; then
    while IFS= read -r dir || [ -n "$dir" ]; do
        if [ -d "$root$dir" ]; then printf '%s\n' "$dir"; fi
    done <"$made_dirs" >"$scratch/dirs"
fi

# A trial installation into a scratch tree shows which directories the real
# one is going to make.
DESTDIR=$scratch/tree cmake --install "$build" >/dev/null
(cd "$scratch/tree" && find . -mindepth 1 -type d) | while IFS= read -r dir || [ -n "$dir" ]; do
    dir=${dir#.}
    if [ ! -d "$root$dir" ]; then printf '%s\n' "$dir"; fi
done >>"$scratch/dirs"

cmake --install "$build"
# CMake ends its manifest without a newline.
{ cat "$manifest"; echo; cat "$scratch/files" 2>/dev/null || true; } | grep -v '^$' |
    LC_ALL=C sort -u >"$scratch/manifest"
cp "$scratch/manifest" "$manifest"
LC_ALL=C sort -u "$scratch/dirs" >"$made_dirs"
