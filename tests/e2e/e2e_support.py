"""Shared pieces of the end-to-end tests: a private Xvfb display, a temporary
home folder, a per-user runtime folder and a session bus of their own (as a
desktop session has them), the program started on them, xdotool, and the
close request a window manager sends (WM_DELETE_WINDOW through python3-xlib;
run the tests with Debian's /usr/bin/python3, which sees that package)."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

from Xlib import X, display, protocol

HERE = os.path.dirname(os.path.abspath(__file__))

# Centres of the keypad's cells in the 350x550 window (4x4 keys below the
# display); each cell is about 80x100 px, so small layout shifts do not matter.
COLUMNS = [55, 135, 215, 295]
ROWS = [188, 289, 389, 490]
# In the 1000x700 vault face: the "תיקייה חדשה" button and the file list's
# first row.
NEW_FOLDER = (678, 35)
FIRST_FILE_ROW = (380, 144)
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


def make_runtime_folder():
    """A private per-user runtime folder, as $XDG_RUNTIME_DIR is on a desktop:
    in memory where the system has /dev/shm, open to this user only."""
    where = "/dev/shm" if os.path.isdir("/dev/shm") else None
    return tempfile.mkdtemp(prefix="calcvault-e2e-run-", dir=where)


def start_session_bus(env):
    """A session bus as a desktop session has one, started with the session's
    environment (so what it starts on request, such as the accessibility
    bus, runs in that session); returns its address and the daemon's pid."""
    if shutil.which("dbus-daemon") is None:
        fail("dbus-daemon is missing (scripts/install-deps.sh installs it)")
    r = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                       env=env, capture_output=True, text=True, timeout=30)
    lines = r.stdout.split()
    if r.returncode != 0 or len(lines) != 2:
        fail("the session bus did not start: " + r.stdout + r.stderr)
    return lines[0], int(lines[1])


def processes_with(variable, value):
    """The processes (pid, command line) whose environment holds
    variable=value: what a session started, and all that they started."""
    wanted = ("%s=%s" % (variable, value)).encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if wanted not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % name, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # ended meanwhile, or not ours to read
        found.append((int(name), command))
    return found


