#!/usr/bin/env python3
"""klvflash against klvsim over a pseudo-terminal, one case of the table per run.

usage: klvflash_cases.py --list
       klvflash_cases.py KLVSIM KLVFLASH DEMO_PACKAGE UNUSABLE_PACKAGE CASE

In the arguments {port} is the pty that klvsim prints, {demo} and {unusable} the
packages, {victim} a copy of the demo package (which must come out unchanged), {dir} a
folder, {fifo} a FIFO and {notes} a small text file ({notes_copy} a copy of it). "sim_exit"
is checked only where given (klvsim's own verdict: 0 when the host broke no rule and the
images it received match the package); "sim_lines" are lines of klvsim's summary, read
after klvflash has ended and klvsim was stopped. "json" checks that stdout is exactly one
JSON object with these values. "written" names a file and one whose bytes it must hold
after the run; "not_written" a file that must not be there.
"""
import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import termios

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from klvtest import cases  # noqa: E402
from klvtest.klvsim import Klvsim  # noqa: E402

FAST = ["--x-settle-slice-ms", "0"]

CASES = {
    # The one run with the real 10.2 s settle wait.
    "completed": dict(sim=["--package", "{demo}"], flash=["--yes"], exit=0, sim_exit=0,
                      out=["Port:     {port}", "Model:    4B4C5632", 'Versions: "R20P-02.00"',
                           "PROGRAM UPDATE", "Ver. 03.0100", "NOW LOADING",
                           "Please disconnect the cable after the LED flashing ends."]),
    "completed_with_answer_yes": dict(sim=["--package", "{demo}"], flash=FAST, stdin="yes\n",
                                      exit=0, sim_exit=0),
    "completed_from_package_file": dict(sim=["--package", "{demo}"],
                                        flash=["--package", "{demo}", "--yes"] + FAST,
                                        exit=0, sim_exit=0),
    "trace_lines_on_stdout": dict(sim=["--package", "{demo}"], flash=["--yes", "--trace"] + FAST,
                                  exit=0, out=["Send(20)\r", "Recv(4)(4)\r", "Recv(16)(16)\r"]),
    "link_failure": dict(sim=["--package", "{demo}", "--fault", "sync:changed"], flash=["--yes"],
                         exit=1, out=["ERROR! 01"]),
    "version_exchange_failure": dict(sim=["--package", "{demo}", "--fault", "version-ack:unexpected"],
                                     flash=["--yes"], exit=2, out=["ERROR! 02"]),
    "image_failure": dict(sim=["--package", "{demo}", "--fault", "image1-chunk:3:unexpected"],
                          flash=["--yes"], exit=3, out=["NOW LOADING", "ERROR! 03"]),
    "finish_failure": dict(sim=["--package", "{demo}", "--fault", "finish:unexpected"],
                           flash=["--yes"], exit=3, out=["ERROR! 03"]),
    "model_rejected": dict(sim=["--package", "{demo}", "--model", "00000000"], flash=["--yes"],
                           exit=16, out=["UNABLE TO UPDATE", "not made for this instrument",
                                         "The instrument reported model 00000000; this package "
                                         "serves model 4B4C5632 4B4C5633."]),
    "version_rejected": dict(sim=["--package", "{demo}", "--fw-version", "R99-01.00"],
                             flash=["--yes"], exit=17,
                             out=["UNABLE TO UPDATE", 'Versions: "R99-01.00"',
                                  'The instrument reported versions "R99-01.00"; this package '
                                  'serves versions starting with "R20P-02." "R20P-03.".']),
    # --info: what was found, and nothing of the images sent.
    "info_served": dict(sim=["--package", "{demo}", "--fw-version", "R20P-03.01",
                             "--fw-version", "BOOT 1.2"], flash=["--info"], exit=0,
                        out=["Port:     {port}", "Model:    4B4C5632",
                             'Versions: "R20P-03.01" "BOOT 1.2"',
                             "This package serves this instrument."],
                        absent=["PROGRAM UPDATE", "NOW LOADING"],
                        sim_lines=["image 2: not sent", "image 1: not sent", "violations: none"]),
    "info_model_not_served": dict(sim=["--package", "{demo}", "--model", "01020304"],
                                  flash=["--info"], exit=16,
                                  out=["Model:    01020304", "UNABLE TO UPDATE",
                                       "reported model 01020304"],
                                  sim_lines=["image 2: not sent", "violations: none"]),
    "info_version_not_served": dict(sim=["--package", "{demo}", "--fw-version", "R10-01"],
                                    flash=["--info"], exit=17,
                                    out=['Versions: "R10-01"', "UNABLE TO UPDATE",
                                         'reported versions "R10-01"'],
                                    sim_lines=["image 2: not sent", "violations: none"]),
    # An instrument that sends many version entries: every one is acknowledged, the first 64
    # are kept and shown, the rest counted.
    "info_many_versions": dict(sim=["--package", "{demo}", "--fw-version", "R20P-03.01"] +
                               [a for i in range(69) for a in ("--fw-version", "X%02d" % i)],
                               flash=["--info"], exit=0,
                               out=['Versions: "R20P-03.01" "X00" ', '"X62" and 6 more',
                                    "This package serves this instrument."],
                               absent=['"X63"'],
                               sim_lines=["violations: none"]),
    "json_many_versions": dict(sim=["--package", "{demo}"] +
                               [a for i in range(70) for a in ("--fw-version", "R20P-02.%02d" % i)],
                               flash=["--info", "--json"], exit=0,
                               json={"versionsNotKept": 6, "result": 0}),
    # Texts from the instrument never reach the terminal raw.
    "instrument_texts_escaped": dict(sim=["--package", "{demo}", "--fw-version",
                                          "R20P-02.\x1b]0;owned\x07\x1b[2J"],
                                     flash=["--info"], exit=0,
                                     out=['Versions: "R20P-02.\\x1b]0;owned\\x07\\x1b[2J"'],
                                     raw_control_free=True),
    # --json: one object on stdout whatever happened; the messages on stderr.
    "json_completed": dict(sim=["--package", "{demo}"], flash=["--yes", "--json"] + FAST, exit=0,
                           sim_exit=0, err=["PROGRAM UPDATE"],
                           json={"port": "{port}", "model": "4B4C5632", "maxPacket": 1024,
                                 "versions": ["R20P-02.00"],
                                 "versionsHex": ["523230502d30322e3030"], "result": 0,
                                 "package.name": "(built in)", "package.fileSha256": "{demo_sha256}",
                                 "package.image1.length": 1441793,
                                 "package.image1.sha256": "f26ac568792e9fa02a6221f85b3d41e806f349d8d8e9cd485a46810928d48d57",
                                 "package.image2.length": 307202},
                           json_phases=["found", "connected", "identified", "versions",
                                        "transfer", "finish"]),
    "json_link_failure": dict(sim=["--package", "{demo}", "--fault", "sync:changed"],
                              flash=["--yes", "--json"], exit=1,
                              json={"result": 1, "model": None, "versions": [],
                                    "versionsHex": [], "serial": None},
                              json_message="ERROR! 01"),
    "json_declined": dict(sim=["--package", "{demo}"], flash=["--json"], stdin="no\n", exit=65,
                          json={"result": 65, "model": "4B4C5632"}),
    # An instrument's texts in JSON: text (JSON escapes the control bytes, so none reaches
    # the terminal raw) and the exact bytes in hex beside it.
    "json_instrument_texts": dict(sim=["--package", "{demo}", "--fw-version",
                                       "R20P-02.\x1b]0;owned\x07\udcff"],
                                  flash=["--info", "--json"], exit=0, no_raw_controls=True,
                                  json={"versions": ["R20P-02.\x1b]0;owned\x07\ufffd"],
                                        "versionsHex": ["523230502d30322e1b5d303b6f776e656407ff"]}),
    "json_port_refused": dict(sim=None, flash=["--port", "{victim}", "--json"], exit=64,
                              no_port=True, json={"result": 64, "port": None},
                              json_message="is a regular file"),
    # What an operator might name by mistake: refused before a byte is written.
    # own_terminal: klvflash runs with a pseudo-terminal as its controlling terminal and
    # standard input; naming that terminal is refused and leaves its settings alone.
    "port_is_own_terminal": dict(sim=None, flash=["--port", "{tty}", "--yes"], exit=64,
                                 no_port=True, own_terminal=True,
                                 err=["is the terminal this program runs in"]),
    "port_is_dev_tty": dict(sim=None, flash=["--port", "/dev/tty", "--yes"], exit=64,
                            no_port=True, own_terminal=True,
                            err=["/dev/tty: is the terminal this program runs in"]),
    "port_is_a_package_file": dict(sim=None, flash=["--port", "{victim}", "--yes"], exit=64,
                                   no_port=True, err=["is a regular file, not a serial device"]),
    "port_is_a_directory": dict(sim=None, flash=["--port", "{dir}", "--yes"], exit=64,
                                no_port=True, err=["is a directory, not a serial device"]),
    "port_is_dev_null": dict(sim=None, flash=["--port", "/dev/null", "--yes"], exit=64,
                             no_port=True, err=["is a character device but no terminal"]),
    "port_is_dev_zero": dict(sim=None, flash=["--port", "/dev/zero", "--yes"], exit=64,
                             no_port=True, err=["is a character device but no terminal"]),
    "port_is_a_fifo": dict(sim=None, flash=["--port", "{fifo}", "--yes"], exit=64,
                           no_port=True, err=["is a FIFO"]),
    "port_empty": dict(sim=None, flash=["--port", "", "--yes"], exit=64, no_port=True,
                       err=["--port: the device name is empty"]),
    "package_empty": dict(sim=["--package", "{demo}"], flash=["--package", "", "--yes"], exit=64,
                          err=["--package: the file name is empty"],
                          sim_lines=["packets: 0"]),
    "package_is_a_directory": dict(sim=["--package", "{demo}"], flash=["--package", "{dir}", "--yes"],
                                   exit=66, err=["is a directory, not a package file"],
                                   sim_lines=["packets: 0"]),
    "package_is_dev_zero": dict(sim=None, flash=["--package", "/dev/zero", "--yes"], exit=66,
                                no_port=True, err=["is a character device, not a package file"]),
    "package_is_a_fifo": dict(sim=None, flash=["--package", "{fifo}", "--yes"], exit=66,
                              no_port=True, err=["is a FIFO"]),
    "answered_no": dict(sim=["--package", "{demo}"], flash=[], stdin="no\n", exit=65,
                        out=["PROGRAM UPDATE"], absent=["NOW LOADING"]),
    "end_of_input_answers_no": dict(sim=["--package", "{demo}"], flash=[], stdin="", exit=65,
                                    absent=["NOW LOADING"]),
    "unusable_package": dict(sim=["--package", "{demo}"], flash=["--package", "{unusable}", "--yes"],
                             exit=96, out=["ERROR! 96"]),
    "port_missing": dict(sim=None, flash=["--port", "/dev/klv-no-such-port", "--yes"], exit=80,
                         out=["ERROR! 80", "There is no port"], no_port=True),
    "port_busy": dict(sim=["--package", "{demo}"], flash=["--yes"], hold=True, exit=80,
                      out=["ERROR! 80", "in use by another program"]),
    "usage_list_with_port": dict(sim=None, flash=["--list", "--port", "/dev/null"], exit=64,
                                 no_port=True, err=["excludes"]),
    "help_ends_with_exit_statuses": dict(sim=None, flash=["--help"], exit=0, no_port=True,
                                         out=["Exit status: 0 completed"]),
    "version": dict(sim=None, flash=["--version"], exit=0, no_port=True, out=["klvflash 1."]),
    "usage_unknown_option": dict(sim=None, flash=["--port", "/dev/null", "--colour"], exit=64,
                                 no_port=True),
    # A refused line says which option, and what to do; with --json it is still one object.
    "usage_misspelt_option_suggests": dict(
        sim=None, flash=["--prot", "/dev/pts/0"], exit=64, no_port=True,
        err=["klvflash: unknown option --prot; did you mean --port?"],
        err_absent=["not expected"]),
    "usage_shortened_option_suggests": dict(
        sim=None, flash=["--port", "/dev/null", "--sta"], exit=64, no_port=True,
        err=["klvflash: unknown option --sta; did you mean --station?"]),
    "usage_stray_argument": dict(
        sim=None, flash=["/dev/ttyACM0"], exit=64, no_port=True,
        err=["klvflash: unexpected argument /dev/ttyACM0", "name the port with --port"]),
    "usage_wait_not_a_number": dict(
        sim=None, flash=["--wait", "2s"], exit=64, no_port=True,
        err=["klvflash: --wait: 2s is not a whole number of seconds", "--wait 30"],
        err_absent=["not in range"]),
    "usage_count_without_station": dict(
        sim=None, flash=["--count", "3"], exit=64, no_port=True,
        err=["klvflash: --count requires --station"]),
    "usage_json_unknown_option": dict(
        sim=None, flash=["--json", "--prot", "x"], exit=64, no_port=True,
        err=["klvflash: unknown option --prot; did you mean --port?"],
        json={"result": 64, "port": None, "package": None},
        json_message="unknown option --prot; did you mean --port?"),
    "usage_json_options_that_exclude_each_other": dict(
        sim=None, flash=["--json", "--info", "--yes"], exit=64, no_port=True,
        json={"result": 64}, json_message="--info excludes --yes"),
    "usage_json_value_refused": dict(
        sim=None, flash=["--json", "--wait", "2s"], exit=64, no_port=True,
        json={"result": 64}, json_message="2s is not a whole number of seconds"),
    "usage_json_with_trace": dict(
        sim=None, flash=["--json", "--trace", "--port", "/dev/null"], exit=64, no_port=True,
        json={"result": 64}, json_message="--json and --trace"),
    # The package built in, written out for klvpkg inspect and klvsim; never over a file
    # without --force.
    "export_package_writes_the_built_in_one": dict(
        sim=None, flash=["--export-package", "{dir}/built-in.klvpkg"], exit=0, no_port=True,
        out=["klvflash: wrote the built-in package to {dir}/built-in.klvpkg"],
        written=("{dir}/built-in.klvpkg", "{demo}")),
    "export_package_keeps_a_file_without_force": dict(
        sim=None, flash=["--export-package", "{notes}"], exit=64, no_port=True,
        err=["already exists; pass --force to replace it; nothing was written"],
        written=("{notes}", "{notes_copy}")),
    "export_package_replaces_with_force": dict(
        sim=None, flash=["--export-package", "{notes}", "--force"], exit=0, no_port=True,
        written=("{notes}", "{demo}")),
    "export_package_into_a_missing_folder": dict(
        sim=None, flash=["--export-package", "{dir}/no/built-in.klvpkg"], exit=64,
        no_port=True, err=["does not exist; nothing was written"]),
    "export_package_is_not_an_update": dict(
        sim=None, flash=["--export-package", "{dir}/built-in.klvpkg", "--port", "/dev/null"],
        exit=64, no_port=True, err=["excludes --export-package", "leave out one of them"],
        not_written="{dir}/built-in.klvpkg"),
}


