#!/usr/bin/env python3
"""The records of klvflash's attempts: the local history and the line's PostgreSQL database,
against klvsim instruments and a PostgreSQL server of the case's own.

usage: klvflash_records_cases.py --list
       klvflash_records_cases.py KLVSIM KLVFLASH DEMO_PACKAGE CASE

Each case starts its own server (Debian's postgresql: initdb into a temporary folder, a
free port, password authentication over TCP) and removes it at the end.
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from klvtest import cases  # noqa: E402
from klvtest.postgres import PostgresServer  # noqa: E402
from klvtest.processes import kill_process  # noqa: E402
import klvflash_station_cases as station_cases  # noqa: E402
from klvflash_station_cases import FAST, Checks, Hub, Sim, Station  # noqa: E402

STARTED = station_cases.STARTED


def run(klvflash, args, timeout=60, env=None):
    """klvflash ARGS to its end: (exit status, stdout, stderr)."""
    result = subprocess.run([klvflash] + args, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=timeout, env=env)
    return (result.returncode, result.stdout.decode("utf-8", "replace"),
            result.stderr.decode("utf-8", "replace"))


def history(klvflash, args):
    """The records `klvflash history --json ARGS` lists, newest first."""
    code, out, err = run(klvflash, ["history", "--json"] + args)
    if code != 0:
        raise AssertionError("klvflash history %r: exit %d: %s" % (args, code, err))
    return json.loads(out)["records"]


def hub_station(klvflash, hub, demo, extra):
    return Station(klvflash, ["--yes", "--package", demo, "--x-sys-root", hub.sys,
                              "--x-dev-root", hub.dev] + FAST + extra)


def init_db(klvflash, server, c):
    code, out, err = run(klvflash, ["db", "init", "--db", server.url])
    c.expect(code == 0, "db init: exit %d, %s" % (code, err))


def db_ids(server):
    out = server.psql("select id from klv_attempt order by id", database=server.database)
    return [line for line in out.split() if line]


def comparable(record):
    """A record as both stores give it back (the local one may know more of a text's bytes
    than PostgreSQL can hold; both give the hex forms)."""
    return json.dumps(record, sort_keys=True)


def case_station_db_equals_history(klvsim, klvflash, demo, folder, c):
    """A station of three instruments (one of a model the package does not serve) with the
    line's database: every record is there once, equal field by field to the local history's,
    and the table's last line says that none waits."""
    with PostgresServer() as server:
        init_db(klvflash, server, c)
        hub = Hub(folder)
        sims = [Sim(klvsim, demo, []), Sim(klvsim, demo, ["--model", "11223344"]),
                Sim(klvsim, demo, [])]
        for index, sim in enumerate(sims):
            hub.plug(index, "SIM%d" % index, sim.pty)
        local = os.path.join(folder, "history.sqlite3")
        station = hub_station(klvflash, hub, demo, ["--count", "3", "--history", local,
                                                    "--db", server.url,
                                                    "--station-name", "bench-7",
                                                    "--operator", "ada"])
        code = station.finish()
        print("\n".join(station.lines))
        print(station.err)
        c.expect(code == 1, "exit status %r, expected 1 (one of another model)" % code)
        c.expect("line database: every record sent" in station.lines,
                 "the summary says that no record waits")
        mine = history(klvflash, ["--history", local])
        line = history(klvflash, ["--db", server.url])
        c.expect(len(mine) == 3, "3 local records, got %d" % len(mine))
        # Attempts that started in the same millisecond may come in either order.
        c.expect(sorted(comparable(r) for r in mine) == sorted(comparable(r) for r in line),
                 "the line's records equal the local ones:\n%s\n%s" % (mine, line))
        c.expect([r["started"] for r in mine] == sorted((r["started"] for r in mine), reverse=True),
                 "newest first")
        c.expect(sorted(r["id"] for r in mine) == db_ids(server), "the ids in PostgreSQL")
        for r in mine:
            c.expect(r["station"] == "bench-7" and r["operator"] == "ada",
                     "station and operator %r %r" % (r["station"], r["operator"]))
            c.expect(r["tool"].startswith("klvflash "), "tool %r" % r["tool"])
            c.expect(r["ended"] >= r["started"], "ended after started")
        codes = sorted(r["result"]["code"] for r in mine)
        c.expect(codes == [0, 0, 16], "result codes %r" % codes)
        # The typed columns hold what a person queries without JSON functions.
        rows = server.psql("select serial, result_code, station, vendor_id, product_id "
                           "from klv_attempt order by serial", database=server.database)
        c.expect(rows.split() == ["SIM0|0|bench-7|2748|4660", "SIM1|16|bench-7|2748|4660",
                                  "SIM2|0|bench-7|2748|4660"], "typed columns %r" % rows)


