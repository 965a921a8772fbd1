"""A fixture sysfs tree and device folder, laid out as the kernel and udev lay them out,
for a program given --x-sys-root and --x-dev-root."""
import os
import shutil


def write(path, text):
    with open(path, "w") as f:
        f.write(text + "\n")


def link(target, name):
    """A relative symbolic link, as sysfs has them."""
    os.symlink(os.path.relpath(target, os.path.dirname(name)), name)


class SysfsTree:
    """`sys` and `dev` folders under root, with serial ports added one by one."""

    def __init__(self, root):
        self.root = root
        self.sys = os.path.join(root, "sys")
        self.dev = os.path.join(root, "dev")
        os.makedirs(os.path.join(self.sys, "class", "tty"))
        os.makedirs(os.path.join(self.sys, "bus", "usb"))
        os.makedirs(os.path.join(self.sys, "bus", "platform"))
        os.makedirs(self.dev)
        self.usb_root = os.path.join(self.sys, "devices", "pci0000:00", "0000:00:14.0", "usb1")

    def usb_device(self, bus_path, vid, pid, serial, product, manufacturer):
        """A USB device with its descriptor's fields; its folder."""
        device = os.path.join(self.usb_root, bus_path)
        os.makedirs(device)
        for name, value in (("idVendor", vid), ("idProduct", pid), ("serial", serial),
                            ("product", product), ("manufacturer", manufacturer)):
            write(os.path.join(device, name), value)
        link(os.path.join(self.sys, "bus", "usb"), os.path.join(device, "subsystem"))
        return device

    def tty(self, device, name):
        """The tty class entry of a port whose device folder is `device`."""
        tty_dir = os.path.join(device, "tty", name)
        os.makedirs(tty_dir)
        link(device, os.path.join(tty_dir, "device"))
        link(tty_dir, os.path.join(self.sys, "class", "tty", name))
        return tty_dir

    def acm_port(self, bus_path, name, usb, target):
        """A CDC ACM port (ttyACMn) on the first interface of a USB device; usb holds
        usb_device's fields after bus_path. Sysfs first and the dev entry last, as udev
        does it; the dev entry is a link to target. Returns the dev entry's path."""
        device = self.usb_device(bus_path, *usb)
        interface = os.path.join(device, bus_path + ":1.0")
        os.makedirs(interface)
        self.tty(interface, name)
        entry = os.path.join(self.dev, name)
        os.symlink(target, entry)
        return entry

    def usb_serial_port(self, bus_path, name, usb):
        """A USB-serial converter's port (ttyUSBn), which has a device folder of its own
        below the interface; no dev entry."""
        device = self.usb_device(bus_path, *usb)
        converter = os.path.join(device, bus_path + ":1.0", name)
        os.makedirs(converter)
        self.tty(converter, name)

    def uart_port(self, name):
        """An on-board UART (ttySn): a platform device, no USB ids; no dev entry."""
        device = os.path.join(self.sys, "devices", "platform", "serial8250")
        os.makedirs(device)
        link(os.path.join(self.sys, "bus", "platform"), os.path.join(device, "subsystem"))
        self.tty(device, name)
        write(os.path.join(device, "tty", name, "type"), "4")

    def remove_usb_port(self, bus_path, name):
        """The USB device at bus_path and its port `name` go, dev entry first."""
        for path in (os.path.join(self.dev, name), os.path.join(self.sys, "class", "tty", name)):
            if os.path.lexists(path):
                os.unlink(path)
        shutil.rmtree(os.path.join(self.usb_root, bus_path), ignore_errors=True)
