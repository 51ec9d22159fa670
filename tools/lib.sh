# What the scripts of tools/ share; each sources it first:
#   . "$(dirname "$0")/lib.sh"
# POSIX sh, for the sh and the bash scripts alike.

# Root runs what needs root itself; anyone else through sudo.
as_root=""
[ "$(id -u)" -eq 0 ] || as_root=sudo

# Where fresh Debian 12 roots come from.
debian_mirror=http://deb.debian.org/debian

# apt waits for another apt or dpkg (an unattended upgrade, a second
# script) for up to ten minutes instead of failing at once.
apt_get() {
    DEBIAN_FRONTEND=noninteractive $as_root apt-get -o DPkg::Lock::Timeout=600 "$@"
}
apt_install() {
    apt_get install -y --no-install-recommends "$@"
}

need_debootstrap() {
    command -v debootstrap >/dev/null || apt_install debootstrap
}

# Every file of the checkout that git knows or would add, as a NUL-separated
# list (tracked and new files; not the build directories, which it ignores).
checkout_files() {
    git ls-files -z --cached --others --exclude-standard | tr '\0' '\n' | while IFS= read -r f; do
        [ -e "$f" ] && printf '%s\0' "$f"
    done
}