def case_server_down_then_up(klvsim, klvflash, demo, folder, c):
    """The server is down when the station starts: the operator is told once, the updates go
    on, and once the server is back every record arrives, once."""
    with PostgresServer() as server:
        init_db(klvflash, server, c)
        server.stop()
        hub = Hub(folder)
        local = os.path.join(folder, "history.sqlite3")
        first = Sim(klvsim, demo, [])
        hub.plug(0, "SIM0", first.pty)
        station = hub_station(klvflash, hub, demo, ["--wait", "4", "--history", local,
                                                    "--db", server.url])
        c.expect(station.wait_for("ttyACM0: updated", 30), "SIM0 updated with the server down")
        server.start()
        second = Sim(klvsim, demo, [])
        hub.plug(1, "SIM1", second.pty)
        code = station.finish()
        print("\n".join(station.lines))
        print(station.err)
        c.expect(code == 0, "exit status %r" % code)
        c.expect(station.err.count("does not answer") == 1, "told once that it does not answer")
        c.expect("answers again" in station.err, "told that it is back")
        mine = sorted(r["id"] for r in history(klvflash, ["--history", local]))
        c.expect(len(mine) == 2 and mine == db_ids(server), "every record once: %r" % mine)


def case_server_killed_mid_run(klvsim, klvflash, demo, folder, c):
    """The server is killed (as by a power cut) while the station runs and started again:
    every record arrives exactly once, and no update was stopped."""
    # Commits on the disk before they are confirmed, as a line's server keeps them: a server
    # that confirms before (synchronous_commit off) may lose confirmed records when killed.
    with PostgresServer(durable=True) as server:
        init_db(klvflash, server, c)
        hub = Hub(folder)
        local = os.path.join(folder, "history.sqlite3")
        sims = [Sim(klvsim, demo, []) for _ in range(2)]
        for index, sim in enumerate(sims):
            hub.plug(index, "SIM%d" % index, sim.pty)
        station = hub_station(klvflash, hub, demo, ["--wait", "4", "--history", local,
                                                    "--db", server.url])
        c.expect(station.wait_for("ttyACM1: updated", 30), "the first two updated")
        server.kill()
        later = [Sim(klvsim, demo, []) for _ in range(2)]
        for index, sim in enumerate(later):
            hub.plug(2 + index, "SIM%d" % (2 + index), sim.pty)
        c.expect(station.wait_for("ttyACM3: updated", 30), "updated with the server gone")
        server.start()
        code = station.finish()
        print("\n".join(station.lines))
        print(station.err)
        c.expect(code == 0, "exit status %r" % code)
        mine = sorted(r["id"] for r in history(klvflash, ["--history", local]))
        c.expect(len(mine) == 4, "4 local records: %r" % mine)
        c.expect(mine == db_ids(server), "each record once in PostgreSQL")
        for sim in sims + later:
            c.expect(sim.field("verdict") == "ok", "klvsim %s: %r" % (sim.pty, sim.field("verdict")))


def case_two_stations_at_once(klvsim, klvflash, demo, folder, c):
    """Two stations of a line write to one database at the same time."""
    with PostgresServer() as server:
        init_db(klvflash, server, c)
        stations = []
        for n in range(2):
            hub = Hub(os.path.join(folder, "hub%d" % n))
            for index in range(2):
                sim = Sim(klvsim, demo, [])
                hub.plug(index, "S%d-%d" % (n, index), sim.pty)
            local = os.path.join(folder, "history%d.sqlite3" % n)
            stations.append((local, hub_station(klvflash, hub, demo, [
                "--count", "2", "--history", local, "--db", server.url,
                "--station-name", "station-%d" % n])))
        for local, station in stations:
            code = station.finish()
            c.expect(code == 0, "exit status %r: %s" % (code, station.err))
        rows = server.psql("select station, count(*) from klv_attempt group by station "
                           "order by station", database=server.database)
        c.expect(rows.split() == ["station-0|2", "station-1|2"], "rows per station %r" % rows)


