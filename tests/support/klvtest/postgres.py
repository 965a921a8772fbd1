"""A PostgreSQL server of a test's own: Debian's server binaries, data in a temporary
folder, a free TCP port on 127.0.0.1 with password authentication (so that a wrong
password is really refused), a socket folder of its own, and a role and a database for
the test. It can stop (fast, or killed as by a power cut) and start again on the same data
and port, and it removes everything it made when the test ends, also when it fails.

    with PostgresServer() as server:
        server.url   # postgresql://klv:secret@127.0.0.1:PORT/klvline
        server.kill(); server.start()

The server runs as the user `postgres` when the test runs as root (the server refuses to
run as root), else as the test's own user.

Also a command for ctest and shell scripts, which runs a command beside such a server:

    PYTHONPATH=tests/support python3 -m klvtest.postgres run -- COMMAND...

The command sees KLV_TEST_PG_URL (the URL above), KLV_TEST_PG_BIN (the server's bin
folder), KLV_TEST_PG_DATA (its data folder), KLV_TEST_PG_PORT, KLV_TEST_PG_SOCKET (the
socket folder; the superuser `postgres` gets in there without a password) and
KLV_TEST_PG_CLOSED_PORT (a port on 127.0.0.1 where nothing listens). The exit status is
the command's.
"""
import argparse
import contextlib
import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from klvtest import Failure

SERVER_USER = "postgres"
# How long a start or a fast stop may take before the server is taken as stuck.
START_WAIT_S = 30
STOP_WAIT_S = 15


