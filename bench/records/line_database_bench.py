#!/usr/bin/env python3
"""Figures of the line's database: sending a backlog of attempt records (one Send of
COUNT records, as a station does after a long time without the server) beside a COPY of
exactly the same rows into the same table, on a PostgreSQL server of the run's own with
its flushes to the disk on. Goal: the Send takes at most about 3 times the COPY.

usage: line_database_bench.py [BUILD_DIR] [COUNT]      (default build/linux, 10000)

Each of ROUNDS rounds starts from an empty table: the Send (timed inside the bench
program, from the call to its return), then the table's rows written out with psql's
\\copy, the table emptied and the rows read back with \\copy ... FROM (timed by psql's
\\timing, the COPY statement alone). It prints figures and checks nothing.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "support"))
from klvtest.postgres import PostgresServer  # noqa: E402

ROUNDS = 5


def psql(server, sql):
    env = dict(os.environ, PGPASSWORD=server.password)
    result = subprocess.run([str(server.bin_dir / "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                             server.url, "-c", "\\timing on", "-c", sql],
                            capture_output=True, text=True, env=env, check=True)
    return result.stdout


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/linux"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    bench = os.path.join(build, "bin", "line_database_bench")
    sends, copies = [], []
    with PostgresServer(durable=True) as server, tempfile.TemporaryDirectory() as work:
        rows = os.path.join(work, "rows.csv")
        os.chmod(work, 0o755)
        for _ in range(ROUNDS):
            server.psql("DROP TABLE IF EXISTS klv_confirmation, klv_attempt, klv_schema",
                        database=server.database)
            out = subprocess.run([bench, server.url, str(count)], capture_output=True,
                                 text=True, check=True).stdout
            sends.append(float(re.search(r"send_seconds (\S+)", out).group(1)))
            psql(server, f"\\copy klv_attempt TO '{rows}' WITH (FORMAT csv)")
            psql(server, "TRUNCATE klv_attempt CASCADE")
            out = psql(server, f"\\copy klv_attempt FROM '{rows}' WITH (FORMAT csv)")
            copies.append(float(re.findall(r"Time: ([0-9.]+) ms", out)[-1]) / 1000)
            assert server.psql("SELECT count(*) FROM klv_attempt", database=server.database).strip() == str(count)
    send, copy = statistics.median(sends), statistics.median(copies)
    print(f"{count} attempt records, {ROUNDS} rounds, medians:")
    print(f"  Send (INSERT ... SELECT from one bound JSON parameter per 1000 rows): "
          f"{send:.3f} s ({count / send:.0f} records/s)")
    print(f"  COPY of the same rows (psql \\copy FROM a CSV file):                 "
          f"{copy:.3f} s ({count / copy:.0f} records/s)")
    print(f"  Send / COPY: {send / copy:.2f}")
    print("  all rounds: send " + " ".join(f"{s:.3f}" for s in sends) +
          "; copy " + " ".join(f"{c:.3f}" for c in copies))


if __name__ == "__main__":
    main()
