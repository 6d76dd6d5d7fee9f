"""Shared pieces of the end-to-end tests: a private Xvfb display, a temporary
home folder, the program started on them, xdotool, and the close request a
window manager sends (WM_DELETE_WINDOW through python3-xlib; run the tests
with Debian's /usr/bin/python3, which sees that package)."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from Xlib import X, display, protocol

HERE = os.path.dirname(os.path.abspath(__file__))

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


def caption_key(caption):
    """The key that answers a message box with its button `caption` ("כן" or
    "לא"): the letter the caption marks, its first, named as X names it. A
    box whose buttons lack that caption does not take it."""
    return "U%04X" % ord(caption[0])


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def vault_tool(tool, *args):
    """Runs the vault tool (e2e_vault_tool: makes and reads vaults without a
    window) and returns what it printed; fails the test when it fails."""
    result = subprocess.run([tool, *args], capture_output=True, text=True)
    if result.returncode != 0:
        fail("%s %s failed (%d): %s" % (tool, " ".join(args), result.returncode, result.stderr))
    return result.stdout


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


class Session:
    """A display and a home folder of their own for one test; the program and
    the display are stopped and the home folder removed on leaving."""

    def __init__(self, prefix):
        for tool in ("Xvfb", "xdotool"):
            if shutil.which(tool) is None:
                fail(tool + " is missing (scripts/install-deps.sh installs it)")
        self.home = tempfile.mkdtemp(prefix=prefix)
        self.vault = os.path.join(self.home, ".calc_vault_data")
        self.xvfb, self.display_name = start_xvfb()
        self.env = dict(os.environ, HOME=self.home, DISPLAY=self.display_name)
        self.env.pop("QT_QPA_PLATFORM", None)
        # No session bus: the test's display has none, and one started for it
        # (libdbus starts one where dbus-launch is installed) would outlive
        # the test and leave its folder in the per-user runtime folder.
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
        # In a sanitizer build, leaks inside system libraries (D-Bus) are not
        # the program's.
        self.env.setdefault("LSAN_OPTIONS", "suppressions=" + os.path.join(HERE, "lsan.supp"))
        self.proc = None
        self.runtime = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.home, ignore_errors=True)
        if self.runtime is not None:
            shutil.rmtree(self.runtime, ignore_errors=True)
        return False

    def use_standin(self, standin, append):
        """Makes the stand-in application (calcvault_standin) the default
        application for plain text through XDG files in the home folder, and
        gives the program a private per-user runtime folder in memory
        (self.runtime, removed on leaving). The stand-in appends `append` to
        each copy it is given; returns the file where it logs their paths."""
        desktop = os.path.join(self.home, "desktop")
        subprocess.run([standin, "--install", desktop], check=True)
        self.runtime = tempfile.mkdtemp(prefix="calcvault-e2e-run-", dir="/dev/shm")
        log = os.path.join(desktop, "opened.log")
        self.env.update(XDG_DATA_HOME=os.path.join(desktop, "data"),
                        XDG_CONFIG_HOME=os.path.join(desktop, "config"),
                        XDG_DATA_DIRS=os.path.join(desktop, "sysdata"),
                        XDG_CONFIG_DIRS=os.path.join(desktop, "sysconfig"),
                        XDG_RUNTIME_DIR=self.runtime,
                        CALCVAULT_STANDIN_LOG=log,
                        CALCVAULT_STANDIN_APPEND=append)
        return log

    def close(self, window, wait=5, errors=("Error: ", "error: ")):
        """Asks the window to close as a window manager does, again until the
        program takes it (a request that reaches the window while a box's
        modal loop is still unwinding is ignored by Qt, as the user's would
        be), checks that it ended with 0 and wrote none of `errors`, and
        returns its output."""
        code = None
        for _ in range(6):
            send_wm_delete(self.display_name, int(window))
            try:
                code = self.proc.wait(timeout=wait)
                break
            except subprocess.TimeoutExpired:
                pass
        if code is None:
            fail("the program did not end after the close request")
        output = self.output_of_clean_exit(code)
        if any(e in output for e in errors):
            fail("the program reported an error:\n" + output)
        return output

    def start(self, *command):
        self.proc = subprocess.Popen(list(command), env=self.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        return self.proc

    def xdotool(self, *args):
        return xdotool(self.env, *args)

    def find_window(self, name_pattern, what, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.xdotool("search", "--onlyvisible", "--name", name_pattern)
            if found:
                return found[0]
            time.sleep(0.1)
        # Say what the program was doing, to tell a slow start from a dead one.
        if self.proc is not None and self.proc.poll() is not None:
            output = self.proc.stdout.read().decode(errors="replace")
            fail("timed out waiting for %s; the program had ended with %d:\n%s"
                 % (what, self.proc.returncode, output))
        names = [" ".join(self.xdotool("getwindowname", w))
                 for w in self.xdotool("search", "--onlyvisible", "--name", ".")[:20]]
        fail("timed out waiting for %s; visible windows: %r" % (what, names))

    def type_on_keypad(self, window, keys):
        for key in keys:
            col, row = KEYS[key]
            self.xdotool("mousemove", "--window", window, str(COLUMNS[col]), str(ROWS[row]), "click", "1")
            time.sleep(0.2)

    def set_passcode(self, window, digits):
        """Enters a new passcode twice on the first-run display and waits for
        the vault face."""
        self.type_on_keypad(window, digits + "=" + digits + "=")
        wait_for(lambda: self.xdotool("getwindowname", window) == ["Secure", "Vault"], 20,
                 'the title "Secure Vault"')

    def output_of_clean_exit(self, code):
        """The program's output, after checking that it ended with `code` 0."""
        output = self.proc.stdout.read().decode(errors="replace")
        if code != 0:
            fail("the program ended with %d; output:\n%s" % (code, output))
        return output
