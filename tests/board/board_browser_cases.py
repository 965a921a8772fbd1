#!/usr/bin/env python3
"""The station's board in a real browser: klvflash --station --serve against simulated
instruments on a fixture USB hub, the page driven by headless Chromium through Selenium.

usage: board_browser_cases.py --list
       board_browser_cases.py KLVSIM KLVFLASH DEMO_PACKAGE CASE [--screenshots DIR]

With --screenshots the pictures of the page (running, ended, a search) are saved in DIR
(docs/img for the documentation); without it none is kept.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from klvtest import cases  # noqa: E402
from klvtest.klvsim import Klvsim  # noqa: E402
from klvtest.lines import Lines  # noqa: E402
from klvtest.processes import kill_process, stop_process  # noqa: E402
from klvtest.sysfs import SysfsTree  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
FAST = ["--x-settle-slice-ms", "0", "--x-rescan-ms", "100"]
# The served instrument's transfer is held a few times, so that its progress can be watched.
SLOW = ["--link-model", "full-speed", "--fault", "image1-chunk:40:delay:1500",
        "--fault", "image1-chunk:400:delay:1500", "--fault", "image2-chunk:40:delay:1500"]
STARTED = []  # every process a case starts, ended when the case ends
DRIVERS = []  # every browser a case starts, with its Chromium processes


class Hub(SysfsTree):
    def plug(self, index, serial, pty):
        return self.acm_port("1-%d" % (index + 1), "ttyACM%d" % index,
                             ("0abc", "1234", serial, "KLV Instrument", "KLV"), pty)

    def unplug(self, index):
        self.remove_usb_port("1-%d" % (index + 1), "ttyACM%d" % index)


class Sim(Klvsim):
    def __init__(self, klvsim, demo, extra):
        super().__init__(klvsim, ["--package", demo, "--timeout", "20"] + extra,
                         stderr=subprocess.DEVNULL)
        STARTED.append(self.process)
        self.pty = self.port


class Checks:
    def __init__(self):
        self.ok = True

    def expect(self, condition, what):
        print(("ok:     " if condition else "FAILED: ") + what)
        if not condition:
            self.ok = False
        return condition


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def browser(folder):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 "--window-size=1920,1080", "--hide-scrollbars",
                 "--user-data-dir=" + os.path.join(folder, "chromium")]:
        options.add_argument(flag)
    service = Service(CHROMEDRIVER, log_path=os.devnull)
    driver = webdriver.Chrome(service=service, options=options)
    DRIVERS.append(driver)
    # The page as a 1080p screen shows it (the window's own frame left out).
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 1920, "height": 1080, "deviceScaleFactor": 1, "mobile": False})
    STARTED.append(service.process)
    return driver


def until(what, timeout_s, step_s=0.1):
    """Polls what() until it gives a true value; that value, or None after timeout_s."""
    end = time.monotonic() + timeout_s
    while time.monotonic() < end:
        try:
            value = what()
        except Exception:  # the page is being redrawn
            value = None
        if value:
            return value
        time.sleep(step_s)
    return None


def tiles(driver):
    """Each tile's texts by its serial number (the port's tile while it has none)."""
    return driver.execute_script("""
        const out = {};
        for (const t of document.querySelectorAll('#tiles .tile')) {
          const q = (c) => { const e = t.querySelector('.' + c); return e ? e.textContent : null; };
          out[t.dataset.serial || t.dataset.port] = {
            slot: q('slot'), port: q('port'), serial: q('serial'), model: q('model'),
            phase: q('phase'), percent: q('percent'), result: q('result'), text: q('text'),
            confirm: q('confirm'),
            rate: q('rate'), left: q('left'), width: (t.querySelector('.bar span') || {style: {}}).style.width };
        }
        return out;""")


def counters(driver):
    return {name: driver.find_element("id", "count-" + name).text
            for name in ("updated", "failed", "running", "waiting")}


def shot(driver, folder, name):
    if folder:
        os.makedirs(folder, exist_ok=True)
        driver.save_screenshot(os.path.join(folder, name))
        print("screenshot", os.path.join(folder, name))


def case_hub_in_browser(klvsim, klvflash, demo, folder, c, pictures):
    """Four instruments on a hub (one served, one of another model, one whose transfer
    stops answering, one unplugged during its transfer): a tile each, the served one's
    progress rising, each result with its word and code, the counters, the served one's
    return after its restart (--confirm), a page opened late, the search by serial number,
    and "station ended" at the end."""
    hub = Hub(folder)
    good = Sim(klvsim, demo, SLOW)
    other_model = Sim(klvsim, demo, ["--model", "11223344"])
    hub.plug(0, "SIM0", good.pty)
    hub.plug(1, "SIM1", other_model.pty)
    port = free_port()
    history = os.path.join(folder, "history.sqlite")
    proc = subprocess.Popen(
        [klvflash, "--station", "--yes", "--wait", "6", "--package", demo, "--serve", str(port),
         "--history", history, "--station-name", "bench-3", "--confirm", "--x-sys-root", hub.sys,
         "--x-dev-root", hub.dev] + FAST,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    STARTED.append(proc)
    out = Lines(proc.stdout)
    url = "http://127.0.0.1:%d/" % port
    c.expect(out.wait_for("the board is served on " + url), "the station says where the board is")
    driver = browser(folder)
    driver.get(url)
    c.expect(until(lambda: driver.find_element("id", "live").text == "● live", 10), "the page is live")
    c.expect(until(lambda: out.wait_for("(serial SIM0): found"), 10), "SIM0 found")
    faulty = Sim(klvsim, demo, ["--fault", "image1-chunk:3:no-reply"])
    hub.plug(2, "SIM2", faulty.pty)
    vanishing = Sim(klvsim, demo, ["--link-model", "full-speed",
                                   "--fault", "image1-chunk:200:delay:2000"])
    hub.plug(3, "SIM3", vanishing.pty)

    shown = until(lambda: (lambda t: t if len(t) >= 4 else None)(tiles(driver)), 20)
    c.expect(shown is not None and sorted(shown) == ["SIM0", "SIM1", "SIM2", "SIM3"],
             "a tile per instrument: %r" % (sorted(shown) if shown else None))

    # SIM3 is pulled out while its transfer is held.
    held = until(lambda: (tiles(driver).get("SIM3") or {}).get("phase") == "phase: transfer", 20)
    c.expect(held, "SIM3 in its transfer")
    time.sleep(0.5)
    vanishing.process.kill()
    hub.unplug(3)

    # The served one's progress, seen rising on the page.
    seen = []
    end = time.monotonic() + 20
    while time.monotonic() < end:
        t = tiles(driver).get("SIM0") or {}
        if t.get("percent"):
            seen.append(int(t["percent"].split()[0]))
        if t.get("result", "").startswith("✔") or (len(seen) > 3 and seen[-1] > seen[0]):
            break
        time.sleep(0.3)
    c.expect(len(seen) >= 2 and seen[-1] > seen[0], "SIM0's percent rises on the page: %r" % seen)
    running = tiles(driver).get("SIM0") or {}
    c.expect((running.get("rate") or "").endswith("/s"), "a rate while running: %r" % running.get("rate"))
    c.expect("left" in (running.get("left") or ""), "time left while running: %r" % running.get("left"))
    shot(driver, pictures, "board-running.png")

    want = {"SIM0": "✔ UPDATED", "SIM1": "✖ FAILED 16", "SIM2": "✖ FAILED 3", "SIM3": "✖ FAILED 3"}
    results = until(lambda: (lambda t: t if all(t.get(s, {}).get("result") == r for s, r in want.items())
                             else None)(tiles(driver)), 60, 0.3)
    final = tiles(driver)
    c.expect(results is not None, "each result with its word and code: %r"
             % {s: final.get(s, {}).get("result") for s in want})
    c.expect(final.get("SIM1", {}).get("model") == "11223344", "SIM1's model on its tile")
    c.expect(final.get("SIM0", {}).get("width") == "100%", "SIM0's bar full")
    c.expect(until(lambda: counters(driver) == {"updated": "1", "failed": "3", "running": "0",
                                                "waiting": "–"}, 5),
             "the counters: %r" % counters(driver))
    c.expect(driver.find_element("id", "pkg-name").text == os.path.basename(demo),
             "the package by its file name")
    bars = driver.execute_script(
        "return [...document.querySelectorAll('#chart-codes rect')].map(r => r.dataset.label + '=' + r.dataset.value)")
    c.expect(sorted(bars) == ["code 16=1", "code 3=2"], "the failures chart: %r" % bars)

    # With --confirm, the updated instrument back after its restart is read again and its
    # tile says so.
    hub.unplug(0)
    time.sleep(0.5)
    back = Sim(klvsim, demo, [])
    hub.plug(0, "SIM0", back.pty)
    confirmed = until(lambda: (tiles(driver).get("SIM0") or {}).get("confirm"), 15)
    c.expect(confirmed is not None and "back after its restart" in confirmed,
             "SIM0's tile tells of its return: %r" % confirmed)

    # A page opened now shows the present state at once.
    driver.get(url)
    again = until(lambda: (lambda t: t if len(t) >= 4 else None)(tiles(driver)), 2, 0.05)
    c.expect(again is not None and all(again.get(s, {}).get("result") == r for s, r in want.items()),
             "a page opened late shows every result at once")

    # The search by serial number.
    field = driver.find_element("id", "serial")
    field.clear()
    field.send_keys("SIM1")
    driver.find_element("id", "search").click()
    listed = "return [...document.querySelectorAll('#history tbody tr')].map(r => [...r.cells].map(c => c.textContent))"
    rows = until(lambda: (lambda r: r if r and all(row[1] == "SIM1" for row in r) else None)(
        driver.execute_script(listed)), 5)
    c.expect(rows is not None and len(rows) == 1 and rows[0][4] == "✖ FAILED 16",
             "the search lists SIM1's attempt only: %r" % driver.execute_script(listed))
    driver.execute_script("window.scrollTo(0, document.body.scrollHeight)")
    shot(driver, pictures, "board-search.png")

    code = proc.wait(timeout=60)
    c.expect(code == 1, "klvflash's exit status %r, expected 1 (some failed)" % code)
    c.expect(until(lambda: driver.find_element("id", "ended").is_displayed(), 5),
             "the page says the station ended")
    c.expect(driver.find_element("id", "live").text == "station ended", "and its line says so")
    driver.execute_script("window.scrollTo(0, 0)")
    shot(driver, pictures, "board-ended.png")
    try:
        urllib.request.urlopen(url, timeout=2)
        c.expect(False, "the board is no longer served once klvflash ended")
    except OSError:
        c.expect(True, "the board is no longer served once klvflash ended")


def case_serve_refusals(klvsim, klvflash, demo, folder, c, pictures):
    """--serve's value is checked before anything starts (no history is made); a port in
    use is refused; --serve needs --station."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        busy = taken.getsockname()[1]
        for args, status, says in [
            (["--serve", ""], 64, "--serve: the value is empty"),
            (["--serve", "http"], 64, "the port must be a number from 1 to 65535"),
            (["--serve", "70000"], 64, "the port must be a number from 1 to 65535"),
            (["--serve", str(busy)], 64, "the port is in use by another program; name another port"),
        ]:
            history = os.path.join(folder, "history.sqlite")
            run = subprocess.run([klvflash, "--station", "--yes", "--package", demo,
                                  "--history", history] + args, capture_output=True, text=True,
                                 timeout=30, stdin=subprocess.DEVNULL)
            c.expect(run.returncode == status and says in run.stderr,
                     "%r: status %r, %r" % (args, run.returncode, run.stderr.strip()))
            c.expect(not os.path.exists(history), "%r: refused before the history is made" % args)
    run = subprocess.run([klvflash, "--serve", "8080", "--yes", "--package", demo],
                         capture_output=True, text=True, timeout=30)
    c.expect(run.returncode == 64 and "--station" in run.stderr,
             "--serve needs --station: %r %r" % (run.returncode, run.stderr.strip()))


CASES = {
    "hub_in_browser": case_hub_in_browser,
    "serve_refusals": case_serve_refusals,
}


def run_case(argv):
    klvsim, klvflash, demo, name = argv[:4]
    pictures = None
    if "--screenshots" in argv:
        pictures = os.path.abspath(argv[argv.index("--screenshots") + 1])
    folder = tempfile.mkdtemp(prefix="klv-board-")
    checks = Checks()
    try:
        CASES[name](klvsim, klvflash, demo, folder, checks, pictures)
    except Exception:  # noqa: BLE001 - a step that could not run fails the case, said whole
        traceback.print_exc()
        checks.ok = False
    finally:
        for driver in DRIVERS:
            try:
                driver.quit()
            except Exception as e:  # noqa: BLE001 - the browser may be gone already
                print("the browser did not quit:", e)
        for proc in STARTED:
            if proc is not None and proc.args and str(proc.args[0]).endswith("klvflash"):
                stop_process(proc)
            kill_process(proc)
        shutil.rmtree(folder, ignore_errors=True)
    print("PASS" if checks.ok else "FAIL")
    return 0 if checks.ok else 1


if __name__ == "__main__":
    sys.exit(cases.main(CASES, run_case))
