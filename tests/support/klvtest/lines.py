"""A stream's lines, collected on a thread so that a test can wait for one while the
program that writes them goes on."""
import threading
import time

# Only a guard against a hang: how long a wait goes on without a new line.
LINE_WAIT_S = 30


class Lines:
    """Collects a text stream's lines (without their line ends) until it ends."""

    def __init__(self, stream, quiet_s=LINE_WAIT_S):
        self.lines = []
        self.quiet_s = quiet_s
        self._ended = False
        self._next = 0  # the first line wait_for has not looked at yet
        self._changed = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        try:
            for line in stream:
                with self._changed:
                    self.lines.append(line.rstrip("\n"))
                    self._changed.notify_all()
        finally:
            with self._changed:
                self._ended = True
                self._changed.notify_all()

    def wait_for(self, text):
        """Waits for the next line that holds text, after those an earlier wait went
        through. False when the stream ends first, or stays quiet for quiet_s."""
        with self._changed:
            while True:
                while self._next < len(self.lines):
                    line = self.lines[self._next]
                    self._next += 1
                    if text in line:
                        return True
                if self._ended:
                    return False
                if not self._changed.wait(self.quiet_s) and self._next == len(self.lines):
                    return False

    def seen(self, text, timeout_s=LINE_WAIT_S):
        """Whether any line, one already there or one coming within timeout_s, holds
        text. False when the stream ends first."""
        deadline = time.monotonic() + timeout_s
        with self._changed:
            while not any(text in line for line in self.lines):
                left = deadline - time.monotonic()
                if self._ended or left <= 0:
                    return False
                self._changed.wait(left)
        return True

    def text(self):
        """All the lines, once the stream has ended (or quiet_s has gone by)."""
        self.thread.join(timeout=self.quiet_s)
        with self._changed:
            return list(self.lines)