def case_push_after_a_run_without_server(klvsim, klvflash, demo, folder, c):
    """A single update while the line's database is down keeps its record waiting, says so,
    and `db push` sends it later; a second push sends nothing again."""
    with PostgresServer() as server:
        init_db(klvflash, server, c)
        server.stop()
        local = os.path.join(folder, "history.sqlite3")
        sim = Sim(klvsim, demo, [])
        code, out, err = run(klvflash, ["--port", sim.pty, "--yes", "--package", demo,
                                        "--history", local, "--db", server.url] + FAST[:2],
                             timeout=120)
        print(out, err)
        c.expect(code == 0, "the update itself succeeded: exit %d" % code)
        c.expect("1 record waits for the line's database" in err, "says that the record waits")
        code, out, err = run(klvflash, ["db", "push", "--db", server.url, "--history", local])
        c.expect(code == 75, "push with the server down: exit %d, %s" % (code, err))
        server.start()
        code, out, err = run(klvflash, ["db", "push", "--db", server.url, "--history", local])
        print(out, err)
        c.expect(code == 0 and "1 record sent" in out, "push: exit %d, %s" % (code, out))
        code, out, err = run(klvflash, ["db", "push", "--db", server.url, "--history", local])
        c.expect(code == 0 and "0 records sent" in out, "second push: %s" % out)
        c.expect(len(db_ids(server)) == 1, "one row")


def case_settings_refused_at_start(klvsim, klvflash, demo, folder, c):
    """A wrong password, a database without the tables and tables of a newer klvflash are
    refused before any port is opened, with what to do."""
    with PostgresServer() as server:
        bad_password = server.url.replace(":secret@", ":wrong@")
        cases_ = [("wrong password", bad_password, 78, "password"),
                  ("no tables", server.url, 78, "db init")]
        for what, url, want, text in cases_:
            sim = Sim(klvsim, demo, [])
            local = os.path.join(folder, "h-%s.sqlite3" % what.replace(" ", "-"))
            code, out, err = run(klvflash, ["--port", sim.pty, "--yes", "--package", demo,
                                            "--history", local, "--db", url])
            c.expect(code == want, "%s: exit %d, expected %d: %s" % (what, code, want, err))
            c.expect(text in err, "%s: the message names %r: %s" % (what, text, err))
            c.expect("secret" not in err and "wrong" not in err.replace("wrong password", ""),
                     "%s: no password shown: %s" % (what, err))
            sim.end()
            c.expect(sim.summary().get("connections") == "0",
                     "%s: the instrument was not talked to" % what)
        init_db(klvflash, server, c)
        server.psql("update klv_schema set version = 99", database=server.database)
        code, out, err = run(klvflash, ["db", "push", "--db", server.url,
                                        "--history", os.path.join(folder, "h.sqlite3")])
        c.expect(code == 78 and "newer" in err, "a newer schema: exit %d, %s" % (code, err))


