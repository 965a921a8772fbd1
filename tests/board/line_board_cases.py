#!/usr/bin/env python3
"""The line's board: stations with --db publish their live state to the line's PostgreSQL
(a server of the case's own), `klvflash board --db URL --serve PORT` shows every station
of the line, its counts of the day and a search of the line's records; in a real browser
(headless Chromium through Selenium) for the browser case.

usage: line_board_cases.py --list
       line_board_cases.py KLVSIM KLVFLASH DEMO_PACKAGE CASE [--screenshots DIR]
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from klvtest import cases  # noqa: E402
from klvtest.lines import Lines  # noqa: E402
from klvtest.postgres import PostgresServer  # noqa: E402
from klvtest.processes import kill_process, stop_process  # noqa: E402
import board_browser_cases as bb  # noqa: E402
from board_browser_cases import FAST, Checks, Hub, Sim, free_port, until  # noqa: E402

STARTED = bb.STARTED


def run(klvflash, args, timeout=60):
    r = subprocess.run([klvflash] + args, stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


def start(args):
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    STARTED.append(proc)
    return proc, Lines(proc.stdout)


def start_board(klvflash, server, c):
    port = free_port()
    proc, out = start([klvflash, "board", "--db", server.url, "--serve", str(port)])
    url = "http://127.0.0.1:%d/" % port
    c.expect(out.seen("the line's board is served on " + url, 30), "the board says where it is")
    return proc, out, url


def start_station(klvflash, klvsim, demo, folder, server, name, serial, extra):
    hub = Hub(os.path.join(folder, name))
    sim = Sim(klvsim, demo, [])
    hub.plug(0, serial, sim.pty)
    proc, out = start([klvflash, "--station", "--yes", "--package", demo,
                       "--x-sys-root", hub.sys, "--x-dev-root", hub.dev] + FAST +
                      ["--history", os.path.join(folder, name + ".sqlite3"), "--db", server.url,
                       "--station-name", name] + extra)
    return proc, out


def get(url, path):
    with urllib.request.urlopen(url + path.lstrip("/"), timeout=10) as r:
        return r.status, r.read().decode("utf-8")


def line(url):
    return json.loads(get(url, "api/line")[1])


def station(state, name):
    for s in state["stations"]:
        if s["station"] == name:
            return s
    return None


def both_updated(url):
    state = line(url)
    a, b = station(state, "line-a"), station(state, "line-b")
    # The counts come from the records, the tiles from the stations' own publishes.
    if (a and b and a["today"]["updated"] == 1 and b["today"]["updated"] == 1 and
            all([r["result"] for r in s["state"].get("rows", [])] == ["updated"] for s in (a, b))):
        return state
    return None


def case_line_api(klvsim, klvflash, demo, folder, c, pictures):
    """Two stations against simulated instruments and the line's board: /api/line has both
    stations' live state and counts; the one that ended says so; the one killed is gone
    within a few seconds by the database's clock (and not before, while it runs idle); the
    search finds either station's record; the events stream starts with the line's state;
    the database going away shows and comes back; SIGTERM ends the board with 0."""
    with PostgresServer() as server:
        code, _, err = run(klvflash, ["db", "init", "--db", server.url])
        c.expect(code == 0, "db init: %d %s" % (code, err))
        board, board_out, url = start_board(klvflash, server, c)
        # line-a serves its own board too: both get the station's changes.
        own = free_port()
        a, _ = start_station(klvflash, klvsim, demo, folder, server, "line-a", "SN-A",
                             ["--serve", str(own)])
        b, _ = start_station(klvflash, klvsim, demo, folder, server, "line-b", "SN-B",
                             ["--count", "1"])
        state = until(lambda: both_updated(url), 40, 0.3)
        c.expect(state is not None, "both stations with one update each: %s" % get(url, "api/line")[1])
        if state is None:
            return
        print(json.dumps(state, indent=2)[:3000])
        own_rows = json.loads(get("http://127.0.0.1:%d/" % own, "api/station")[1])["rows"]
        c.expect([(r["serial"], r["result"]) for r in own_rows] == [("SN-A", "updated")],
                 "line-a's own board %r" % own_rows)
        rows = station(state, "line-a")["state"]["rows"]
        c.expect([r["serial"] for r in rows] == ["SN-A"] and rows[0]["result"] == "updated",
                 "line-a's live tile %r" % rows)
        c.expect(state["today"]["updated"] == 2 and state["today"]["failed"] == 0,
                 "the line's counts %r" % state["today"])
        c.expect(sum(state["today"]["perHour"]) == 2 and len(state["today"]["perHour"]) == 24,
                 "updates per hour %r" % state["today"]["perHour"])
        text = get(url, "api/line")[1]
        # (The ports are the fixture's device files under the case's folder: the station's
        # own board shows them too.)
        for secret in (server.password, "postgresql://", str(server.data), str(server.port)):
            c.expect(secret not in text, "no %r in /api/line" % secret)
        c.expect(b.wait(30) == 0, "line-b ended after its one instrument")
        ended = until(lambda: (station(line(url), "line-b") or {}).get("ended"), 10)
        s = station(line(url), "line-b")
        c.expect(ended and not s["gone"], "line-b ended, not gone: %r" % {k: s[k] for k in ("ended", "gone")})
        # line-a runs idle: its heartbeat keeps it from looking gone.
        time.sleep(7)
        s = station(line(url), "line-a")
        c.expect(not s["gone"] and not s["ended"] and s["secondsSinceSeen"] < 4,
                 "line-a idle but live: %r" % {k: s[k] for k in ("gone", "ended", "secondsSinceSeen")})
        a.kill()
        a.wait(10)
        killed = time.monotonic()
        gone = until(lambda: (station(line(url), "line-a") or {}).get("gone"), 15, 0.2)
        took = time.monotonic() - killed
        c.expect(gone and 4 < took < 9, "line-a gone %.1f s after it was killed" % took)
        for serial, name in (("SN-A", "line-a"), ("SN-B", "line-b")):
            h = json.loads(get(url, "api/history?serial=" + serial)[1])
            c.expect([(e["serial"], e["station"]) for e in h["entries"]] == [(serial, name)],
                     "the search for %s: %r" % (serial, h["entries"]))
        everything = json.loads(get(url, "api/history?limit=1")[1])["entries"]
        c.expect(len(everything) == 1, "limit 1: %d" % len(everything))
        try:
            get(url, "api/history?limit=x")
            c.expect(False, "a bad limit is refused")
        except urllib.error.HTTPError as e:
            c.expect(e.code == 400, "a bad limit: %d" % e.code)
        events = urllib.request.urlopen(url + "api/events", timeout=10)
        first = b"".join(iter(lambda: events.readline(), b"\n"))
        c.expect(b"event: line" in first and b'"line-a"' in first,
                 "the events stream starts with the line %r" % first[:200])
        server.stop()
        down = until(lambda: line(url)["available"] is False, 10)
        c.expect(down and line(url)["error"] == "line database not answering",
                 "the database down shows: %r" % line(url)["error"])
        c.expect(len(line(url)["stations"]) == 2, "what was read last stays")
        server.start()
        c.expect(until(lambda: line(url)["available"], 15), "the board is back with the database")
        board.send_signal(signal.SIGTERM)
        rest = events.read().decode("utf-8")
        c.expect("event: ended" in rest, "an open stream is told the board ended")
        c.expect(board.wait(10) == 0, "SIGTERM ends the board with 0")
        c.expect(board_out.seen("the line's board ended", 5), "and it says so")


def case_line_refusals(klvsim, klvflash, demo, folder, c, pictures):
    """What an operator gets wrong: no --db or --serve, a bad --serve, a database without
    the tables or of the older schema, a wrong password (78); a server down at the start is
    said once and the board serves anyway, showing it."""
    with PostgresServer() as server:
        port = str(free_port())
        for args, status, says in [
            (["board", "--serve", port], 64, "klvflash board needs the line's database"),
            (["board", "--db", server.url], 64, "klvflash board needs --serve"),
            (["board", "--db", server.url, "--serve", "70000"], 64, "the port must be a number"),
            (["board", "--db", server.url, "--serve", port, "--station"], 64, "do not go with it"),
            (["board", "--db", server.url, "--serve", port], 78, "run klvflash db init"),
            (["board", "--db", server.url.replace(":secret@", ":wrong@"), "--serve", port], 78,
             "refused the connection"),
        ]:
            code, out, err = run(klvflash, args)
            c.expect(code == status and says in err, "%r: %d %r" % (args[1:], code, err.strip()))
            c.expect(server.password not in err or "secret" not in err,
                     "%r: no password in what it says" % args[1:])
        code, _, err = run(klvflash, ["db", "init", "--db", server.url])
        server.psql("update klv_schema set version = 1; drop table klv_station_live",
                    database=server.database)
        code, out, err = run(klvflash, ["board", "--db", server.url, "--serve", port])
        c.expect(code == 78 and "older than this klvflash" in err, "version 1: %d %r" % (code, err))
        code, out, err = run(klvflash, ["--station", "--yes", "--package", demo, "--history",
                                        os.path.join(folder, "h.sqlite3"), "--db", server.url])
        c.expect(code == 78 and "run klvflash db init" in err,
                 "a station refuses version 1: %d %r" % (code, err))
        code, _, err = run(klvflash, ["db", "init", "--db", server.url])
        c.expect(code == 0 and "schema version 2" in _, "db init brings it to 2: %r" % _)
        server.stop()
        board, out, url = start_board(klvflash, server, c)
        state = line(url)
        c.expect(state["available"] is False and state["error"] == "line database not answering",
                 "down at the start: %r" % state)
        server.start()
        c.expect(until(lambda: line(url)["available"], 15), "the board reads it once it answers")
        board.send_signal(signal.SIGINT)
        c.expect(board.wait(10) == 0, "Ctrl+C ends the board with 0")
        err = board.stderr.read()
        c.expect(err.count("does not answer") == 1, "said once that it does not answer: %r" % err)
        # Ctrl-C reaches the station, not one of the threads its board and publisher
        # started before it watches for it: it ends as it should and publishes its end.
        hub = Hub(os.path.join(folder, "empty"))
        proc, out = start([klvflash, "--station", "--yes", "--package", demo, "--history",
                           os.path.join(folder, "q.sqlite3"), "--db", server.url,
                           "--station-name", "quiet", "--serve", str(free_port()),
                           "--x-sys-root", hub.sys, "--x-dev-root", hub.dev] + FAST)
        c.expect(out.seen("Waiting for instruments", 20), "the station waits for instruments")
        proc.send_signal(signal.SIGINT)
        code = proc.wait(20)
        c.expect(code == 130, "a station with --serve and --db stopped by Ctrl-C: %r" % code)
        ended = server.psql("select state->>'ended' from klv_station_live where station = "
                            "'quiet'", database=server.database).strip()
        c.expect(ended == "true", "its last state says it ended: %r" % ended)


def sections(driver):
    return driver.execute_script("""
        const out = {};
        for (const s of document.querySelectorAll('#stations .station')) {
          out[s.dataset.station] = {
            state: s.querySelector('.state').textContent,
            today: s.querySelector('.today').textContent,
            serials: [...s.querySelectorAll('.tile')].map((t) => t.dataset.serial || null),
            results: [...s.querySelectorAll('.tile .result')].map((t) => t.textContent) };
        }
        return out;""")


def case_line_in_browser(klvsim, klvflash, demo, folder, c, pictures):
    """The line's page in Chromium: a section per station with its tiles and counts, a
    killed station GONE, the line's counters, the search across the line, and the end."""
    with PostgresServer() as server:
        code, _, err = run(klvflash, ["db", "init", "--db", server.url])
        c.expect(code == 0, "db init: %d %s" % (code, err))
        board, _, url = start_board(klvflash, server, c)
        a, _ = start_station(klvflash, klvsim, demo, folder, server, "line-a", "SN-A", [])
        b, _ = start_station(klvflash, klvsim, demo, folder, server, "line-b", "SN-B", [])
        driver = bb.browser(folder)
        driver.get(url)
        seen = until(lambda: (lambda s: s if len(s) == 2 and all(
            x["results"] == ["✔ UPDATED"] for x in s.values()) else None)(sections(driver)), 40, 0.3)
        c.expect(seen is not None, "both stations' tiles updated: %r" % sections(driver))
        if seen is None:
            return
        c.expect(seen["line-a"]["serials"] == ["SN-A"] and seen["line-b"]["serials"] == ["SN-B"],
                 "each station's tile %r" % seen)
        c.expect(all(x["state"] == "● LIVE" for x in seen.values()), "both live")
        # A live station reads in the page's full text colour, not dimmed like a side note.
        colours = driver.execute_script(
            "return [getComputedStyle(document.body).color, ...[...document.querySelectorAll("
            "'#stations .station .name')].map((e) => getComputedStyle(e).color)]")
        c.expect(len(set(colours)) == 1, "the live stations' names in the text colour: %r" % colours)
        c.expect("✔ 1 updated" in seen["line-a"]["today"], "its count today %r" % seen["line-a"]["today"])
        c.expect(driver.find_element("id", "count-updated").text == "2", "the line's count")
        c.expect(driver.find_element("id", "live").text == "● live", "the page is live")
        bars = driver.execute_script(
            "return [...document.querySelectorAll('#chart-hours rect')]"
            ".reduce((n, r) => n + Number(r.dataset.value), 0)")
        c.expect(bars == 2, "the hours chart holds 2 updates: %r" % bars)
        time.sleep(1.5)
        bb.shot(driver, pictures, "line-board.png")
        b.kill()
        gone = until(lambda: sections(driver)["line-b"]["state"].startswith("✖ GONE — last seen"), 15, 0.3)
        c.expect(gone, "the killed station is GONE: %r" % sections(driver).get("line-b"))
        c.expect(driver.find_element("id", "count-gone").text == "1", "one station gone")
        driver.find_element("id", "serial").send_keys("SN-B")
        driver.find_element("id", "search").click()
        found = until(lambda: [[td.text for td in tr.find_elements("tag name", "td")]
                               for tr in driver.find_elements("css selector", "#history tbody tr")]
                      if len(driver.find_elements("css selector", "#history tbody tr")) == 1 else None, 10)
        c.expect(found and found[0][1] == "line-b" and found[0][2] == "SN-B" and found[0][4] == "✔ UPDATED",
                 "the search finds line-b's record: %r" % found)
        bb.shot(driver, pictures, "line-board-gone.png")
        a.send_signal(signal.SIGINT)
        code = a.wait(20)
        c.expect(code == 0, "line-a ends with 0 on Ctrl+C: %r %r" % (code, a.stderr.read()[-500:]))
        c.expect(until(lambda: sections(driver)["line-a"]["state"].startswith("■ ENDED"), 10),
                 "the station stopped with Ctrl+C shows ENDED: %r" % sections(driver).get("line-a"))
        board.send_signal(signal.SIGTERM)
        c.expect(until(lambda: driver.find_element("id", "ended").is_displayed(), 10),
                 "the page says the board ended")
        c.expect(board.wait(10) == 0, "the board ends with 0")


CASES = {
    "line_api": case_line_api,
    "line_refusals": case_line_refusals,
    "line_in_browser": case_line_in_browser,
}


def run_case(argv):
    klvsim, klvflash, demo, name = argv[:4]
    pictures = None
    if "--screenshots" in argv:
        pictures = os.path.abspath(argv[argv.index("--screenshots") + 1])
    folder = tempfile.mkdtemp(prefix="klv-line-")
    checks = Checks()
    try:
        CASES[name](klvsim, klvflash, demo, folder, checks, pictures)
    except Exception:  # noqa: BLE001 - a step that could not run fails the case, said whole
        traceback.print_exc()
        checks.ok = False
    finally:
        for driver in bb.DRIVERS:
            try:
                driver.quit()
            except Exception as e:  # noqa: BLE001 - the browser may be gone already
                print("the browser did not quit:", e)
        for proc in STARTED:
            if proc is not None and proc.args and "klvflash" in str(proc.args[0]):
                stop_process(proc)
            kill_process(proc)
        shutil.rmtree(folder, ignore_errors=True)
    print("PASS" if checks.ok else "FAIL")
    return 0 if checks.ok else 1


if __name__ == "__main__":
    sys.exit(cases.main(CASES, run_case))