def expand(args, values):
    return [a.format(**values) for a in args]


def check_json(case, values, stdout):
    try:
        report = json.loads(stdout)
    except ValueError as e:
        print("stdout is not one JSON object:", e)
        return False
    ok = True
    for key, want in case["json"].items():
        got = report
        for part in key.split("."):
            got = got.get(part) if isinstance(got, dict) else None
        if isinstance(want, str):
            want = want.format(**values)
        if got != want:
            print("json", key, "is", repr(got), "expected", repr(want))
            ok = False
    for phase in case.get("json_phases", []):
        if not isinstance(report["phases"].get(phase), float):
            print("json phases lack", phase, report["phases"])
            ok = False
    if "json_message" in case and case["json_message"] not in report["message"]:
        print("json message", repr(report["message"]))
        ok = False
    return ok


def run_case(argv):
    klvsim, klvflash, demo, unusable, name = argv[:5]
    case = CASES[name]
    folder = tempfile.mkdtemp(prefix="klvflash-case-")
    values = dict(demo=demo, unusable=unusable, port="", victim=os.path.join(folder, "victim.klvpkg"),
                  dir=os.path.join(folder, "dir"), fifo=os.path.join(folder, "fifo"),
                  notes=os.path.join(folder, "notes.txt"),
                  notes_copy=os.path.join(folder, "notes-copy.txt"))
    shutil.copyfile(demo, values["victim"])
    for key in ("notes", "notes_copy"):
        with open(values[key], "w") as f:
            f.write("not a package\n")
    os.mkdir(values["dir"])
    os.mkfifo(values["fifo"])
    with open(demo, "rb") as f:
        demo_bytes = f.read()
    values["demo_sha256"] = hashlib.sha256(demo_bytes).hexdigest()
    sim = None
    held = None
    try:
        if case["sim"] is not None:
            sim = Klvsim(klvsim, ["--timeout", "20"] + expand(case["sim"], values))
            if not sim.ready:
                print("klvsim printed no port")
                return 1
            values["port"] = sim.port
        if case.get("own_terminal"):
            tty_master, tty_slave = os.openpty()
            values["tty"] = os.ttyname(tty_slave)
        flash_args = expand(case["flash"], values)
        if not case.get("no_port"):
            flash_args = ["--port", values["port"]] + flash_args
        if case.get("hold"):
            held = os.open(values["port"], os.O_RDWR | os.O_NOCTTY)
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if case.get("own_terminal"):
            terminal = dict(stdin=tty_slave, start_new_session=True,
                            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
            tty_before = termios.tcgetattr(tty_slave)
        else:
            terminal = dict(input=case.get("stdin", "").encode())
        # Bytes, so that the trace lines' \r\n stay as written.
        raw = subprocess.run([klvflash] + flash_args, capture_output=True, timeout=60, **terminal)
        if case.get("own_terminal"):
            tty_after = termios.tcgetattr(tty_slave)
            os.close(tty_slave)
            os.close(tty_master)
        run = subprocess.CompletedProcess(raw.args, raw.returncode, raw.stdout.decode(),
                                          raw.stderr.decode())
        print("klvflash", " ".join(flash_args), "->", run.returncode)
        print(run.stdout, end="")
        print(run.stderr, end="", file=sys.stderr)
        ok = run.returncode == case["exit"]
        if case.get("own_terminal") and tty_after != tty_before:
            print("the terminal's settings changed:", tty_before, "->", tty_after)
            ok = False
        lines = run.stdout.split("\n")
        for text in case.get("out", []):
            if not any(text.format(**values) in line for line in lines):
                print("missing on stdout:", repr(text.format(**values)))
                ok = False
        if case.get("raw_control_free"):
            if any(c < 0x20 and c not in (0x0A, 0x0D) or c >= 0x7F for c in raw.stdout):
                print("a control character reached stdout raw")
                ok = False
        if case.get("no_raw_controls"):
            # UTF-8 may pass (a replaced byte is U+FFFD); a control byte may not.
            if any(c < 0x20 and c not in (0x0A, 0x0D) or c == 0x7F for c in raw.stdout):
                print("a control character reached stdout raw")
                ok = False
        if "json" in case:
            ok = check_json(case, values, run.stdout) and ok
        with open(values["victim"], "rb") as f:
            if f.read() != demo_bytes:
                print("the file named as the port was changed")
                ok = False
        for text in case.get("absent", []):
            if text in run.stdout:
                print("unexpected on stdout:", repr(text))
                ok = False
        for text in case.get("err", []):
            if text.format(**values) not in run.stderr:
                print("missing on stderr:", repr(text))
                ok = False
        for text in case.get("err_absent", []):
            if text in run.stderr:
                print("unexpected on stderr:", repr(text))
                ok = False
        if "not_written" in case and os.path.lexists(case["not_written"].format(**values)):
            print("written although refused:", case["not_written"])
            ok = False
        if "written" in case:
            path, like = (p.format(**values) for p in case["written"])
            with open(path, "rb") as got, open(like, "rb") as want:
                if got.read() != want.read():
                    print(path, "does not hold the bytes of", like)
                    ok = False
        if "trace" not in name and any(l.startswith(("Send(", "Recv(")) for l in lines):
            print("trace lines on stdout without --trace")
            ok = False
        if sim is not None and "sim_exit" in case:
            ok = sim.outcome() == case["sim_exit"] and ok
        if sim is not None and "sim_lines" in case:
            sim.end(grace_s=0.3)
            report = sim.report()
            print("klvsim:", report, end="")
            for text in case["sim_lines"]:
                if text not in report.split("\n"):
                    print("missing in klvsim's summary:", repr(text))
                    ok = False
        return 0 if ok else 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        if held is not None:
            os.close(held)
        if sim is not None:
            sim.stop()


if __name__ == "__main__":
    sys.exit(cases.main(CASES, run_case))
