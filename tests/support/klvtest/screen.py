"""A program on a terminal of a given size that keeps its screen: a tmux server of the
test's own (its own socket, no configuration read), so that a test can read what a person
would see, after the program redrew it in place, and resize the terminal under it."""
import os
import subprocess
import sys
import time

# Runs the program and writes its exit status to a file; ignores the terminal's Ctrl-C
# itself (the program gets it), so that the status is still written.
_WRAPPER = ("import signal, subprocess, sys\n"
            "p = subprocess.Popen(sys.argv[2:])\n"
            "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
            "code = p.wait()\n"
            "open(sys.argv[1], 'w').write(str(code))\n")


class Screen:
    def __init__(self, args, folder, columns, rows=50, env=None):
        self.socket = os.path.join(folder, "tmux.sock")
        self.status_path = os.path.join(folder, "status")
        self.columns = columns
        command = [sys.executable, "-c", _WRAPPER, self.status_path] + list(args)
        environment = [a for k, v in (env or {}).items() for a in ("-e", "%s=%s" % (k, v))]
        self._tmux("-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", str(columns),
                   "-y", str(rows), *environment, "--", "sleep", "3600")
        self._tmux("set-option", "-t", "t", "remain-on-exit", "on")
        self._tmux("set-option", "-t", "t", "window-size", "manual")
        self._tmux("respawn-pane", "-k", "-t", "t", *environment, "--", *command)

    def _tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket] + list(args), capture_output=True,
                              text=True, timeout=10).stdout

    def lines(self, joined=True, escapes=False):
        """Every line of the screen and its history, a line the terminal wrapped joined
        again (joined) and with its colour sequences (escapes)."""
        flags = ["-p", "-S", "-", "-E", "-"] + (["-J"] if joined else []) + (["-e"] if escapes else [])
        lines = self._tmux("capture-pane", "-t", "t", *flags).split("\n")
        while lines and (not lines[-1].strip() or lines[-1].startswith("Pane is dead")):
            lines.pop()
        return lines

    def seen(self, text, timeout_s=30):
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            if any(text in line for line in self.lines()):
                return True
            time.sleep(0.1)
        return False

    def ctrl_c(self):
        self._tmux("send-keys", "-t", "t", "C-c")

    def resize(self, columns):
        self.columns = columns
        self._tmux("resize-window", "-t", "t", "-x", str(columns))

    def status(self, timeout_s=60):
        """The program's exit status once it has ended; None when it did not end in time."""
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            if os.path.exists(self.status_path):
                with open(self.status_path) as f:
                    text = f.read()
                if text:
                    return int(text)
            time.sleep(0.1)
        return None

    def close(self):
        self._tmux("kill-server")
