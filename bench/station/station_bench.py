#!/usr/bin/env python3
"""Figures of klvflash over a USB full-speed link model (klvsim --link-model full-speed).

usage: station_bench.py [BUILD_DIR]        (default build/linux)

1. One update with klvflash over the link model, for two packet sizes: the time from the
   host's first packet to the last reply beside the model's own minimum for the same
   packets (the figure klvsim prints on its "link:" line). Goal: the host adds at most 2 %.
2. The station updating 1, 4 and 8 simulated instruments at once with the demo package
   over the same link model, the real finish wait (about 10 s) included: the wall time
   for N beside the time for one in the same run, and the processor time klvflash used
   per instrument. Goal: 8 instruments in at most 1.3 times the time of one.
3. The station of 8 with the line's database (a PostgreSQL server of the bench's own,
   fsync on) beside the same station with the local history alone, twice each, in turns.
   Goal: at most 1.02 times the time without.

It prints figures and checks nothing.
"""
import os
import resource
import subprocess
import sys
import time


def start_sims(klvsim, package, count, max_packet):
    sims = []
    for _ in range(count):
        proc = subprocess.Popen([klvsim, "--package", package, "--link-model", "full-speed",
                                 "--max-packet", str(max_packet), "--timeout", "60"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        sims.append((proc, proc.stdout.readline().strip()))
    return sims


def sim_report(proc):
    out, _ = proc.communicate(timeout=120)
    return out


def run_timed(args):
    """Wall seconds and the child's processor seconds (user + system)."""
    start = time.monotonic()
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_utime + usage.ru_stime, code


def single(klvsim, klvflash, package, max_packet):
    [(proc, pty)] = start_sims(klvsim, package, 1, max_packet)
    _, _, code = run_timed([klvflash, "--port", pty, "--package", package, "--yes",
                            "--no-history", "--x-settle-slice-ms", "0"])
    report = sim_report(proc)
    link = next((l for l in report.splitlines() if l.startswith("link: ")), "link: (none)")
    verdict = next((l for l in report.splitlines() if l.startswith("verdict: ")), "verdict: ?")
    print("  max packet %5d: %s; klvflash exit %d, %s" % (max_packet, link[6:], code, verdict))


def station(klvsim, klvflash, package, count, records=("--no-history",)):
    sims = start_sims(klvsim, package, count, 1024)
    args = [klvflash, "--station", "--yes", *records, "--package", package, "--count", str(count)]
    for _, pty in sims:
        args += ["--port", pty]
    wall, cpu, code = run_timed(args)
    verdicts = [next((l for l in sim_report(p).splitlines() if l.startswith("verdict: ")), "?")
                for p, _ in sims]
    ok = sum(v == "verdict: ok" for v in verdicts)
    return wall, cpu, code, ok


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/linux"
    klvsim = os.path.join(build, "bin", "klvsim")
    klvflash = os.path.join(build, "bin", "klvflash")
    package = os.path.join(build, "res", "demo", "demo.klvpkg")
    print("one update over the full-speed link model (finish wait cut short):")
    for max_packet in (1024, 65535):
        single(klvsim, klvflash, package, max_packet)
    print("the station, N instruments at once, real finish wait, max packet 1024:")
    one = None
    for count in (1, 4, 8):
        wall, cpu, code, ok = station(klvsim, klvflash, package, count)
        one = one or wall
        print("  N=%d: %.2f s (%.2f x one), klvflash CPU %.3f s = %.3f s per instrument, "
              "exit %d, %d of %d verdicts ok" % (count, wall, wall / one, cpu, cpu / count,
                                                 code, ok, count))
    print("the station of 8 with the line's database beside it with the local history alone:")
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    "tests", "support"))
    from klvtest.postgres import PostgresServer
    import tempfile
    folder = tempfile.mkdtemp(prefix="klv-station-bench-")
    try:
        with PostgresServer(durable=True) as server:
            subprocess.run([klvflash, "db", "init", "--db", server.url], check=True,
                           stdout=subprocess.DEVNULL)
            walls = {"history": [], "history + db": []}
            for turn in range(2):
                for name in walls:
                    history = os.path.join(folder, "%s-%d.sqlite3" % (name[:7], turn))
                    records = ["--history", history]
                    if name != "history":
                        records += ["--db", server.url]
                    wall, cpu, code, ok = station(klvsim, klvflash, package, 8, records)
                    walls[name].append(wall)
                    print("  %-13s %.2f s, klvflash CPU %.3f s, exit %d, %d of 8 verdicts ok" %
                          (name, wall, cpu, code, ok))
            rows = server.psql("select count(*) from klv_attempt", database=server.database)
            plain = sum(walls["history"]) / 2
            with_db = sum(walls["history + db"]) / 2
            print("  mean %.2f s with the database, %.2f s without: %.3f x; %s rows in it" %
                  (with_db, plain, with_db / plain, rows.strip()))
    finally:
        import shutil
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
