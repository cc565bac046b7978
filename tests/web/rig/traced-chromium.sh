#!/bin/sh
# Chromium under strace, for the rig (usb_rig.mjs): what its processes do on the USB
# serial ports, with the time, into $OTAFLASH_RIG_TRACE. Through a pipe, which strace
# writes line by line (a file it would buffer), so that the trace is whole as it runs.
exec strace -f -qq --seccomp-bpf -ttt -xx -e trace=openat,write,ioctl,close -e signal=none \
    -P /dev/ttyACM0 -P /dev/ttyACM1 -P /dev/ttyACM2 -o "|cat >'$OTAFLASH_RIG_TRACE'" \
    -- "$OTAFLASH_RIG_CHROMIUM" "$@"
