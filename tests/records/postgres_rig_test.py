#!/usr/bin/env python3
"""The test PostgreSQL rig (tests/support/klvtest/postgres.py) does what the tests rely on:
a password is checked over TCP, a server killed mid-run starts again on the same port with
its committed data, and nothing is left behind: no process, no folder."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from klvtest import Failure  # noqa: E402
from klvtest.postgres import PostgresServer  # noqa: E402


def psql(server, url, sql):
    return subprocess.run([str(server.bin_dir / "psql"), "-X", "-A", "-t", url, "-c", sql],
                          capture_output=True, text=True, env=dict(os.environ, PGPASSWORD=""))


def group_alive(pid):
    try:
        os.killpg(pid, 0)
        return True
    except ProcessLookupError:
        return False


def main():
    server = PostgresServer()
    with server:
        folder, port, pid = server.folder, server.port, server.process.pid
        ok = psql(server, server.url, "CREATE TABLE t (v int); INSERT INTO t VALUES (7)")
        if ok.returncode != 0:
            raise Failure(f"the test's role cannot write: {ok.stderr}")
        wrong = server.url.replace(f":{server.password}@", ":wrong@")
        refused = psql(server, wrong, "SELECT 1")
        if refused.returncode == 0 or "password authentication failed" not in refused.stderr:
            raise Failure(f"a wrong password was not refused: {refused.stderr}")
        server.kill()
        if group_alive(pid):
            raise Failure("a process of the killed server is still there")
        if psql(server, server.url, "SELECT 1").returncode == 0:
            raise Failure("the killed server still answers")
        server.start()
        if server.port != port:
            raise Failure(f"the server came back on port {server.port}, not {port}")
        back = psql(server, server.url, "SELECT v FROM t")
        if back.stdout.strip() != "7":
            raise Failure(f"the committed row is gone after the restart: {back.stdout}{back.stderr}")
        pid = server.process.pid
    if folder.exists():
        raise Failure(f"{folder} is still there")
    if group_alive(pid):
        raise Failure("a process of the server is still there after the end")
    print("rig: refused a wrong password, came back after a kill with its data, left nothing")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print(f"FAIL: {failure}")
        sys.exit(1)
