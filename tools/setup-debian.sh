#!/bin/sh
# Installs the Debian packages that clatterquill needs:
#   tools/setup-debian.sh build   building and running the program and its sets
#   tools/setup-debian.sh test    that, and what the tests, benchmarks and the
#                                 fuzzer need
# Further package names after the word are installed with them, for scripts
# that need a few more (the sound-server benchmark, the Debian package).
# Safe to run again: packages already present are left alone.
set -eu
. "$(dirname "$0")/lib.sh"

# Building and running: a compiler, CMake, OpenAL Soft, libpipewire (the
# output through PipeWire's own API), libsndfile, Xlib/XTest;
# libinput, udev, logind's library, libwayland-client and GIO for the kernel's
# input devices (Wayland and the console); for the tray build GTK 3, the
# application indicator, the SVG loader that draws its icons and the
# accessibility bus's client (which tells it where a password field has
# focus), libpulse (which tells it where a microphone is in use) and ALSA's
# headers (its messages at each retry of a device are quieted);
# nlohmann-json and libzip for the pack importer.
build_packages="build-essential cmake pkg-config
libopenal-dev libopenal1 libpipewire-0.3-dev libsndfile1-dev libx11-dev libxtst-dev
libinput-dev libudev-dev libsystemd-dev libwayland-dev libglib2.0-dev
libgtk-3-dev libayatana-appindicator3-dev libatspi2.0-dev libasound2-dev librsvg2-common libpulse-dev
nlohmann-json3-dev libzip-dev"

# Testing: GoogleTest, Google Benchmark, clang with libFuzzer, llvm (whose
# llvm-symbolizer makes sanitizer reports readable), a private X server with
# XTest injection, sox for the renders, valgrind; numpy, SciPy and
# scikit-learn for the realism gate (tests/realism); for the tray build a session
# bus, a tray host, the accessibility bus and its Python client that drive
# the window, gdbus that calls its actions, GTK for Python for another app's
# window, PulseAudio and its tools for a sound server that comes up late, and
# xwd with netpbm for its screenshot; groff, bash-completion
# and desktop-file-utils check the man pages, the completion and the menu entry;
# zip packs the importer benchmark's archives; strace shows the importer's
# syncs; qemu with busybox, kmod, cpio, xz and udev boot Debian's kernel for
# the kernel input tests, weston, sway and GNOME's schemas stand for a Wayland
# desktop; python3-dbusmock stands for logind and the screen saver;
# PulseAudio, and PipeWire with WirePlumber and its PulseAudio service, are
# the sound servers that the program plays through in tests (and whose
# recordings silence the tray build).
test_packages="libgtest-dev libbenchmark-dev clang libclang-rt-14-dev llvm
xvfb xdotool x11-utils sox libsox-fmt-all valgrind
dbus-daemon trayer at-spi2-core python3-pyatspi gir1.2-atspi-2.0
gir1.2-gtk-3.0 x11-apps netpbm libglib2.0-bin python3-numpy python3-scipy python3-sklearn
groff-base bash-completion desktop-file-utils zip strace
qemu-system-x86 busybox-static kmod cpio xz-utils udev weston sway gsettings-desktop-schemas
python3-dbusmock
pulseaudio pulseaudio-utils pipewire pipewire-bin pipewire-pulse wireplumber"

case "${1:-}" in
build) packages=$build_packages ;;
test) packages="$build_packages $test_packages" ;;
*)
    echo "usage: $0 build|test [PACKAGE...]" >&2
    exit 2
    ;;
esac
shift
packages="$packages $*"

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
        missing="$missing $p"
done
[ -z "$missing" ] && exit 0

apt_get update
# shellcheck disable=SC2086
apt_install $missing
