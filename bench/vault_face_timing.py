#!/usr/bin/python3
"""Times the real program, under Xvfb, from "=" after the passcode to the
vault face painted with its rows, on a large vault (100,000 nodes in 1,000
folders by default), with and without accessibility (a screen reader's
setting: QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 and the accessibility bus of the
session). Prints the median and the range over the runs for each program
given, so that two builds are compared side by side in one run.

Usage: vault_face_timing.py LARGE_VAULT PROGRAM [PROGRAM...] [--runs N]
  LARGE_VAULT  the build's bench/large_vault
  PROGRAM      a build's calculator (src/app/calculator)
Run with Debian's /usr/bin/python3 (python3-xlib).
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from Xlib import X, display  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

from e2e_support import COLUMNS, KEYS, ROWS, Session  # noqa: E402

PASSCODE = "2468"
# Where the file list's first row is drawn in the 1000x700 vault face: its
# text is light on the dark list.
FIRST_ROW = (600, 138, 130, 14)


def painted_rows(win):
    x, y, w, h = FIRST_ROW
    try:
        image = win.get_image(x, y, w, h, X.ZPixmap, 0xFFFFFFFF)
    except Exception:
        return False
    data = image.data
    return any(data[i] > 150 and data[i + 1] > 150 and data[i + 2] > 150 for i in range(0, len(data), 4))


def one_run(large_vault, program, accessibility):
    with Session("calcvault-timing-") as s:
        subprocess.run([large_vault, s.home, PASSCODE], check=True, env=s.env, stdout=subprocess.DEVNULL)
        if accessibility:
            # A desktop session starts its accessibility bus at login; Qt
            # uses it only when it is already there.
            subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                            "org.a11y.Bus.GetAddress"], check=True, env=s.env, stdout=subprocess.DEVNULL)
            s.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        s.start(program)
        window = s.find_window("^Calculator$", "the calculator")
        time.sleep(1.0)  # the start's own work settles
        s.type_on_keypad(window, PASSCODE)
        d = display.Display(s.display_name)
        win = d.create_resource_object("window", int(window))
        col, row = KEYS["="]
        geometry = win.get_geometry()
        origin = win.translate_coords(d.screen().root, 0, 0)
        x = COLUMNS[col] - origin.x
        y = ROWS[row] - origin.y
        xtest.fake_input(d, X.MotionNotify, x=x, y=y)
        d.sync()
        time.sleep(0.3)
        start = time.monotonic()
        xtest.fake_input(d, X.ButtonPress, 1)
        xtest.fake_input(d, X.ButtonRelease, 1)
        d.sync()
        deadline = start + 60
        while time.monotonic() < deadline:
            if win.get_wm_name() == "Secure Vault" and painted_rows(win):
                took = time.monotonic() - start
                break
            time.sleep(0.003)
        else:
            raise SystemExit("the vault face did not come: " + program)
        del geometry
        d.close()
        s.proc.kill()
        s.proc.wait()
        return took


def main():
    args = sys.argv[1:]
    runs = 5
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    if len(args) < 2:
        raise SystemExit(__doc__)
    large_vault, programs = args[0], args[1:]
    for tool in ("Xvfb", "xdotool", "dbus-daemon"):
        if shutil.which(tool) is None:
            raise SystemExit(tool + " is missing")
    for accessibility in (False, True):
        times = {p: [] for p in programs}
        for _ in range(runs):
            for p in programs:  # interleaved, so that the machine's load falls on all alike
                times[p].append(one_run(large_vault, p, accessibility))
        for p in programs:
            t = times[p]
            print("%-14s %-60s median %.3f s  (%.3f .. %.3f, %d runs)" % (
                "accessibility" if accessibility else "plain", p, statistics.median(t), min(t), max(t),
                len(t)))


if __name__ == "__main__":
    main()