def server_bin_dir():
    """The newest installed server's bin folder (/usr/lib/postgresql/N/bin)."""
    found = [Path(p) for p in glob.glob("/usr/lib/postgresql/*/bin") if Path(p, "postgres").exists()]
    if not found:
        raise Failure("no PostgreSQL server under /usr/lib/postgresql/*/bin: "
                      "install the Debian package postgresql (scripts/setup.sh)")
    return max(found, key=lambda p: int(p.parent.name) if p.parent.name.isdigit() else 0)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on at the moment."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PostgresServer:
    """One server on its own data folder. start() the first time makes the cluster, the
    role and the database; later starts reuse them on the same port."""

    def __init__(self, user="klv", password="secret", database="klvline", bin_dir=None,
                 durable=False):
        self.user = user
        self.password = password
        self.database = database
        self.bin_dir = Path(bin_dir) if bin_dir else server_bin_dir()
        # Tests do not need their data to survive a power cut of the machine, only a crash
        # of the server (kill()): a commit is written to the system at once, but not flushed
        # to the disk. A benchmark that compares writes may want the flushes (durable=True).
        self.durable = durable
        self.folder = None
        self.port = None
        self.process = None
        self.as_root = os.geteuid() == 0

    @property
    def data(self):
        return self.folder / "data"

    @property
    def sockets(self):
        return self.folder / "sockets"

    @property
    def url(self):
        return f"postgresql://{self.user}:{self.password}@127.0.0.1:{self.port}/{self.database}"

    def _run_as_server(self, args, **kwargs):
        """The keyword arguments that make a subprocess run as the server's user."""
        if self.as_root:
            account = pwd.getpwnam(SERVER_USER)
            kwargs.update(user=account.pw_uid, group=account.pw_gid, extra_groups=[])
        kwargs.setdefault("cwd", str(self.folder))
        return [str(a) for a in args], kwargs

    def _tool(self, name, *args, timeout_s=60, check=True):
        command, kwargs = self._run_as_server([self.bin_dir / name, *args])
        result = subprocess.run(command, capture_output=True, text=True, timeout=timeout_s,
                                **kwargs)
        if check and result.returncode != 0:
            raise Failure(f"{name} {' '.join(map(str, args))}: {result.stderr.strip()}")
        return result

    def psql(self, sql, database="postgres", check=True):
        """Runs SQL as the superuser over the socket; its output (unaligned, tuples only)."""
        result = self._tool("psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h",
                            self.sockets, "-p", self.port, "-U", SERVER_USER, "-d", database,
                            "-c", sql, check=check)
        return result.stdout

    def _make_cluster(self):
        self.folder = Path(tempfile.mkdtemp(prefix="klv-pg-"))
        self.sockets.mkdir()
        if self.as_root:
            account = pwd.getpwnam(SERVER_USER)
            for path in (self.folder, self.sockets):
                os.chown(path, account.pw_uid, account.pw_gid)
        # Trust on the socket (the superuser sets up the test's role there); passwords over
        # TCP, where the tools under test connect.
        self._tool("initdb", "-D", self.data, "-U", SERVER_USER, "-E", "UTF8", "--locale=C",
                   "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync",
                   timeout_s=120)

    def start(self):
        """Starts the server (making it first the first time) and waits until it answers."""
        first = self.folder is None
        if first:
            self._make_cluster()
            self.port = free_port()
        options = ["-p", self.port, "-k", self.sockets, "-c", "listen_addresses=127.0.0.1",
                   "-c", "max_connections=40"]
        if not self.durable:
            options += ["-c", "fsync=off", "-c", "full_page_writes=off"]
        command, kwargs = self._run_as_server([self.bin_dir / "postgres", "-D", self.data,
                                               *options])
        log = open(self.folder / "server.log", "a")
        # A session of its own: kill() ends the server and all its backends at once.
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                        stderr=subprocess.STDOUT, start_new_session=True,
                                        **kwargs)
        log.close()
        deadline = time.monotonic() + START_WAIT_S
        while True:
            if self.process.poll() is not None:
                raise Failure(f"the PostgreSQL server ended at its start:\n{self.log_tail()}")
            ready = self._tool("pg_isready", "-q", "-h", self.sockets, "-p", self.port,
                               check=False)
            if ready.returncode == 0:
                break
            if time.monotonic() > deadline:
                self.kill()
                raise Failure(f"the PostgreSQL server did not answer within {START_WAIT_S} s:\n"
                              f"{self.log_tail()}")
            time.sleep(0.05)
        if first:
            quoted = self.password.replace("'", "''")
            self.psql(f"CREATE ROLE \"{self.user}\" LOGIN PASSWORD '{quoted}'")
            self.psql(f"CREATE DATABASE \"{self.database}\" OWNER \"{self.user}\"")
        return self

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        """Stops the server the fast way (open sessions are ended); killed when it takes
        longer than STOP_WAIT_S."""
        if not self.running():
            return
        os.kill(self.process.pid, signal.SIGINT)
        try:
            self.process.wait(timeout=STOP_WAIT_S)
        except subprocess.TimeoutExpired:
            self.kill()
            return
        self._end_group()

    def kill(self):
        """Ends the server and every backend at once with SIGKILL, as a crash would; the
        next start() recovers the data."""
        if self.process is None:
            return
        self._end_group()
        self.process.wait()

    def _end_group(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        # The backends are gone when no process of the group is left.
        for _ in range(200):
            try:
                os.killpg(self.process.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.01)

    def log_tail(self, lines=20):
        try:
            text = (self.folder / "server.log").read_text(errors="replace")
        except OSError:
            return "(no server log)"
        return "\n".join(text.splitlines()[-lines:])

    def remove(self):
        """Stops the server and removes its folders."""
        try:
            self.stop()
        finally:
            if self.process is not None and self.process.poll() is None:
                self.kill()
            if self.folder is not None:
                shutil.rmtree(self.folder, ignore_errors=True)
                self.folder = None

    def env(self):
        """The variables that tell a command where the server is."""
        return {"KLV_TEST_PG_URL": self.url, "KLV_TEST_PG_BIN": str(self.bin_dir),
                "KLV_TEST_PG_DATA": str(self.data), "KLV_TEST_PG_PORT": str(self.port),
                "KLV_TEST_PG_SOCKET": str(self.sockets),
                "KLV_TEST_PG_CLOSED_PORT": str(free_port())}

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.remove()
            raise

    def __exit__(self, *exc):
        self.remove()


@contextlib.contextmanager
def server_for_test(**kwargs):
    """A started server, removed at the end."""
    with PostgresServer(**kwargs) as server:
        yield server


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m klvtest.postgres",
        description="Runs a command beside a PostgreSQL server of its own and removes the "
                    "server when the command ends.")
    sub = parser.add_subparsers(dest="action", required=True)
    run = sub.add_parser("run", help="run COMMAND with KLV_TEST_PG_URL and friends set")
    run.add_argument("--durable", action="store_true",
                     help="keep the server's flushes to the disk (benchmarks)")
    run.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args(argv)
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command:
        parser.error("no command")
    try:
        with PostgresServer(durable=options.durable) as server:
            env = dict(os.environ)
            env.update(server.env())
            child = subprocess.Popen(command, env=env)
            # A request to end goes to the command; the server goes after it has ended.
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
        print(f"klvtest.postgres: {failure}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
