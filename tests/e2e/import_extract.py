#!/usr/bin/python3
"""End-to-end: one import and one extraction through the real program.

Under Xvfb with a temporary home folder: sets a passcode on the keypad, adds a
file with the "הוסף קבצים" button through Qt's own file dialog (the path typed
into it), checks that the original is gone and a container appeared, then
extracts the whole vault back to the original place ("חלץ את כל הכספת", the
question answered with its default "yes"), checks the file's content and the
"הושלם" box, and closes the window as a window manager does.

Usage: import_extract.py PATH_TO_CALCULATOR
Needs Xvfb, xdotool and python3-xlib (run with Debian's /usr/bin/python3).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from first_run import COLUMNS, KEYS, ROWS, fail, send_wm_delete, start_xvfb, wait_for, xdotool  # noqa: E402

# Toolbar buttons of the 1000x700 vault face (window coordinates).
ADD_FILES = (923, 35)
EXTRACT_ALL = (405, 35)
CONTENT = "a private note\n" * 100


def answer(env, title, *keys):
    """Waits for the window titled `title`, gives it the keyboard focus and
    types `keys` into it, until it has gone."""
    box = wait_for(lambda: xdotool(env, "search", "--onlyvisible", "--name", title), 20, title)[0]
    time.sleep(0.3)
    for _ in range(5):
        xdotool(env, "windowfocus", "--sync", box)
        for k in keys:
            if k.startswith("/"):
                xdotool(env, "type", "--delay", "10", k)
            else:
                xdotool(env, "key", k)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if box not in xdotool(env, "search", "--onlyvisible", "--name", title):
                return
            time.sleep(0.1)
    fail("the window %r did not take the answer" % title)


def containers(vault):
    return [n for n in os.listdir(vault) if n.endswith(".enc") and n != "vault_index.enc"]


def main():
    if len(sys.argv) != 2:
        fail("usage: import_extract.py PATH_TO_CALCULATOR")
    program = os.path.abspath(sys.argv[1])
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            fail(tool + " is missing (scripts/install-deps.sh installs it)")

    home = tempfile.mkdtemp(prefix="calcvault-e2e-ops-")
    xvfb, display_name = start_xvfb()
    calc = None
    try:
        env = dict(os.environ, HOME=home, DISPLAY=display_name)
        env.pop("QT_QPA_PLATFORM", None)
        # In a sanitizer build, leaks inside system libraries (D-Bus) are not
        # the program's.
        env.setdefault("LSAN_OPTIONS",
                       "suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp"))
        docs = os.path.join(home, "docs")
        os.makedirs(docs)
        original = os.path.join(docs, "note.txt")
        with open(original, "w") as f:
            f.write(CONTENT)

        calc = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        window = wait_for(lambda: xdotool(env, "search", "--onlyvisible", "--name", "^Calculator$"), 20,
                          "the Calculator window")[0]
        for key in "2468=2468=":
            col, row = KEYS[key]
            xdotool(env, "mousemove", "--window", window, str(COLUMNS[col]), str(ROWS[row]), "click", "1")
            time.sleep(0.2)
        wait_for(lambda: xdotool(env, "getwindowname", window) == ["Secure", "Vault"], 20,
                 'the title "Secure Vault"')
        time.sleep(0.5)
        vault = os.path.join(home, ".calc_vault_data")

        # Import through the file chooser.
        xdotool(env, "mousemove", "--window", window, *map(str, ADD_FILES), "click", "1")
        answer(env, "בחר קבצים להצפנה", original, "Return")
        wait_for(lambda: not os.path.exists(original) and len(containers(vault)) == 1, 30,
                 "the original to be taken into the vault")

        # Extraction of the whole vault to the original places.
        time.sleep(0.5)
        xdotool(env, "mousemove", "--window", window, *map(str, EXTRACT_ALL), "click", "1")
        answer(env, "^חילוץ$", "Return")
        wait_for(lambda: xdotool(env, "search", "--onlyvisible", "--name", "^הושלם$"), 30, 'the "הושלם" box')
        with open(original) as f:
            if f.read() != CONTENT:
                fail("the extracted file differs from the original")
        if containers(vault):
            fail("a container is left after the extraction: %r" % containers(vault))
        answer(env, "^הושלם$", "Return")

        # A close request that reaches the window while the box's modal loop
        # is still unwinding is ignored by Qt, as the user's would be: ask
        # again until it is taken.
        code = None
        for _ in range(6):
            send_wm_delete(display_name, int(window))
            try:
                code = calc.wait(timeout=5)
                break
            except subprocess.TimeoutExpired:
                pass
        if code is None:
            fail("the program did not end after the close request")
        output = calc.stdout.read().decode(errors="replace")
        if code != 0:
            fail("the program ended with %d; output:\n%s" % (code, output))
        if "Error: " in output or "error: " in output:
            fail("the program reported an error:\n" + output)
        if os.path.exists(os.path.join(vault, "SecureTemp")):
            fail("SecureTemp is still there after closing")
        if os.path.getsize(os.path.join(vault, "vault_index.enc")) != 41:
            fail("the saved index is not the empty one")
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