def running(pid):
    """Whether the process runs (an ended one its parent has not collected
    yet does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def end_processes(pids, timeout=5):
    """Asks the processes to end (SIGTERM), then kills what is left."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + timeout
    while any(running(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    for pid in pids:
        if running(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def files_holding(folders, data):
    """The files below `folders` (links not followed) whose bytes hold
    `data`."""
    found = []
    for folder in folders:
        for where, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(where, name)
                try:
                    if os.path.isfile(path) and not os.path.islink(path):
                        with open(path, "rb") as f:
                            if data in f.read():
                                found.append(path)
                except OSError:
                    pass  # a socket, or gone meanwhile
    return found


def xdotool(env, *args):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True).stdout.split()


def search_window(env, name_pattern, timeout, ended=None):
    """The first visible window whose name matches `name_pattern`, waited
    for up to `timeout` seconds; None when none came. `ended`, when given,
    is called on every round (to fail at once when the program has ended)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = xdotool(env, "search", "--onlyvisible", "--name", name_pattern)
        if found:
            return found[0]
        if ended is not None:
            ended()
        time.sleep(0.1)
    return None


def visible_window_names(env):
    return [" ".join(xdotool(env, "getwindowname", w))
            for w in xdotool(env, "search", "--onlyvisible", "--name", ".")[:20]]


def answer_until_gone(env, box, title, give):
    """Gives the window `box` (titled `title`, a pattern) the keyboard focus
    and calls give(attempt) to type into it, again until the window has
    gone."""
    for attempt in range(5):
        xdotool(env, "windowfocus", "--sync", box)
        give(attempt)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if box not in xdotool(env, "search", "--onlyvisible", "--name", title):
                return
            time.sleep(0.1)
    fail("the window %r did not take the answer" % title)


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


MARK = "CALCVAULT_E2E_SESSION"


class Session:
    """A display, a home folder, a per-user runtime folder (self.runtime) and
    a session bus of their own for one test, as a desktop session has them.
    With session_bus=False there is no bus, as in a bare X session: the
    program's environment names none. On leaving, the program, the bus and
    whatever else the session started are ended, the display stopped and the
    folders removed."""

    def __init__(self, prefix, session_bus=True):
        for tool in ("Xvfb", "xdotool"):
            if shutil.which(tool) is None:
                fail(tool + " is missing (scripts/install-deps.sh installs it)")
        self.home = tempfile.mkdtemp(prefix=prefix)
        self.vault = os.path.join(self.home, ".calc_vault_data")
        self.runtime = make_runtime_folder()
        self.proc = None
        self.bus_pid = None
        self.xvfb, self.display_name = start_xvfb()
        # Every process the session starts carries the mark, and so does all
        # that they start in turn (leftover_processes).
        self.mark = uuid.uuid4().hex
        self.env = dict(os.environ, HOME=self.home, DISPLAY=self.display_name, XDG_RUNTIME_DIR=self.runtime)
        self.env[MARK] = self.mark
        for name in ("QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS", "DBUS_SESSION_BUS_PID"):
            self.env.pop(name, None)
        # In a sanitizer build, leaks inside system libraries (D-Bus) are not
        # the program's.
        self.env.setdefault("LSAN_OPTIONS", "suppressions=" + os.path.join(HERE, "lsan.supp"))
        if session_bus:
            try:
                self.env["DBUS_SESSION_BUS_ADDRESS"], self.bus_pid = start_session_bus(self.env)
            except BaseException:
                self.__exit__()
                raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.bus_pid is not None:
            end_processes([self.bus_pid])
        end_processes([pid for pid, _ in self.leftover_processes()])
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)
        return False

    def leftover_processes(self):
        """The processes the session started that are still running (the
        session bus among them), with their command lines."""
        return processes_with(MARK, self.mark)

    def use_standin(self, standin, append):
        """Makes the stand-in application (calcvault_standin) the default
        application for plain text through XDG files in the home folder. The
        stand-in appends `append` to each copy it is given; returns the file
        where it logs their paths."""
        desktop = os.path.join(self.home, "desktop")
        subprocess.run([standin, "--install", desktop], check=True, env=self.env)
        log = os.path.join(desktop, "opened.log")
        self.env.update(XDG_DATA_HOME=os.path.join(desktop, "data"),
                        XDG_CONFIG_HOME=os.path.join(desktop, "config"),
                        XDG_DATA_DIRS=os.path.join(desktop, "sysdata"),
                        XDG_CONFIG_DIRS=os.path.join(desktop, "sysconfig"),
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
        found = search_window(self.env, name_pattern, timeout)
        if found:
            return found
        # Say what the program was doing, to tell a slow start from a dead one.
        if self.proc is not None and self.proc.poll() is not None:
            output = self.proc.stdout.read().decode(errors="replace")
            fail("timed out waiting for %s; the program had ended with %d:\n%s"
                 % (what, self.proc.returncode, output))
        fail("timed out waiting for %s; visible windows: %r" % (what, visible_window_names(self.env)))

    def answer(self, title, *keys):
        """Waits for the window titled `title` (a pattern), gives it the
        keyboard focus and types `keys` into it (a key name, or a text when it
        starts with "/"), until it has gone."""
        box = self.find_window(title, title)
        time.sleep(0.3)

        def give(_attempt):
            for k in keys:
                if k.startswith("/"):
                    self.xdotool("type", "--delay", "10", k)
                else:
                    self.xdotool("key", k)
        answer_until_gone(self.env, box, title, give)

    def drag_and_drop(self, source_program, paths, drop_at):
        """Drags `paths` from the drag source's window (e2e_drag_source) to
        the screen point `drop_at`, as a hand does, and returns the source's
        process (it prints the action taken)."""
        source = subprocess.Popen([source_program, *paths], env=self.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        window = self.find_window("^drag source$", "the drag source")
        time.sleep(0.4)
        self.xdotool("mousemove", "--window", window, "80", "60")
        time.sleep(0.2)
        self.xdotool("mousedown", "1")
        for x, y in [(1000, 800), (800, 600), (500, 400), (drop_at[0] + 10, drop_at[1] + 5), drop_at]:
            self.xdotool("mousemove", str(x), str(y))
            time.sleep(0.15)
        self.xdotool("mouseup", "1")
        return source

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

    def open_first_file(self, window, log):
        """Opens the file list's first row with a double click, as the user
        does, and returns the copy the stand-in application was given."""
        self.xdotool("mousemove", "--window", window, *map(str, FIRST_FILE_ROW), "click", "--repeat", "2", "1")
        wait_for(lambda: os.path.exists(log) and open(log).read().strip(), 20,
                 "the stand-in application to be given the copy")
        return open(log).read().split("\n")[0]

    def add_folder(self, window, name):
        """Makes a folder through "תיקייה חדשה" and its question."""
        self.xdotool("mousemove", "--window", window, *map(str, NEW_FOLDER), "click", "1")
        box = self.find_window("^תיקייה חדשה$", "the new folder question")
        time.sleep(0.3)
        self.xdotool("windowfocus", "--sync", box)
        self.xdotool("type", "--delay", "20", name)
        self.xdotool("key", "Return")
        wait_for(lambda: box not in self.xdotool("search", "--onlyvisible", "--name", "^תיקייה חדשה$"), 10,
                 "the new folder question to close")

    def output_of_clean_exit(self, code):
        """The program's output, after checking that it ended with `code` 0."""
        output = self.proc.stdout.read().decode(errors="replace")
        if code != 0:
            fail("the program ended with %d; output:\n%s" % (code, output))
        return output