def case_hostile_values(klvsim, klvflash, demo, folder, c):
    """Quotes, control bytes and bytes that are not UTF-8 in an instrument's version texts
    are stored in both places and shown without their control bytes."""
    hostile = b"R20P-02.00'; drop table klv_attempt; --\x1b[2J\x07\xff\xfe\""
    with PostgresServer() as server:
        init_db(klvflash, server, c)
        local = os.path.join(folder, "history.sqlite3")
        bad = subprocess.Popen([klvsim.encode(), b"--package", demo.encode(), b"--timeout", b"8",
                                b"--fw-version", hostile], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        STARTED.append(bad)
        pty = bad.stdout.readline().decode().strip()
        code, out, err = run(klvflash, ["--port", pty, "--yes", "--package", demo,
                                        "--history", local, "--db", server.url])
        print(out, err)
        c.expect(code == 0, "the version starts as the package asks: exit %d" % code)
        mine = history(klvflash, ["--history", local])
        line = history(klvflash, ["--db", server.url])
        c.expect(len(mine) == 1 and len(line) == 1, "one record each")
        if mine and line:
            c.expect(mine[0]["versionsHex"] == [hostile.hex()], "exact bytes kept locally")
            c.expect(line[0]["versionsHex"] == mine[0]["versionsHex"],
                     "exact bytes kept in PostgreSQL: %r" % line[0]["versionsHex"])
        c.expect(db_ids(server) != [], "the table is still there")
        for form in ([], ["--csv"]):
            code, out, err = run(klvflash, ["history", "--history", local] + form)
            c.expect(code == 0, "history %r: exit %d" % (form, code))
            c.expect("\x1b" not in out and "\x07" not in out,
                     "history %r shows no control bytes: %r" % (form, out))


def case_history_that_cannot_be_used(klvsim, klvflash, demo, folder, c):
    """A history that is damaged, or whose place cannot be written, stops a single update
    before its port is opened, with a message that says what to do."""
    damaged = os.path.join(folder, "damaged.sqlite3")
    with open(damaged, "wb") as f:
        f.write(b"this is no database at all" * 100)
    blocker = os.path.join(folder, "a-file")
    with open(blocker, "w") as f:
        f.write("x")
    for what, path, text in [("damaged", damaged, "damaged"),
                             ("no place", os.path.join(blocker, "history.sqlite3"),
                              "--no-history")]:
        sim = Sim(klvsim, demo, [])
        code, out, err = run(klvflash, ["--port", sim.pty, "--yes", "--package", demo,
                                        "--history", path])
        c.expect(code == 73, "%s: exit %d, expected 73: %s" % (what, code, err))
        c.expect(text in err, "%s: message %r" % (what, err))
        sim.end()
        c.expect(sim.summary().get("connections") == "0", "%s: port not used" % what)
    with open(damaged, "rb") as f:
        c.expect(f.read() == b"this is no database at all" * 100, "the damaged file is untouched")
    # A disk that takes nothing more (a file size limit of a few bytes acts the same).
    sim = Sim(klvsim, demo, [])
    full = subprocess.run([klvflash, "--port", sim.pty, "--yes", "--package", demo, "--history",
                           os.path.join(folder, "full.sqlite3")], capture_output=True, text=True,
                          timeout=60, preexec_fn=lambda: resource.setrlimit(
                              resource.RLIMIT_FSIZE, (16, resource.RLIM_INFINITY)))
    c.expect(full.returncode == 73, "full disk: exit %d: %s" % (full.returncode, full.stderr))
    c.expect("full.sqlite3" in full.stderr, "full disk: the message names the file: %s" % full.stderr)
    sim.end()
    c.expect(sim.summary().get("connections") == "0", "full disk: port not used")


def case_station_history_fills_up(klvsim, klvflash, demo, folder, c):
    """The history stops taking records in the middle of a station's run (a file size limit,
    as a full disk): no record is lost (each is in the history or printed whole on stderr),
    the station takes no further instrument and ends with status 73."""
    local = os.path.join(folder, "history.sqlite3")
    code, _, err = run(klvflash, ["history", "--history", local])  # made without the limit
    c.expect(code == 0, "history made: %s" % err)
    sims = [Sim(klvsim, demo, []) for _ in range(3)]
    args = ["--station", "--yes", "--wait", "30", "--history", local, "--package", demo] + FAST
    for sim in sims:
        args += ["--port", sim.pty]
    limit = os.path.getsize(local) + 16 * 1024  # the write-ahead log soon outgrows it
    started = time.monotonic()
    proc = subprocess.run([klvflash] + args, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=120, preexec_fn=lambda: resource.setrlimit(
                              resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY)))
    print(proc.stdout, proc.stderr)
    c.expect(proc.returncode == 73, "exit status %d, expected 73" % proc.returncode)
    c.expect(time.monotonic() - started < 25, "ended by itself, not by --wait")
    c.expect("takes no further instrument" in proc.stderr, "says why it takes no instrument")
    printed = [json.loads(l) for l in proc.stderr.splitlines() if l.startswith("{")]
    kept = history(klvflash, ["--history", local])
    ids = [r["id"] for r in printed] + [r["id"] for r in kept]
    c.expect(len(printed) >= 1, "at least one record did not fit and was printed")
    c.expect(len(ids) == 3 and len(set(ids)) == 3,
             "each of the 3 records kept or printed, once: %d printed, %d kept" %
             (len(printed), len(kept)))


