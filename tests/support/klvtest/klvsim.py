"""klvsim, the simulated instrument, running in the background on a pseudo-terminal of
its own (or behind a link to it).

klvsim prints the pseudo-terminal's path as its first line once it listens there (and
the link, where one was asked for, exists by then); at its end it prints its summary
("key: value" lines, the verdict last) and exits with its verdict's status.
"""
import os
import signal
import subprocess
import time

from klvtest.lines import Lines
from klvtest.processes import stop_process

# How long klvsim has to end once it was asked to, or was expected to end by itself.
END_WAIT_S = 30


def summary_of(text):
    """klvsim's summary lines as a dict, the first value of each key."""
    values = {}
    for line in text.splitlines():
        key, sep, value = line.partition(": ")
        if sep:
            values.setdefault(key, value)
    return values


class Klvsim:
    """One klvsim run. `args` are its options; `link` adds --link LINK; with
    `trace` it prints every packet on stderr (--trace), collected in `self.trace`;
    otherwise stderr goes where `stderr` says (as subprocess's argument)."""

    def __init__(self, program, args, link=None, trace=False, stderr=None, text=True):
        command = [program, *args]
        if trace:
            command.append("--trace")
            stderr = subprocess.PIPE
        if link is not None:
            command += ["--link", str(link)]
        self.link = link
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, text=text)
        self.trace = Lines(self.process.stderr) if trace else None
        first = self.process.stdout.readline()
        self.first_line = first.decode() if isinstance(first, bytes) else first
        self.port = self.first_line.strip()
        self._report = None

    @property
    def ready(self):
        """Whether klvsim listens on its pseudo-terminal (it printed the path)."""
        return self.port.startswith("/")

    def wait_for_link(self, wait_s=2.5):
        """Whether the link asked for is there, or comes within wait_s."""
        end = time.monotonic() + wait_s
        while not os.path.islink(self.link):
            if time.monotonic() > end:
                return False
            time.sleep(0.05)
        return True

    def running(self):
        return self.process.poll() is None

    @property
    def status(self):
        """The exit status, once klvsim has ended (None before)."""
        return self.process.returncode

    def send_signal(self, number=signal.SIGTERM):
        """Sends klvsim a signal, SIGTERM unless told; SIGTERM and SIGINT end its run
        with its summary."""
        if self.running():
            self.process.send_signal(number)

    def wait(self, timeout_s=END_WAIT_S):
        """Waits for klvsim's end; its exit status. Raises subprocess.TimeoutExpired."""
        return self.process.wait(timeout=timeout_s)

    def end(self, grace_s=0.0, timeout_s=END_WAIT_S):
        """Ends the run: when klvsim still runs, grace_s later it is sent SIGTERM (it counts
        a packet whose rest does not come within 1 s as cut short: a grace lets it see
        one). Returns its exit status."""
        if self.running():
            time.sleep(grace_s)
            self.send_signal()
        return self.wait(timeout_s)

    def report(self, timeout_s=END_WAIT_S):
        """What klvsim printed after its first line: its summary. Waits for its end."""
        if self._report is None:
            self.wait(timeout_s)
            out = self.process.stdout.read()
            self._report = out.decode() if isinstance(out, bytes) else out
        return self._report

    def summary(self):
        return summary_of(self.report())

    def outcome(self, timeout_s=END_WAIT_S):
        """Waits for klvsim to end by itself, shows its summary and returns its exit
        status (0 when the host broke no rule and the images match the package)."""
        status = self.wait(timeout_s)
        print("klvsim ->", status)
        print(self.report(), end="")
        return status

    def stop(self):
        """Ends klvsim whatever state it is in; for a test's clean-up."""
        stop_process(self.process)
