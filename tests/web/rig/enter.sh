#!/usr/bin/env bash
# tests/web/rig/enter.sh COMMAND [ARG...]: runs COMMAND where Chromium's own Web Serial
# sees the simulated device's pseudo-terminal as a USB CDC-ACM port, without hardware and
# without touching this computer: in private mount, network and PID namespaces, with a
# private /dev, a /sys on a tmpfs, udev's run directory and Chromium's policies on
# overlays, and /proc/tty/drivers telling of the ACM driver. tests/web/rig/usb_port.py
# then plugs and unplugs ports there, and tests/web/usb_rig.mjs drives it all.
#
# COMMAND finds OTAFLASH_RIG=inside in its environment. Without root or unshare it runs
# outside with OTAFLASH_RIG=unavailable:<why>, and the rig's tests skip, saying so.
set -euo pipefail

if [[ ${1:-} != --inside ]]; then
    why=
    if [[ $(id -u) -ne 0 ]]; then
        why="it needs root (private namespaces, mounts)"
    elif ! command -v unshare >/dev/null; then
        why="it needs unshare (util-linux)"
    elif ! unshare --mount --net --pid --fork true 2>/dev/null; then
        why="this system refuses private namespaces to unshare"
    fi
    if [[ -n $why ]]; then
        echo "*** enter.sh: NO TESTS ON CHROMIUM'S OWN WEB SERIAL: $why ***" >&2
        OTAFLASH_RIG="unavailable:$why" exec "$@"
    fi
    scratch=$(mktemp -d /tmp/otaflash-rig.XXXXXX)
    # The namespaces end with their first process: whatever the rig started ends with it,
    # and its mounts go. Stopped, this script stops the rig too.
    unshare --mount --net --pid --fork --kill-child --propagation private --mount-proc \
        "$0" --inside "$scratch" "$@" <&0 &
    rig=$!
    trap 'kill "$rig" 2>/dev/null' TERM INT
    status=0
    wait "$rig" || status=$?
    # A signal ends the first wait; the rig's own end is what counts.
    while kill -0 "$rig" 2>/dev/null; do wait "$rig" || status=$?; done
    rmdir "$scratch" 2>/dev/null || true
    exit "$status"
fi

# Inside, as the namespaces' first process.
scratch=$2
shift 2
mount -t tmpfs -o mode=755 otaflash-rig "$scratch"

# The loopback interface, for the page's server and its WebSockets.
ip link set lo up

# A private /dev: the few nodes programs need, its own pseudo-terminals and shared memory.
mkdir "$scratch/host-dev"
mount --bind /dev "$scratch/host-dev"
mount -t tmpfs -o mode=755 otaflash-rig-dev /dev
for node in null zero full random urandom tty; do
    touch "/dev/$node"
    mount --bind "$scratch/host-dev/$node" "/dev/$node"
done
umount "$scratch/host-dev"
mkdir /dev/pts /dev/shm
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts
ln -s pts/ptmx /dev/ptmx
mount -t tmpfs -o mode=1777 shm /dev/shm
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr

# A /sys of USB serial ports alone (libudev takes it for sysfs when told not to check).
mount -t tmpfs -o mode=755 otaflash-rig-sys /sys
mkdir -p /sys/devices /sys/bus/usb/devices /sys/class/tty /sys/dev/char
export SYSTEMD_DEVICE_VERIFY_SYSFS=0

# udev's run directory: its control socket's place (listeners then take udev's messages)
# and its database.
overlay() {
    local name=$1 target=$2
    mkdir -p "$scratch/$name/upper" "$scratch/$name/work"
    mount -t overlay "otaflash-rig-$name" \
        -o "lowerdir=$target,upperdir=$scratch/$name/upper,workdir=$scratch/$name/work" "$target"
}
overlay run /run
mkdir -p /run/udev/data
touch /run/udev/control

# Chromium keeps only ttys whose driver is of type serial.
cp /proc/tty/drivers "$scratch/tty-drivers"
grep -q '^acm ' "$scratch/tty-drivers" ||
    echo 'acm                  /dev/ttyACM   166 0-255 serial' >>"$scratch/tty-drivers"
mount --bind "$scratch/tty-drivers" /proc/tty/drivers

# Chromium's policies, written by the rig (usb_rig.mjs) before it starts Chromium.
if [[ -d /etc/chromium ]]; then overlay etc-chromium /etc/chromium; else overlay etc /etc; fi
mkdir -p /etc/chromium/policies/managed

export OTAFLASH_RIG=inside
# This shell stays the first process: it reaps orphans, and its end ends the rest.
trap 'kill -TERM "$child" 2>/dev/null' TERM INT
"$@" <&0 &
child=$!
status=0
wait "$child" || status=$?
# A signal interrupts the first wait; the command's own end is what counts.
while kill -0 "$child" 2>/dev/null; do wait "$child" || status=$?; done
exit "$status"
