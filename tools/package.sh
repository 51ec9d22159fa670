#!/bin/bash
# Builds the Debian package the Debian way (debhelper with its CMake build
# system, dpkg-buildpackage -us -uc -b) from the files of this checkout, and
# checks it with lintian; fails on any lintian error or warning.
#   tools/package.sh          -> build-deb/clatterquill_VERSION_ARCH.deb
# Installs what building the package needs first (debian/control's
# Build-Depends, debhelper, lintian). Takes a minute or two.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib.sh
./tools/setup-debian.sh build debhelper lintian dpkg-dev
out=$PWD/build-deb

# One version: the project's, which the changelog must carry too.
version=$(sed -n 's/^project(clatterquill VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
changelog_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ "$version" != "$changelog_version" ]; then
    echo "$0: debian/changelog is at $changelog_version, the project at $version:" \
        "add a changelog entry (dch -v $version)" >&2
    exit 1
fi

# dpkg-buildpackage builds in the source tree and writes beside it: the
# checkout's files (tracked and new ones, not the build directories) go into
# a tree of their own under build-deb/.
src=$out/clatterquill-$version
rm -rf "$src"
mkdir -p "$src"
checkout_files | tar --null --files-from=- -cf - | tar -xf - -C "$src"

if ! (cd "$src" && dpkg-checkbuilddeps >/dev/null 2>&1); then
    apt_get update
    apt_get build-dep -y "$src"
fi

arch=$(dpkg --print-architecture)
rm -f "$out"/clatterquill_"$version"_*
echo "== dpkg-buildpackage in $src (log: $out/build.log)"
if ! (cd "$src" && dpkg-buildpackage -us -uc -b -j"$(nproc)") >"$out/build.log" 2>&1; then
    tail -40 "$out/build.log"
    echo "$0: the package did not build; log: $out/build.log" >&2
    exit 1
fi
deb=$out/clatterquill_${version}_$arch.deb
echo "== $deb"
dpkg-deb --info "$deb" | sed -n 's/^ \(Depends\|Installed-Size\):/  \1:/p'

echo "== lintian"
lintian --info --display-info --show-overrides --fail-on error,warning \
    "$out/clatterquill_${version}_$arch.changes"
echo "lintian: no errors, no warnings"
