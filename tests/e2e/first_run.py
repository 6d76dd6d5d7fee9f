#!/usr/bin/python3
"""End-to-end: the built `calculator` under Xvfb with a temporary home folder.

Sets a passcode by clicking the keypad twice, checks that the key store and
the index appear and that the window becomes "Secure Vault", then asks the
window to close as a window manager does (a WM_DELETE_WINDOW client message)
and checks that the program ends with "SecureTemp" removed.

Usage: first_run.py PATH_TO_CALCULATOR
Needs Xvfb, xdotool and python3-xlib (run with Debian's /usr/bin/python3).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from Xlib import X, display, protocol

# Centres of the keypad's cells in the 350x550 window (4x4 keys below the
# display); each cell is about 80x100 px, so small layout shifts do not matter.
COLUMNS = [55, 135, 215, 295]
ROWS = [188, 289, 389, 490]
KEYS = {
    "7": (0, 0), "8": (1, 0), "9": (2, 0),
    "4": (0, 1), "5": (1, 1), "6": (2, 1),
    "1": (0, 2), "2": (1, 2), "3": (2, 2),
    "C": (0, 3), "0": (1, 3), "=": (2, 3),
}


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def start_xvfb():
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    with os.fdopen(read_fd, "rb") as f:
        while not number.endswith(b"\n"):
            chunk = f.read(1)
            if not chunk:
                break
            number += chunk
    if not number.strip():
        xvfb.kill()
        fail("Xvfb did not start")
    return xvfb, ":" + number.decode().strip()


def xdotool(env, *args):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True).stdout.split()


def send_wm_delete(display_name, window_id):
    d = display.Display(display_name)
    window = d.create_resource_object("window", window_id)
    wm_protocols = d.intern_atom("WM_PROTOCOLS")
    wm_delete = d.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(
        window=window, client_type=wm_protocols, data=(32, [wm_delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(event, event_mask=X.NoEventMask)
    # A round trip: the server has handled the request before the connection
    # closes.
    d.sync()
    d.close()


def main():
    if len(sys.argv) != 2:
        fail("usage: first_run.py PATH_TO_CALCULATOR")
    program = os.path.abspath(sys.argv[1])
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            fail(tool + " is missing (scripts/install-deps.sh installs it)")

    home = tempfile.mkdtemp(prefix="calcvault-e2e-")
    xvfb, display_name = start_xvfb()
    calc = None
    try:
        env = dict(os.environ, HOME=home, DISPLAY=display_name)
        env.pop("QT_QPA_PLATFORM", None)
        # In a sanitizer build, leaks inside system libraries (D-Bus) are not
        # the program's.
        supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
        env.setdefault("LSAN_OPTIONS", "suppressions=" + supp)
        calc = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        windows = wait_for(lambda: xdotool(env, "search", "--onlyvisible", "--name", "^Calculator$"), 20,
                           "the Calculator window")
        window = windows[0]
        vault = os.path.join(home, ".calc_vault_data")
        if not os.path.isdir(os.path.join(vault, "SecureTemp")):
            fail("SecureTemp was not created at start")
        if os.path.exists(os.path.join(vault, "master.key")):
            fail("a key store exists before a passcode was set")

        for key in "2468=2468=":
            col, row = KEYS[key]
            xdotool(env, "mousemove", "--window", window, str(COLUMNS[col]), str(ROWS[row]), "click", "1")
            time.sleep(0.2)

        wait_for(lambda: xdotool(env, "getwindowname", window) == ["Secure", "Vault"], 20,
                 'the title "Secure Vault"')
        sizes = {name: os.path.getsize(os.path.join(vault, name))
                 for name in ("salt.bin", "master.key", "vault_index.enc")}
        if sizes != {"salt.bin": 16, "master.key": 60, "vault_index.enc": 41}:
            fail("unexpected key store or index sizes: %r" % sizes)

        send_wm_delete(display_name, int(window))
        try:
            code = calc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fail("the program did not end after the close request")
        output = calc.stdout.read().decode(errors="replace")
        if code != 0:
            fail("the program ended with %d; output:\n%s" % (code, output))
        if "Error: " in output:
            fail("the program reported an error:\n" + output)
        if os.path.exists(os.path.join(vault, "SecureTemp")):
            fail("SecureTemp is still there after closing")
        if os.path.getsize(os.path.join(vault, "vault_index.enc")) != 41:
            fail("the index was not saved whole on closing")
        print("ok")
    finally:
        if calc is not None and calc.poll() is None:
            calc.kill()
            calc.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
