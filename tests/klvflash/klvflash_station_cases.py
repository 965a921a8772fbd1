#!/usr/bin/env python3
"""klvflash --station against several klvsim instances, one case per run.

usage: klvflash_station_cases.py --list
       klvflash_station_cases.py KLVSIM KLVFLASH DEMO_PACKAGE CASE

The "hub" cases make the instruments visible through a fixture sysfs tree (a temporary
folder given with --x-sys-root and --x-dev-root), each as a CDC ACM port of a USB device
0ABC:1234 with a serial number of its own whose dev entry links to klvsim's
pseudo-terminal. The "wired" cases name the pseudo-terminals with --port.
"""
import hashlib
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from klvtest import cases  # noqa: E402
from klvtest.klvsim import Klvsim  # noqa: E402
from klvtest.lines import Lines  # noqa: E402
from klvtest.processes import kill_process  # noqa: E402
from klvtest.screen import Screen  # noqa: E402
from klvtest.sysfs import SysfsTree  # noqa: E402

FAST = ["--x-settle-slice-ms", "0", "--x-rescan-ms", "100"]
# Holds the transfer on image 2's chunk 5 (its acknowledgement comes 3 s late).
HOLD_TRANSFER = ["--fault", "image2-chunk:5:delay:3000"]
FIRST_INTERRUPT = "no new instruments are taken; the running updates finish."
RUN_WAIT_S = 90
# Every process a case starts, ended when the case ends, whatever happened.
STARTED = []


class Hub(SysfsTree):
    """A sysfs tree with USB serial ports that come and go."""

    def plug(self, index, serial, pty):
        """Sysfs first and the dev entry last, as udev does."""
        return self.acm_port("1-%d" % (index + 1), "ttyACM%d" % index,
                             ("0abc", "1234", serial, "KLV Instrument", "KLV"), pty)

    def unplug(self, index):
        self.remove_usb_port("1-%d" % (index + 1), "ttyACM%d" % index)


