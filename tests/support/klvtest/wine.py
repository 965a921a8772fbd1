"""The rig of the tests that run Windows programs: a Wine prefix, an X display of the
test's own where a window is needed, and the registry entries that make a COM port a
USB serial device.

Also a command for shell scripts, which runs a command in such a rig and removes what it
made when the command ends:

    PYTHONPATH=tests/support python3 -m klvtest.wine [--own-prefix] [--display] -- COMMAND...

The command sees WINEPREFIX (and with --display DISPLAY) and KLV_WINE_RIG=1.
"""
import argparse
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from klvtest import Failure
from klvtest.processes import stop_process

ENUM_USB = r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Enum\USB"
PORTS_CLASS = "{4D36E978-E325-11CE-BFC1-08002BE10318}"
# Set for a command that runs in the rig: a script that starts the rig for itself
# runs again inside it.
RIG_VARIABLE = "KLV_WINE_RIG"
# The display numbers of the shell scripts' rigs (the Python scripts pick ranges of their
# own, so that tests running side by side do not race for one number).
COMMAND_DISPLAYS = range(90, 100)


def windows_path(path):
    """The path of a file on this machine as a Windows program names it (drive Z:)."""
    return "Z:" + str(path).replace("/", "\\")


def usb_serial_device(key, port, description="Simulated instrument"):
    """A .reg text that lists a USB device at `key` (below ENUM_USB) as a serial port
    named `port`, as the system lists a plugged-in instrument."""
    return ("REGEDIT4\n\n"
            f"[{key}]\n"
            f'"ClassGUID"="{PORTS_CLASS}"\n'
            f'"DeviceDesc"="{description}"\n'
            f'"FriendlyName"="{description} ({port})"\n\n'
            f"[{key}\\Device Parameters]\n"
            f'"PortName"="{port}"\n')


def removal(keys):
    """A .reg text that deletes the keys (and what is below them)."""
    return "REGEDIT4\n\n" + "".join(f"[-{key}]\n" for key in keys)


def confirm_display(xvfb, number, tries=100):
    """Whether the X server `xvfb` holds display `number`: its lock file names it and its
    socket is there. False when it ended, or no answer came within tries × 50 ms."""
    lock = Path(f"/tmp/.X{number}-lock")
    socket = Path(f"/tmp/.X11-unix/X{number}")
    for _ in range(tries):
        if xvfb.poll() is not None:
            return False
        try:
            owner = int(lock.read_text().strip())
        except (OSError, ValueError):
            owner = None
        if owner == xvfb.pid and socket.exists():
            return True
        time.sleep(0.05)
    return False


class XServer:
    """Xvfb on the first free number of `numbers`. Another run may start on the same
    number a moment earlier: the display is taken only once its lock names this server."""

    def __init__(self, numbers, screen, log_path):
        self.numbers = list(numbers)
        self.screen = screen
        self.log_path = log_path
        self.name = None
        self.process = None

    def start(self):
        """Starts the server; the display's name (":N")."""
        for number in self.numbers:
            if Path(f"/tmp/.X{number}-lock").exists():
                continue
            with open(self.log_path, "w") as log:
                xvfb = subprocess.Popen(["Xvfb", f":{number}", "-nolisten", "tcp", "-screen",
                                         "0", self.screen], stdout=log, stderr=log)
            ours = False
            try:
                ours = confirm_display(xvfb, number)
            finally:
                if not ours:  # also when the wait itself failed: no server is left behind
                    stop_process(xvfb)
            if ours:
                self.name, self.process = f":{number}", xvfb
                return self.name
        raise Failure(f"no free X display among :{self.numbers[0]} to :{self.numbers[-1]}")

    def stop(self):
        stop_process(self.process)


