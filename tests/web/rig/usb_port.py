#!/usr/bin/env python3
"""Plugs and unplugs USB CDC-ACM serial ports inside the rig of tests/web/rig/enter.sh.

  usb_port.py plug N TTY VENDOR PRODUCT SERIAL   TTY (a pseudo-terminal's slave) becomes
                                                 /dev/ttyACM<N> of that USB identity
  usb_port.py unplug N                           /dev/ttyACM<N> goes

A port is what the kernel and udev would make of a USB CDC-ACM device: its device, its
interface and its tty in sysfs, udev's database entry (where programs take the USB ids
from), the device node, and udev's "add" or "remove" message on the netlink group that
programs listen to. Run only inside the rig: the message goes to every listener of this
network namespace.
"""

import os
import shutil
import socket
import struct
import subprocess
import sys
import time

ACM_MAJOR = 166
NETLINK_KOBJECT_UEVENT = 15
UDEV_GROUP = 2
UDEV_MAGIC = 0xFEEDCAFE


def murmur_hash2(data, seed=0):
    """MurmurHash2, 32 bits: how udev's messages carry their subsystem, for socket filters."""
    m, r = 0x5BD1E995, 24
    h = (seed ^ len(data)) & 0xFFFFFFFF
    whole = len(data) // 4 * 4
    for i in range(0, whole, 4):
        k = int.from_bytes(data[i:i + 4], 'little')
        k = (k * m) & 0xFFFFFFFF
        k ^= k >> r
        k = (k * m) & 0xFFFFFFFF
        h = ((h * m) & 0xFFFFFFFF) ^ k
    rest = data[whole:]
    if len(rest) >= 3:
        h ^= rest[2] << 16
    if len(rest) >= 2:
        h ^= rest[1] << 8
    if rest:
        h ^= rest[0]
        h = (h * m) & 0xFFFFFFFF
    h ^= h >> 13
    h = (h * m) & 0xFFFFFFFF
    h ^= h >> 15
    return h


def paths(n):
    usb = f'/sys/devices/pci0000:00/0000:00:14.0/usb1/1-{n + 1}'
    interface = f'{usb}/1-{n + 1}:1.0'
    return usb, interface, f'{interface}/tty/ttyACM{n}'


def write(path, text):
    with open(path, 'w') as out:
        out.write(text)


def link(target, name):
    if os.path.lexists(name):
        os.unlink(name)
    os.symlink(target, name)


def properties(n, vendor='', product='', serial=''):
    tty = paths(n)[2]
    props = {
        'DEVPATH': tty[len('/sys'):],
        'SUBSYSTEM': 'tty',
        'DEVNAME': f'/dev/ttyACM{n}',
        'MAJOR': str(ACM_MAJOR),
        'MINOR': str(n),
    }
    if vendor:
        props.update({
            'ID_BUS': 'usb',
            'ID_VENDOR_ID': vendor,
            'ID_MODEL_ID': product,
            'ID_SERIAL_SHORT': serial,
            'ID_SERIAL': f'otaflash_rig_{serial}',
            'ID_VENDOR': 'otaflash_rig',
            'ID_VENDOR_ENC': 'otaflash\\x20rig',
            'ID_MODEL': 'simulated_device',
            'ID_MODEL_ENC': 'simulated\\x20device',
            'ID_REVISION': '0100',
            'ID_TYPE': 'generic',
            'ID_USB_INTERFACES': ':020200:0a0000:',
            'ID_USB_INTERFACE_NUM': '00',
            'ID_USB_DRIVER': 'cdc_acm',
            'ID_PATH': f'pci-0000:00:14.0-usb-0:{n + 1}:1.0',
            'ID_PATH_TAG': f'pci-0000_00_14_0-usb-0_{n + 1}_1_0',
        })
    return props