class Sim(Klvsim):
    def __init__(self, klvsim, demo, extra):
        super().__init__(klvsim, ["--package", demo, "--timeout", "8"] + extra,
                         stderr=subprocess.DEVNULL)
        STARTED.append(self.process)
        self.pty = self.port

    def field(self, name):
        """A value of klvsim's summary, once it has ended by itself (or was killed after
        RUN_WAIT_S)."""
        try:
            self.wait(RUN_WAIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
        return self.summary().get(name)


class Station:
    def __init__(self, klvflash, args, preexec_fn=None):
        self.proc = subprocess.Popen([klvflash, "--station"] + args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     preexec_fn=preexec_fn)
        STARTED.append(self.proc)
        self.out = Lines(self.proc.stdout)
        self.lines = []
        self.err = ""

    def wait_for(self, text, timeout=30):
        return self.out.seen(text, timeout)

    def finish(self):
        try:
            code = self.proc.wait(timeout=RUN_WAIT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = "killed"
        self.err = self.proc.stderr.read()
        self.lines = self.out.text()
        return code


class Checks:
    def __init__(self):
        self.ok = True

    def expect(self, condition, what):
        if not condition:
            print("FAILED:", what)
            self.ok = False


def read_log(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def case_wired_three(klvsim, klvflash, demo, folder, c):
    """Fixed wiring: three ports named, three instruments updated, one record each."""
    sims = [Sim(klvsim, demo, []) for _ in range(3)]
    log = os.path.join(folder, "bench.jsonl")
    args = ["--yes", "--count", "3", "--package", demo, "--log", log] + FAST
    for sim in sims:
        args += ["--port", sim.pty]
    station = Station(klvflash, args)
    code = station.finish()
    print("\n".join(station.lines))
    c.expect(code == 0, "exit status %r, expected 0" % code)
    c.expect(any(l == "station: 3 updated, 0 failed" for l in station.lines), "summary")
    records = read_log(log)
    c.expect(len(records) == 3, "3 records, got %d" % len(records))
    by_port = {r["port"]: r for r in records}
    for sim in sims:
        c.expect(sim.field("verdict") == "ok", "klvsim on %s: %r" % (sim.pty, sim.field("verdict")))
        c.expect(sim.field("connections") == "1", "one connection on %s" % sim.pty)
        r = by_port.get(sim.pty)
        c.expect(r is not None, "a record for %s" % sim.pty)
        if r is None:
            continue
        c.expect(r["result"]["code"] == 0, "result code 0")
        c.expect(r["usb"] is None and r["serial"] is None, "a pseudo-terminal has no USB ids")
        c.expect(r["model"] == "4B4C5632", "model %r" % r["model"])
        c.expect(r["versions"] == ["R20P-02.00"], "versions %r" % r["versions"])
        c.expect(r["versionsHex"] == ["523230502d30322e3030"], "versionsHex %r" % r["versionsHex"])
        c.expect({k: r["package"].get(k) for k in ("name", "fileSha256", "sha256")} ==
                 {"name": demo, "fileSha256": sha256_of(demo), "sha256": sha256_of(demo)},
                 "package %r" % r["package"])
        c.expect(r["time"].endswith("Z") and "T" in r["time"], "time %r" % r["time"])
        c.expect(list(r["phases"]) == ["found", "connected", "identified", "versions",
                                       "transfer", "finish"], "phases %r" % list(r["phases"]))


def case_hub(klvsim, klvflash, demo, folder, c):
    """A hub: two instruments present at the start (one of a model the package does not
    serve), one plugged in during the run with a fault in the middle of an image, one
    unplugged during its transfer, and the first one coming back after its finish with
    the same serial number: it must not be updated twice."""
    hub = Hub(folder)
    good = Sim(klvsim, demo, [])
    other_model = Sim(klvsim, demo, ["--model", "11223344"])
    hub.plug(0, "SIM0", good.pty)
    hub.plug(1, "SIM1", other_model.pty)
    log = os.path.join(folder, "bench.jsonl")
    station = Station(klvflash, ["--yes", "--wait", "3", "--log", log, "--package", demo,
                                 "--x-sys-root", hub.sys, "--x-dev-root", hub.dev] + FAST)
    c.expect(station.wait_for("(serial SIM0): found"), "SIM0 found")
    faulty = Sim(klvsim, demo, ["--fault", "image1-chunk:3:no-reply"])
    hub.plug(2, "SIM2", faulty.pty)
    vanishing = Sim(klvsim, demo, ["--fault", "image1-chunk:5:gone"])
    hub.plug(3, "SIM3", vanishing.pty)
    # The instrument restarts after its finish and comes back with the same serial number.
    c.expect(station.wait_for("ttyACM0: updated"), "SIM0 updated")
    hub.unplug(0)
    time.sleep(0.5)
    back = Sim(klvsim, demo, [])
    hub.plug(0, "SIM0", back.pty)
    c.expect(station.wait_for("(serial SIM3): found"), "SIM3 found")
    time.sleep(1.0)
    hub.unplug(3)  # the cable of the vanished one is pulled for good
    code = station.finish()
    print("\n".join(station.lines))
    print(station.err)
    c.expect(code == 1, "exit status %r, expected 1 (some failed)" % code)
    c.expect("station: 1 updated, 3 failed (code 3: 2, code 16: 1)" in station.lines,
             "summary line")
    records = {r["serial"]: r for r in read_log(log)}
    c.expect(sorted(records) == ["SIM0", "SIM1", "SIM2", "SIM3"], "records %r" % sorted(records))
    expected = {"SIM0": 0, "SIM1": 16, "SIM2": 3, "SIM3": 3}
    for serial, want in expected.items():
        r = records.get(serial)
        if r is None:
            continue
        c.expect(r["result"]["code"] == want, "%s result %r, expected %d" % (serial, r["result"], want))
        c.expect(r["usb"] == {"vendorId": 0x0ABC, "productId": 0x1234, "id": "0ABC:1234"},
                 "%s usb %r" % (serial, r["usb"]))
        c.expect(r["port"].startswith(hub.dev), "%s port %r" % (serial, r["port"]))
    if "SIM1" in records:
        c.expect(records["SIM1"]["model"] == "11223344", "SIM1 model")
        c.expect("transfer" not in records["SIM1"]["phases"], "SIM1 never transferred")
    c.expect(good.field("verdict") == "ok", "SIM0 verdict %r" % good.field("verdict"))
    c.expect(other_model.field("verdict") == "ok", "SIM1 verdict")
    # A fault that strikes: the instrument's verdict names no host violation.
    c.expect(faulty.field("violations") == "none", "SIM2 violations %r" % faulty.field("violations"))
    c.expect(vanishing.field("violations") == "none", "SIM3 violations")
    c.expect(back.field("connections") == "0",
             "the instrument that came back was talked to: connections %r" % back.field("connections"))


def case_hub_shared_serial(klvsim, klvflash, demo, folder, c):
    """Two instruments present at once with one serial number (a cloned serial): both are
    updated, each recorded, and the operator is told the serial number is not unique."""
    hub = Hub(folder)
    sims = [Sim(klvsim, demo, []) for _ in range(2)]
    for index, sim in enumerate(sims):
        hub.plug(index, "CLONE", sim.pty)
    log = os.path.join(folder, "bench.jsonl")
    station = Station(klvflash, ["--yes", "--wait", "3", "--log", log, "--package", demo,
                                 "--x-sys-root", hub.sys, "--x-dev-root", hub.dev] + FAST)
    code = station.finish()
    print("\n".join(station.lines))
    print(station.err)
    c.expect(code == 0, "exit status %r, expected 0" % code)
    c.expect("station: 2 updated, 0 failed" in station.lines, "summary line")
    c.expect('report the same serial number "CLONE"; each is updated' in station.err,
             "warning about the serial number")
    records = read_log(log)
    c.expect(sorted(r["port"] for r in records) == sorted(os.path.join(hub.dev, "ttyACM%d" % i)
                                                          for i in range(2)),
             "one record per port: %r" % [r["port"] for r in records])
    for sim in sims:
        c.expect(sim.field("verdict") == "ok", "klvsim on %s: %r" % (sim.pty, sim.field("verdict")))


def case_wired_one_device_named_twice(klvsim, klvflash, demo, folder, c):
    """--port through a link and --port of the device itself: one instrument, updated once."""
    sim = Sim(klvsim, demo, [])
    link = os.path.join(folder, "usb-KLV_Instrument_SIM0-if00")
    os.symlink(sim.pty, link)
    log = os.path.join(folder, "bench.jsonl")
    station = Station(klvflash, ["--yes", "--wait", "2", "--log", log, "--package", demo,
                                 "--port", link, "--port", sim.pty] + FAST)
    code = station.finish()
    print("\n".join(station.lines))
    print(station.err)
    c.expect(code == 0, "exit status %r, expected 0" % code)
    c.expect("station: 1 updated, 0 failed" in station.lines, "summary line")
    c.expect("%s is the same device as %s; it is updated once." % (sim.pty, link) in station.err,
             "warning about the second name")
    c.expect(len(read_log(log)) == 1, "one record")
    c.expect(sim.field("connections") == "1", "one connection: %r" % sim.field("connections"))


def case_log_cut_short(klvsim, klvflash, demo, folder, c):
    """The log stops taking records (a file size limit, as a full disk): the file keeps only
    whole lines, each record goes whole to stderr, the station takes no further instrument,
    ends by itself and says how many records were not written (exit status 73)."""
    sims = [Sim(klvsim, demo, []) for _ in range(2)]
    log = os.path.join(folder, "bench.jsonl")
    earlier = '{"earlier":true}\n'
    with open(log, "w") as f:
        f.write(earlier)
    limit = len(earlier) + 100  # a record is several hundred bytes: each write stops part way

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

    args = ["--yes", "--wait", "30", "--log", log, "--no-history", "--package", demo] + FAST
    for sim in sims:
        args += ["--port", sim.pty]
    started = time.monotonic()
    station = Station(klvflash, args, preexec_fn=limit_file_size)
    code = station.finish()
    took = time.monotonic() - started
    print("\n".join(station.lines))
    print(station.err)
    c.expect(code == 73, "exit status %r, expected 73" % code)
    c.expect(took < 20, "ended by itself, not by --wait: %.1f s" % took)
    with open(log) as f:
        c.expect(f.read() == earlier, "the log holds only what it held before")
    printed = [json.loads(l) for l in station.err.splitlines() if l.startswith("{")]
    c.expect(sorted(r["port"] for r in printed) == sorted(s.pty for s in sims),
             "each record printed whole on stderr: %r" % [r.get("port") for r in printed])
    c.expect("takes no further instrument" in station.err, "says why it takes no instrument")
    c.expect("2 records could not be written to %s; each was printed on stderr." % log
             in station.lines, "summary of the lost records")


def case_interrupted_while_waiting(klvsim, klvflash, demo, folder, c):
    hub = Hub(folder)
    station = Station(klvflash, ["--yes", "--x-sys-root", hub.sys, "--x-dev-root", hub.dev] + FAST)
    c.expect(station.wait_for("Waiting for instruments"), "waiting")
    station.proc.send_signal(signal.SIGINT)
    code = station.finish()
    print("\n".join(station.lines))
    c.expect(code == 130, "exit status %r, expected 130" % code)
    c.expect("No instrument was updated." in station.lines, "says nothing was updated")


def case_output_gone(klvsim, klvflash, demo, folder, c):
    """The reader of the station's output ends with the operator's Ctrl-C (a `2>&1 | tee`):
    the running update finishes and its record still reaches the log."""
    sim = Klvsim(klvsim, ["--package", demo, "--timeout", "30"] + HOLD_TRANSFER, trace=True)
    STARTED.append(sim.process)
    log = os.path.join(folder, "bench.jsonl")
    reader, writer = os.pipe()
    proc = subprocess.Popen([klvflash, "--station", "--yes", "--package", demo, "--port", sim.port,
                             "--log", log] + FAST, stdin=subprocess.DEVNULL, stdout=writer,
                            stderr=writer)
    STARTED.append(proc)
    os.close(writer)
    c.expect(sim.trace.wait_for("fault  image2-chunk:5"), "the transfer is held")
    os.close(reader)
    proc.send_signal(signal.SIGINT)
    try:
        code = proc.wait(timeout=RUN_WAIT_S)
    except subprocess.TimeoutExpired:
        code = "still running"
    c.expect(code == 0, "exit status %r, expected 0%s" % (code, " (SIGPIPE)" if code == -signal.SIGPIPE else ""))
    records = read_log(log) if os.path.exists(log) else []
    c.expect([r["result"]["code"] for r in records] == [0], "one record of an update: %r" % records)


def case_new_instrument_on_a_served_port(klvsim, klvflash, demo, folder, c):
    """A named port served once gets another instrument (a new klvsim behind the same
    link): without --again it is not served, and the station says why and what serves it."""
    link = os.path.join(folder, "ttyBENCH")
    first = Klvsim(klvsim, ["--package", demo, "--timeout", "8"], link=link, stderr=subprocess.DEVNULL)
    STARTED.append(first.process)
    c.expect(first.wait_for_link(), "the first instrument's link")
    station = Station(klvflash, ["--yes", "--package", demo, "--port", link, "--wait", "3"] + FAST)
    c.expect(station.wait_for(link + ": updated"), "the first instrument updated")
    first.wait(RUN_WAIT_S)  # it ends after its finish, and its link goes with it
    time.sleep(0.6)  # unplugged long enough for the station's scans (every 0.1 s) to see it
    second = Klvsim(klvsim, ["--package", demo, "--timeout", "8"], link=link, stderr=subprocess.DEVNULL)
    STARTED.append(second.process)
    code = station.finish()
    print("\n".join(station.lines))
    c.expect(code == 0, "exit status %r, expected 0" % code)
    said = [l for l in station.lines if l.startswith(link + ": not served")]
    c.expect(len(said) == 1 and "--again" in said[0], "said once, with --again: %r" % said)
    c.expect(any(l == "station: 1 updated, 0 failed" for l in station.lines), "one update")
    second.stop()


def screen_case(columns, resized=None):
    """The live table on a terminal of columns (resized to resized during the transfer),
    read off the screen: two instruments held in their transfer, one on a slot with a name
    of its own, and a named port that is not there. One Ctrl-C: its warning stays on the
    screen above the table, the table is on the screen once, no line of it wraps, and the
    updates finish."""
    def run(klvsim, klvflash, demo, folder, c):
        sims = [Sim(klvsim, demo, HOLD_TRANSFER) for _ in range(2)]
        missing = os.path.join(folder, "ttyMISSING")
        args = [klvflash, "--station", "--yes", "--package", demo, "--slot", "A1=" + sims[0].pty,
                "--port", sims[1].pty, "--port", missing] + FAST
        screen = Screen(args, folder, columns)
        try:
            check_screen(screen, resized, sims, c)
        finally:
            screen.close()
    return run


def check_screen(screen, resized, sims, c):
    def table_lines(lines):
        return [l for l in lines if l.startswith("PORT ") or "ttyMISSING" in l
                or any(os.path.basename(sim.pty) in l for sim in sims) and not l.startswith("  ")]

    def check_table(lines, when):
        headings = [l for l in lines if l.startswith("PORT ")]
        c.expect(len(headings) == 1, "%s: the table once on the screen, %d headings" % (when, len(headings)))
        for line in table_lines(lines):
            c.expect(len(line) < screen.columns, "%s: a line of %d columns on %d: %r"
                     % (when, len(line), screen.columns, line))
        waiting = [l for l in lines if "ttyMISSING" in l]
        c.expect(waiting and "waiting" in waiting[-1], "%s: the missing port waits: %r" % (when, waiting))

    c.expect(screen.seen("transfer"), "the transfer shows in the table")
    time.sleep(0.5)
    if resized:
        screen.resize(resized)
        time.sleep(1.0)
    screen.ctrl_c()
    time.sleep(1.0)
    during = screen.lines()
    print("-- on the screen after Ctrl-C (%d columns) --" % screen.columns)
    print("\n".join(during))
    c.expect(any(FIRST_INTERRUPT in l for l in during), "the warning is on the screen")
    check_table(during, "during")
    c.expect(any(l.startswith("A1 ") for l in table_lines(during)), "the slot shows by its name")

    status = screen.status()
    final = screen.lines()
    print("-- at the end --")
    print("\n".join(final))
    c.expect(status == 0, "exit status %r, expected 0" % status)
    c.expect(any(FIRST_INTERRUPT in l for l in final), "the warning stays on the screen")
    check_table(final, "at the end")
    c.expect("station: 2 updated, 0 failed" in final, "the summary")
    c.expect(any(l.startswith("  A1 ") and l.endswith("updated") for l in final), "the slot in the summary")
    coloured = [l for l in screen.lines(escapes=True) if "32mupdated" in l]
    c.expect(len(coloured) == 2, "both results green with the word: %r" % coloured)


def refusal(args, status, message):
    def run(klvsim, klvflash, demo, folder, c):
        full = [a.replace("{folder}", folder).replace("{demo}", demo) for a in args]
        proc = subprocess.run([klvflash] + full, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=30)
        print(proc.stdout, proc.stderr)
        c.expect(proc.returncode == status, "exit status %r, expected %d" % (proc.returncode, status))
        c.expect(message in proc.stderr, "message %r" % message)
        c.expect(os.listdir(folder) == ["dir"], "nothing written: %r" % os.listdir(folder))
    return run


CASES = {
    "wired_three": case_wired_three,
    "hub": case_hub,
    "hub_shared_serial": case_hub_shared_serial,
    "wired_one_device_named_twice": case_wired_one_device_named_twice,
    "log_cut_short": case_log_cut_short,
    "interrupted_while_waiting": case_interrupted_while_waiting,
    "new_instrument_on_a_served_port": case_new_instrument_on_a_served_port,
    "output_gone": case_output_gone,
    "screen_60_columns": screen_case(60),
    "screen_80_columns": screen_case(80),
    "screen_160_columns": screen_case(160),
    "screen_resized_from_160_to_60": screen_case(160, resized=60),
    "slot_needs_station": refusal(["--slot", "A1=/dev/ttyS0", "--yes"], 64, "--station"),
    "refuses_a_slot_without_a_name": refusal(["--station", "--yes", "--slot", "/dev/ttyS0"], 64,
                                             "NAME=PORT"),
    "refuses_a_port_that_is_no_terminal": refusal(["--station", "--yes", "--port", "/dev/null"], 64,
                                                  "/dev/null"),
    "refuses_a_folder_as_log": refusal(["--station", "--yes", "--log", "{folder}/dir"], 64,
                                       "is a directory"),
    "refuses_an_empty_log": refusal(["--station", "--yes", "--log", ""], 64, "--log"),
    "refuses_json": refusal(["--station", "--yes", "--json"], 64, "--log FILE"),
    "again_needs_station": refusal(["--again", "--yes"], 64, "--station"),
    "refuses_the_package_as_log": refusal(["--station", "--yes", "--package", "{demo}",
                                           "--log", "{demo}"], 64, "is the package"),
}


def run_case(argv):
    klvsim, klvflash, demo, name = argv[:4]
    folder = tempfile.mkdtemp(prefix="klvflash-station-")
    os.makedirs(os.path.join(folder, "dir"))
    checks = Checks()
    try:
        CASES[name](klvsim, klvflash, demo, folder, checks)
    finally:
        for proc in STARTED:
            kill_process(proc)
        shutil.rmtree(folder, ignore_errors=True)
    print("PASS" if checks.ok else "FAIL")
    return 0 if checks.ok else 1


if __name__ == "__main__":
    sys.exit(cases.main(CASES, run_case))