class WinePrefix:
    """A Wine prefix and the environment its programs run in. `display` is the X display
    they see; `headless` takes the caller's DISPLAY away when there is none, as on a
    server; `env` holds more variables."""

    def __init__(self, path, display=None, headless=False, env=None):
        self.path = Path(path)
        self.display = display
        self.headless = headless
        self.extra = dict(env or {})

    def env(self):
        env = dict(os.environ)
        env.update(WINEPREFIX=str(self.path), WINEDEBUG=os.environ.get("WINEDEBUG", "-all"),
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        if self.headless:
            env.pop("DISPLAY", None)
        if self.display:
            env["DISPLAY"] = self.display
        env.update(self.extra)
        return env

    def booted(self):
        return (self.path / "system.reg").exists()

    def boot(self, timeout_s=180):
        """Makes the prefix (wineboot -i)."""
        boot = subprocess.run(["wineboot", "-i"], env=self.env(), capture_output=True, text=True,
                              timeout=timeout_s)
        if boot.returncode != 0:
            raise Failure(f"wineboot: {boot.stderr.strip()}")

    def keep_server(self):
        """One wine server for everything that runs in the prefix from now on: it stays
        when its last program has ended."""
        subprocess.run(["wineserver", "-p"], env=self.env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def shut_down(self):
        """Ends every program in the prefix and its wine server, and waits for that."""
        subprocess.run(["wineserver", "-k"], env=self.env(), capture_output=True)
        subprocess.run(["wineserver", "-w"], env=self.env(), capture_output=True)

    def end_programs(self):
        """Ends every program in the prefix; the next ones share one server again."""
        self.shut_down()
        self.keep_server()

    def run(self, args, folder, timeout_s=60):
        """Runs a Windows program to its end; its exit status and output (stdout and
        stderr) as text.

        The output goes through a file in `folder`, not a pipe: the first program after a
        wine server start starts Wine's own services, which would keep a pipe open long
        after."""
        with tempfile.TemporaryFile(dir=folder) as out:
            result = subprocess.run(["wine", *args], env=self.env(), stdout=out,
                                    stderr=subprocess.STDOUT, timeout=timeout_s)
            out.seek(0)
            return result.returncode, out.read().decode("utf-8", "replace").replace("\r", "")

    def reg_import(self, text, folder, timeout_s=90):
        """Imports a .reg text (written to change.reg in `folder`) into the registry."""
        path = Path(folder) / "change.reg"
        path.write_text(text)
        status, out = self.run(["reg", "import", str(path)], folder, timeout_s)
        if status != 0:
            raise Failure(f"reg import: {out}")


@contextlib.contextmanager
def prefix_for_test(own=False, display=False, screen="800x600x24"):
    """The Wine prefix a test runs in, and with `display` an X server of its own.

    The caller's exported WINEPREFIX (booted first if it has not been) unless `own` or
    there is none; otherwise a throw-away prefix. At the end everything made here is
    ended and removed; a caller's prefix stays as it is."""
    work = Path(tempfile.mkdtemp(prefix="klv-wine-"))
    x_server = XServer(COMMAND_DISPLAYS, screen, work / "xvfb.log") if display else None
    made = None
    try:
        name = x_server.start() if x_server else None
        exported = os.environ.get("WINEPREFIX")
        if exported and not own:
            prefix = WinePrefix(exported, display=name)
        else:
            prefix = made = WinePrefix(work / "prefix", display=name)
        if not prefix.booted():
            prefix.boot()
        yield prefix
    finally:
        if made is not None:
            made.shut_down()
        if x_server:
            x_server.stop()
        shutil.rmtree(work, ignore_errors=True)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m klvtest.wine",
        description="Runs a command in a Wine prefix (the exported WINEPREFIX, or a throw-away "
                    "one) and removes what it made when the command ends.")
    parser.add_argument("--own-prefix", action="store_true",
                        help="a throw-away prefix even when WINEPREFIX is exported")
    parser.add_argument("--display", action="store_true", help="on an X display of its own")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args(argv)
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command:
        parser.error("no command")
    try:
        with prefix_for_test(own=options.own_prefix, display=options.display) as prefix:
            env = prefix.env()
            env[RIG_VARIABLE] = "1"
            child = subprocess.Popen(command, env=env)
            # A request to end goes to the command, which cleans up after itself first;
            # Ctrl-C reaches it from the terminal.
            previous = {number: signal.signal(number, lambda n, _: child.send_signal(n))
                        for number in (signal.SIGTERM, signal.SIGHUP)}
            previous[signal.SIGINT] = signal.signal(signal.SIGINT, signal.SIG_IGN)
            try:
                status = child.wait()
            finally:
                for number, handler in previous.items():
                    signal.signal(number, handler)
            return status if status >= 0 else 128 - status
    except Failure as failure:
        print(f"klvtest.wine: {failure}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