def announce(action, props, seqnum):
    """Sends udev's message for a device, as udevd does after it has handled it."""
    body = {'ACTION': action, **props, 'SEQNUM': str(seqnum),
            'USEC_INITIALIZED': str(time.monotonic_ns() // 1000)}
    text = b''.join(f'{key}={value}'.encode() + b'\0' for key, value in body.items())
    header_size = 40
    header = b'libudev\0' + struct.pack(
        '>I', UDEV_MAGIC) + struct.pack('<III', header_size, header_size, len(text)) + struct.pack(
            '>IIII', murmur_hash2(b'tty'), 0, 0, 0)
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_KOBJECT_UEVENT) as sock:
        sock.bind((0, 0))
        sock.sendto(header + text, (0, UDEV_GROUP))


def plug(n, tty, vendor, product, serial):
    usb, interface, ttydir = paths(n)
    os.makedirs(ttydir)
    for name, value in {'idVendor': vendor, 'idProduct': product, 'serial': serial,
                        'bDeviceClass': 'ef', 'busnum': '1', 'devnum': str(n + 2)}.items():
        write(f'{usb}/{name}', value + '\n')
    write(f'{usb}/uevent', f'DEVTYPE=usb_device\nDRIVER=usb\nPRODUCT={int(vendor, 16):x}/'
          f'{int(product, 16):x}/100\nBUSNUM=001\nDEVNUM={n + 2:03}\n')
    link('/sys/bus/usb', f'{usb}/subsystem')
    for name, value in {'bInterfaceClass': '02', 'bInterfaceSubClass': '02',
                        'bInterfaceProtocol': '00', 'bInterfaceNumber': '00'}.items():
        write(f'{interface}/{name}', value + '\n')
    write(f'{interface}/uevent', 'DEVTYPE=usb_interface\nDRIVER=cdc_acm\nINTERFACE=2/2/0\n')
    link('/sys/bus/usb', f'{interface}/subsystem')
    write(f'{ttydir}/uevent', f'MAJOR={ACM_MAJOR}\nMINOR={n}\nDEVNAME=ttyACM{n}\n')
    write(f'{ttydir}/dev', f'{ACM_MAJOR}:{n}\n')
    link('/sys/class/tty', f'{ttydir}/subsystem')
    link(usb, f'/sys/bus/usb/devices/1-{n + 1}')
    link(interface, f'/sys/bus/usb/devices/1-{n + 1}:1.0')
    link(ttydir, f'/sys/class/tty/ttyACM{n}')
    link(ttydir, f'/sys/dev/char/{ACM_MAJOR}:{n}')

    props = properties(n, vendor, product, serial)
    db = [f'I:{time.monotonic_ns() // 1000}'] + [
        f'E:{key}={value}' for key, value in props.items() if key.startswith('ID_')] + ['G:systemd']
    write(f'/run/udev/data/c{ACM_MAJOR}:{n}', '\n'.join(db) + '\n')

    node = f'/dev/ttyACM{n}'
    open(node, 'a').close()
    subprocess.run(['mount', '--bind', tty, node], check=True)
    announce('add', props, time.monotonic_ns() // 1000)


def unplug(n):
    usb, _, ttydir = paths(n)
    props = properties(n)
    node = f'/dev/ttyACM{n}'
    subprocess.run(['umount', '--lazy', node], check=False)
    for path in (node, f'/run/udev/data/c{ACM_MAJOR}:{n}', f'/sys/class/tty/ttyACM{n}',
                 f'/sys/dev/char/{ACM_MAJOR}:{n}', f'/sys/bus/usb/devices/1-{n + 1}',
                 f'/sys/bus/usb/devices/1-{n + 1}:1.0'):
        if os.path.lexists(path):
            os.unlink(path)
    shutil.rmtree(usb, ignore_errors=True)
    announce('remove', props, time.monotonic_ns() // 1000)


def main(args):
    if os.environ.get('OTAFLASH_RIG') != 'inside':
        sys.exit('usb_port.py: only inside the rig (tests/web/rig/enter.sh)')
    if len(args) == 6 and args[0] == 'plug':
        plug(int(args[1]), *args[2:])
    elif len(args) == 2 and args[0] == 'unplug':
        unplug(int(args[1]))
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main(sys.argv[1:])
