#!/bin/sh
# Removes what tools/install.sh installed from a build, and nothing else: the
# files and links that CMake's install manifest lists, then the directories
# that the installation made (tools/install-build.sh noted them), each only
# when it is empty. What else is there stays: clip sets installed with
# clatterquill-import, files of other programs, your own. The input service,
# installed into the running system, is stopped first and its user removed.
#   [DESTDIR=DIR] tools/uninstall.sh [BUILD]      BUILD: build-release
set -eu
build=${1:-build-release}
manifest=$build/install_manifest.txt
made_dirs=$build/install_dirs.txt
root=${DESTDIR:-}
if [ ! -f "$manifest" ]; then
    echo "$0: $manifest is missing: nothing was installed from $build" >&2
    exit 1
fi

# Files under a prefix that only root may change: as install.sh, through sudo.
first=$(head -n 1 "$manifest")
if [ "$(id -u)" -ne 0 ] && [ -n "$first" ] && [ ! -w "$root${first%/*}" ]; then
    exec sudo DESTDIR="$root" "$0" "$@"
fi

# The input service installed into the running system: stopped first, its
# user taken away after its files.
service=""
if [ -z "$root" ] && [ -d /run/systemd/system ] && grep -q '/clatterquill-input\.socket$' "$manifest"; then
    service=yes
    systemctl disable --now clatterquill-input.socket clatterquill-input.service 2>/dev/null || true
fi

removed=0 gone=0 kept=0
while IFS= read -r path || [ -n "$path" ]; do
    case $path in
        /*/../* | /*/.. | /*/./*) echo "$0: $path: not a plain path; left alone" >&2; kept=$((kept + 1)); continue ;;
        /?*) ;;
        *) echo "$0: $path: not an absolute path; left alone" >&2; kept=$((kept + 1)); continue ;;
    esac
    file=$root$path
    if [ -L "$file" ] || [ -f "$file" ]; then
        rm -f -- "$file"
        removed=$((removed + 1))
    elif [ -e "$file" ]; then
        echo "$0: $file is no longer a file; left alone" >&2
        kept=$((kept + 1))
    else
        gone=$((gone + 1))
    fi
done <"$manifest"

# Deepest first, so that a directory is empty once its own are gone.
dirs=0
if [ -f "$made_dirs" ]; then
    while IFS= read -r dir || [ -n "$dir" ]; do
        [ -d "$root$dir" ] || continue
        if rmdir -- "$root$dir" 2>/dev/null; then
            dirs=$((dirs + 1))
        else
            echo "$0: kept $root$dir: it holds files that were not installed from $build" >&2
        fi
    done <<DIRS
$(LC_ALL=C sort -r "$made_dirs")
DIRS
fi

if [ -n "$service" ]; then
    systemctl daemon-reload
    if getent passwd _clatterquill-input >/dev/null; then userdel _clatterquill-input; fi
fi

echo "Removed $removed files and links and $dirs directories installed from $build"
[ "$gone" -eq 0 ] || echo "$gone listed files were gone already"
if [ "$kept" -eq 0 ]; then
    rm -f -- "$manifest" "$made_dirs"
else
    exit 1
fi
