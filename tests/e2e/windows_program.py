#!/usr/bin/python3
"""End-to-end: the Windows program (calculator.exe, as `make windows` stages
it) under Wine on a virtual display, driven by keys and mouse as a person
drives it.

In a Wine folder of its own, with a home folder of its own behind the
user's Documents: the first run's passcode typed twice, the vault face, a
file added through the file chooser (its path typed into it), the lock with
Ctrl+L, the unlock, the whole vault extracted back to where the file was
(the question answered with its default, "כן"), and the window closed as a
window manager closes it. Checked on the way: the original gone once
sealed, the secure temporary folder hidden and marked as the system's
(Wine keeps a file's attributes in its user.DOSATTRIB extended attribute),
the file's bytes back after the extraction, no container left, the
program's end without an error, the secure temporary folder gone, and no
record of Qt's chooser in the registry.

Wine draws line edits' text only through Qt's FreeType engine, which the
test chooses (QT_QPA_PLATFORM); the program on Windows keeps its default.

Usage: windows_program.py PROGRAM_FOLDER [SCREENSHOT_FOLDER]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (answer_until_gone, fail, search_window, send_wm_delete, start_xvfb,  # noqa: E402
                          visible_window_names, wait_for, xdotool)

# Toolbar buttons of the 1000x700 vault face (window coordinates).
ADD_FILES = (923, 35)
EXTRACT_ALL = (405, 35)
CONTENT = b"a private note\r\n" * 100
PASSCODE = "2468"
# A file's attributes as Wine keeps them: hidden (2) and system (4).
HIDDEN_AND_SYSTEM = 0x6


class WineDesktop:
    """A virtual display, a home folder and a Wine folder of their own; on
    leaving, Wine's processes are ended, the display stopped and the folders
    removed."""

    def __init__(self, screenshots):
        for tool in ("Xvfb", "xdotool", "wine", "wineserver", "winepath"):
            if shutil.which(tool) is None:
                fail(tool + " is missing (scripts/install-deps.sh installs it)")
        self.root = tempfile.mkdtemp(prefix="calcvault-e2e-wine-")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.screenshots = screenshots
        self.proc = None
        self.xvfb, self.display_name = start_xvfb()
        self.env = dict(os.environ, HOME=self.home, DISPLAY=self.display_name,
                        WINEPREFIX=os.path.join(self.root, "wine"), WINEARCH="win64", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", QT_QPA_PLATFORM="windows:fontengine=freetype")
        for name in ("WINEPATH", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(name, None)

    def __enter__(self):
        try:
            self.run("wine", "wineboot", "--init")
            self.run("wineserver", "-w")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        if exc and exc[0] is SystemExit and self.screenshots:
            # What the screen showed when the test failed.
            try:
                from Xlib import display
                d = display.Display(self.display_name)
                root = d.screen().root.id
                d.close()
                self.screenshot(root, "windows-failure.png")
            except Exception as e:  # noqa: BLE001
                print("no picture of the failure: %s" % e)
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.root, ignore_errors=True)
        return False

    def run(self, *command):
        r = subprocess.run(list(command), env=self.env, capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            fail("%s failed (%d): %s" % (" ".join(command), r.returncode, r.stdout + r.stderr))
        return r.stdout

    def windows_path(self, path):
        return self.run("winepath", "-w", path).strip()

    def profile(self):
        users = os.path.join(self.env["WINEPREFIX"], "drive_c", "users")
        names = [n for n in os.listdir(users) if n != "Public"]
        if len(names) != 1:
            fail("no single user profile in %s: %r" % (users, names))
        return os.path.join(users, names[0])

    def start(self, program):
        self.proc = subprocess.Popen(["wine", program], env=self.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)

    def xdotool(self, *args):
        return xdotool(self.env, *args)

    def find_window(self, name_pattern, what, timeout=60):
        found = search_window(self.env, name_pattern, timeout, ended=lambda: self.check_running(what))
        if not found:
            fail("timed out waiting for %s; visible windows: %r" % (what, visible_window_names(self.env)))
        return found

    def check_running(self, what):
        if self.proc is not None and self.proc.poll() is not None:
            output = self.proc.stdout.read().decode(errors="replace")
            fail("the program ended with %d while waiting for %s:\n%s" % (self.proc.returncode, what, output))

    def wait_for(self, predicate, timeout, what):
        def alive_and(predicate):
            self.check_running(what)
            return predicate()
        return wait_for(lambda: alive_and(predicate), timeout, what)

    def keys(self, window, *keys):
        self.xdotool("windowfocus", "--sync", window)
        for k in keys:
            self.xdotool("key", k)
            time.sleep(0.15)

    def click(self, window, at):
        self.xdotool("mousemove", "--window", window, str(at[0]), str(at[1]), "click", "1")

    def title(self, window):
        return " ".join(self.xdotool("getwindowname", window))

    def answer(self, title, *keys, typed=None):
        """Waits for the window titled `title` (a pattern), types `typed`
        into it and then `keys`, until it has gone."""
        box = self.find_window(title, title)
        time.sleep(0.5)

        def give(attempt):
            if typed is not None and attempt == 0:  # what was typed stays in the chooser's line
                self.xdotool("type", "--delay", "20", typed)
            for k in keys:
                self.xdotool("key", k)
        answer_until_gone(self.env, box, title, give)

    def screenshot(self, window, name):
        if not self.screenshots:
            return
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
        from screenshots import capture
        time.sleep(0.5)
        capture(self.display_name, int(window), os.path.join(self.screenshots, name))


def containers(vault):
    return [n for n in os.listdir(vault)
            if n.endswith(".enc") and n not in ("vault_index.enc", "vault_index.prev.enc")]


def attributes(path):
    try:
        return int(os.getxattr(path, "user.DOSATTRIB").split(b"\0")[0], 16)
    except OSError:
        return 0


def main():
    if len(sys.argv) not in (2, 3):
        fail("usage: windows_program.py PROGRAM_FOLDER [SCREENSHOT_FOLDER]")
    program = os.path.join(os.path.abspath(sys.argv[1]), "calculator.exe")
    screenshots = os.path.abspath(sys.argv[2]) if len(sys.argv) == 3 else None
    if screenshots:
        os.makedirs(screenshots, exist_ok=True)

    with WineDesktop(screenshots) as w:
        docs = os.path.join(w.home, "notes")
        os.makedirs(docs)
        original = os.path.join(docs, "note.txt")
        with open(original, "wb") as f:
            f.write(CONTENT)
        vault = os.path.join(w.profile(), ".calc_vault_data")

        w.start(w.windows_path(program))
        window = w.find_window("^Calculator$", "the Calculator window")
        w.screenshot(window, "windows-calculator.png")

        # The first run: the passcode, then again to confirm it.
        time.sleep(1)
        w.keys(window, *PASSCODE, "Return", *PASSCODE, "Return")
        w.wait_for(lambda: w.title(window) == "Secure Vault", 30, 'the title "Secure Vault"')
        if attributes(os.path.join(vault, "SecureTemp")) & HIDDEN_AND_SYSTEM != HIDDEN_AND_SYSTEM:
            fail("SecureTemp is not hidden and marked as the system's: attributes %#x"
                 % attributes(os.path.join(vault, "SecureTemp")))

        # A file added through the chooser, its path typed into it.
        time.sleep(1)
        w.click(window, ADD_FILES)
        w.find_window("^בחר קבצים להצפנה$", "the file chooser")
        w.screenshot(window, "windows-chooser.png")
        w.answer("^בחר קבצים להצפנה$", "Return", typed=w.windows_path(original))
        w.wait_for(lambda: not os.path.exists(original) and len(containers(vault)) == 1, 60,
                   "the original to be taken into the vault")
        w.wait_for(lambda: w.xdotool("search", "--onlyvisible", "--name", ".") == [window], 60,
                   "the task's progress window to close")
        w.screenshot(window, "windows-vault-face.png")

        # The lock, and the unlock.
        w.keys(window, "ctrl+l")
        w.wait_for(lambda: w.title(window) == "Calculator", 30, "the lock")
        if os.listdir(os.path.join(vault, "SecureTemp")):
            fail("SecureTemp is not empty after the lock: %r" % os.listdir(os.path.join(vault, "SecureTemp")))
        time.sleep(1)
        w.keys(window, *PASSCODE, "Return")
        w.wait_for(lambda: w.title(window) == "Secure Vault", 30, "the unlock")

        # The whole vault extracted to where its file came from.
        time.sleep(1)
        w.click(window, EXTRACT_ALL)
        w.answer("^חילוץ$", "Return")
        w.find_window("^הושלם$", 'the "הושלם" box')
        with open(original, "rb") as f:
            if f.read() != CONTENT:
                fail("the extracted file differs from the original")
        if containers(vault):
            fail("a container is left after the extraction: %r" % containers(vault))
        w.answer("^הושלם$", "Return")

        # The window closed as a window manager closes it.
        code = None
        for _ in range(6):
            send_wm_delete(w.display_name, int(window))
            try:
                code = w.proc.wait(timeout=10)
                break
            except subprocess.TimeoutExpired:
                pass
        if code is None:
            fail("the program did not end after the close request")
        output = w.proc.stdout.read().decode(errors="replace")
        if code != 0 or "error" in output.lower():
            fail("the program ended with %d; output:\n%s" % (code, output))
        if os.path.exists(os.path.join(vault, "SecureTemp")):
            fail("SecureTemp is still there after closing")
        if os.path.getsize(os.path.join(vault, "vault_index.enc")) != 41:
            fail("the saved index is not the empty one")
        record = subprocess.run(["wine", "reg", "query", r"HKCU\Software\QtProject", "/s"], env=w.env,
                                capture_output=True, text=True)
        if os.path.basename(w.root).lower() in record.stdout.lower():
            fail("Qt's chooser left a record of the file's folder in the registry:\n" + record.stdout)
        print("ok")


if __name__ == "__main__":
    main()