def case_history_command(klvsim, klvflash, demo, folder, c):
    """klvflash history: newest first, the filters, the three forms; --info records nothing
    and a NO at the question is recorded with 65."""
    local = os.path.join(folder, "history.sqlite3")
    for extra, want in ([], 0), (["--model", "11223344"], 16):
        sim = Sim(klvsim, demo, extra)
        code, out, err = run(klvflash, ["--port", sim.pty, "--yes", "--package", demo,
                                        "--history", local])
        c.expect(code == want, "update: exit %d, expected %d" % (code, want))
    sim = Sim(klvsim, demo, [])
    code, _, _ = run(klvflash, ["--port", sim.pty, "--info", "--package", demo,
                                "--history", local])
    c.expect(code == 0, "--info exit %d" % code)
    sim = Sim(klvsim, demo, [])
    declined = subprocess.run([klvflash, "--port", sim.pty, "--package", demo, "--history", local],
                              input=b"NO\n", capture_output=True, timeout=60)
    c.expect(declined.returncode == 65, "NO: exit %d" % declined.returncode)
    records = history(klvflash, ["--history", local])
    c.expect([r["result"]["code"] for r in records] == [65, 16, 0],
             "newest first, --info not recorded: %r" % [r["result"]["code"] for r in records])
    c.expect([r["result"]["code"] for r in history(klvflash, ["--history", local, "--failed"])]
             == [65, 16], "--failed")
    c.expect(len(history(klvflash, ["--history", local, "--limit", "1"])) == 1, "--limit")
    c.expect(history(klvflash, ["--history", local, "--since", "2999-01-01"]) == [], "--since")
    code, out, err = run(klvflash, ["history", "--history", local, "--csv"])
    c.expect(code == 0 and out.startswith("id,started,ended,station,operator"), "csv header")
    c.expect(len(out.strip().splitlines()) == 4, "csv: a line per record")
    code, out, err = run(klvflash, ["history", "--history", local])
    c.expect(code == 0 and out.splitlines()[0].startswith("STARTED (UTC)"), "table: %s" % out)
    # Where the records go is checked before anything else: nothing of these reaches a port.
    for args, text in [(["--no-history", "--db", "postgresql://klv@127.0.0.1:1/x"],
                        "leave out --no-history"),
                       (["--db", "mysql://klv@host/x"], "--db"),
                       (["--db", ""], "--db: the URL is empty"),
                       (["--history", ""], "--history: the file name is empty"),
                       (["--history", folder], "is a directory"),
                       (["--station-name", ""], "--station-name"),
                       (["--operator", ""], "--operator")]:
        code, out, err = run(klvflash, ["--port", "/dev/ptmx", "--yes", "--package", demo] + args)
        c.expect(code == 64 and text in err, "%r: exit %d, %s" % (args, code, err))
    for args, text in [(["--since", "yesterday"], "not a UTC date"),
                       (["--serial", ""], "--serial"), (["--json", "--csv"], "one of them"),
                       (["--port", "/dev/null"], "do not go with it")]:
        code, out, err = run(klvflash, ["history", "--history", local] + args)
        c.expect(code == 64 and text in err, "history %r: exit %d, %s" % (args, code, err))


def case_confirm_after_restart(klvsim, klvflash, demo, folder, c):
    """--confirm: an updated instrument that comes back after its restart is read again (no
    transfer) and the confirmation says whether its versions changed; one that comes back
    with the same versions is told apart."""
    with PostgresServer() as server:
        init_db(klvflash, server, c)
        hub = Hub(folder)
        local = os.path.join(folder, "history.sqlite3")
        sims = [Sim(klvsim, demo, []) for _ in range(2)]
        for index, sim in enumerate(sims):
            hub.plug(index, "SIM%d" % index, sim.pty)
        station = hub_station(klvflash, hub, demo, ["--wait", "3", "--confirm", "--history", local,
                                                    "--db", server.url])
        c.expect(station.wait_for("ttyACM0: updated", 30), "SIM0 updated")
        c.expect(station.wait_for("ttyACM1: updated", 30), "SIM1 updated")
        backs = []
        for index, versions in enumerate((["--fw-version", "R20P-03.00"], [])):
            hub.unplug(index)
            time.sleep(0.3)
            back = Sim(klvsim, demo, versions)
            backs.append(back)
            hub.plug(index, "SIM%d" % index, back.pty)
        code = station.finish()
        print("\n".join(station.lines))
        print(station.err)
        c.expect(code == 0, "exit status %r" % code)
        records = {r["serial"]: r for r in history(klvflash, ["--history", local])}
        changed = {s: (r["confirmation"] or {}).get("changed") for s, r in records.items()}
        c.expect(changed == {"SIM0": True, "SIM1": False}, "confirmations %r" % changed)
        for back in backs:
            back.end()
            c.expect(back.summary().get("connections") == "1", "read once after its restart")
            c.expect(back.summary().get("images") == "none received",
                     "no transfer after the restart: %r" % back.summary())
        rows = server.psql("select a.serial, changed from klv_confirmation c join klv_attempt a "
                           "on a.id = c.attempt_id order by serial", database=server.database)
        c.expect(rows.split() == ["SIM0|t", "SIM1|f"], "klv_confirmation %r" % rows)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def run_case(argv):
    klvsim, klvflash, demo, name = argv[:4]
    folder = tempfile.mkdtemp(prefix="klvflash-records-")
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
