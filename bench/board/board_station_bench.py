#!/usr/bin/env python3
"""The processor time of klvflash --station with its board served and 5 pages open, beside
the same station without --serve.

usage: board_station_bench.py [BUILD_DIR] [INSTRUMENTS] [ROUNDS]   (default build/linux, 8, 2)

Each run updates INSTRUMENTS simulated instruments (klvsim over the USB full-speed link
model, on pseudo-terminals named with --port) with the demo package and no history. With
--serve, 5 pages read /api/events from the start to the end (in this script's threads, so
their cost is not klvflash's). Prints klvflash's wall time and processor time (user +
system, from the kernel's accounting of the child) for every run, alternating the two
kinds ROUNDS times, then the medians and their ratio; checks nothing.
"""
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def page(url, stop, counts, index):
    """Reads the event stream until it ends or stop is set; counts the events."""
    for _ in range(100):  # the board comes up a moment after klvflash starts
        try:
            stream = urllib.request.urlopen(url, timeout=5)
            break
        except OSError:
            time.sleep(0.05)
    else:
        return
    with stream:
        while not stop.is_set():
            line = stream.readline()
            if not line:
                break
            if line.startswith(b"event: station"):
                counts[index] += 1


def run(build, demo, count, serve):
    sims = []
    for _ in range(count):
        proc = subprocess.Popen([os.path.join(build, "bin", "klvsim"), "--package", demo,
                                 "--link-model", "full-speed", "--timeout", "60"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        sims.append((proc, proc.stdout.readline().strip()))
    args = [os.path.join(build, "bin", "klvflash"), "--station", "--yes", "--count", str(count),
            "--package", demo, "--no-history", "--x-settle-slice-ms", "0"]
    for _, pty in sims:
        args += ["--port", pty]
    port = free_port()
    if serve:
        args += ["--serve", str(port)]
    stop = threading.Event()
    counts = [0] * 5
    started = time.monotonic()
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    pages = []
    if serve:
        for i in range(5):
            t = threading.Thread(target=page, args=("http://127.0.0.1:%d/api/events" % port,
                                                    stop, counts, i), daemon=True)
            t.start()
            pages.append(t)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - started
    stop.set()
    for t in pages:
        t.join(timeout=5)
    for sim, _ in sims:
        try:
            sim.wait(timeout=30)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()
    return wall, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status), counts


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/linux"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    demo = os.path.join(build, "res", "demo", "demo.klvpkg")
    print("board_station_bench: %d instruments over the full-speed link model, %d rounds"
          % (count, rounds))
    figures = {False: [], True: []}
    for _ in range(rounds):
        for serve in (False, True):
            wall, cpu, code, counts = run(build, demo, count, serve)
            figures[serve].append((wall, cpu))
            print("  %-27s exit %d, wall %.2f s, klvflash processor %.3f s%s" % (
                "with --serve and 5 pages:" if serve else "without --serve:", code, wall, cpu,
                ", events per page %s" % counts if serve else ""), flush=True)
    wall = {k: statistics.median(w for w, _ in v) for k, v in figures.items()}
    cpu = {k: statistics.median(c for _, c in v) for k, v in figures.items()}
    print("  medians: wall %.2f s without, %.2f s with (%.3f x); processor %.3f s without, "
          "%.3f s with (%.3f x)" % (wall[False], wall[True], wall[True] / wall[False],
                                     cpu[False], cpu[True], cpu[True] / cpu[False]))


if __name__ == "__main__":
    main()
