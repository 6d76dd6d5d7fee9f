#!/usr/bin/python3
"""End-to-end: a stored text file opened in the user's application, changed
there, and the change kept through a lock.

Under Xvfb with a temporary home folder, a stand-in application
(calcvault_standin) is the default application for plain text through XDG
files, and the per-user runtime folder is a private one in memory. The test
adds a text file, double-clicks its row; the system's opener starts the
stand-in, which appends a line to the copy it was given and exits. The row
reads as open, the change is sealed back, the vault is locked with its button
and opened again with the passcode, and the whole vault is extracted: the file
holds the line. The window is then closed; the copies folder is gone, and no
file in the home or the runtime folder holds the plaintext but the extracted
one. (The runtime folder is the session's, shared: the session's bus and
accessibility bus keep their own things there.)

With --without-session-bus the program runs as in a bare X session, where no
bus is named: GLib's opener would then have dbus-launch start a bus that
stays for the display's whole life. The program runs a private bus instead,
and after the close nothing the program started is left running.

Usage: open_edit.py PATH_TO_CALCULATOR PATH_TO_STANDIN [--without-session-bus]
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Session, caption_key, fail, files_holding, wait_for  # noqa: E402
from import_extract import ADD_FILES, EXTRACT_ALL, containers  # noqa: E402

LOCK = (115, 35)
FIRST_ROW = (380, 144)
CONTENT = "stored before\n"
LINE = "written by the application"


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[3:] not in ([], ["--without-session-bus"]):
        fail("usage: open_edit.py PATH_TO_CALCULATOR PATH_TO_STANDIN [--without-session-bus]")
    program = os.path.abspath(sys.argv[1])
    standin = os.path.abspath(sys.argv[2])
    with_bus = len(sys.argv) == 3
    if not os.path.isdir("/dev/shm"):
        print("skipped: no memory-backed folder")
        return

    with Session("calcvault-e2e-open-", session_bus=with_bus) as s:
        log = s.use_standin(standin, LINE)
        runtime = s.runtime
        docs = os.path.join(s.home, "docs")
        os.makedirs(docs)
        original = os.path.join(docs, "note.txt")
        with open(original, "w") as f:
            f.write(CONTENT)

        s.start(program)
        window = s.find_window("^Calculator$", "the Calculator window")
        s.set_passcode(window, "1357")
        time.sleep(0.5)
        s.xdotool("mousemove", "--window", window, *map(str, ADD_FILES), "click", "1")
        s.answer("בחר קבצים להצפנה", original, "Return")
        wait_for(lambda: not os.path.exists(original) and len(containers(s.vault)) == 1, 30,
                 "the file to be taken into the vault")
        container = os.path.join(s.vault, containers(s.vault)[0])
        sealed_at_import = os.stat(container).st_ino

        time.sleep(0.5)
        s.xdotool("mousemove", "--window", window, *map(str, FIRST_ROW), "click", "--repeat", "2", "1")
        wait_for(lambda: os.path.exists(log) and open(log).read().strip(), 20,
                 "the stand-in application to be given the copy")
        copy = open(log).read().split("\n")[0]
        if os.path.dirname(os.path.dirname(copy)) != runtime:
            fail("the copy %r is not in the private runtime folder %r" % (copy, runtime))
        # Sealed back about a second after the application's write.
        wait_for(lambda: os.stat(container).st_ino != sealed_at_import, 10,
                 "the change to be sealed back")
        if not with_bus:
            running = [command for _, command in s.leftover_processes()]
            if not any(c.startswith("dbus-daemon") for c in running) or any("dbus-launch" in c for c in running):
                fail("the opener ran without the program's own bus: %r" % running)

        s.xdotool("mousemove", "--window", window, *map(str, LOCK), "click", "1")
        wait_for(lambda: s.xdotool("getwindowname", window) == ["Calculator"], 20, "the lock")
        if os.path.exists(copy):
            fail("the copy outlived the lock")
        time.sleep(0.5)
        s.type_on_keypad(window, "1357=")
        wait_for(lambda: s.xdotool("getwindowname", window) == ["Secure", "Vault"], 20,
                 "the vault to open again")
        time.sleep(0.5)
        s.xdotool("mousemove", "--window", window, *map(str, EXTRACT_ALL), "click", "1")
        s.answer("^חילוץ$", caption_key("כן"))
        s.find_window("^הושלם$", 'the "הושלם" box', timeout=30)
        with open(original) as f:
            if f.read() != CONTENT + LINE + "\n":
                fail("the extracted file lacks the application's line")
        s.answer("^הושלם$", "Return")

        s.close(window, errors=("Error: ",))
        if os.path.exists(os.path.dirname(copy)):
            fail("the copies folder is still there after closing: %r" % os.listdir(os.path.dirname(copy)))
        holding = [p for p in files_holding([s.home, runtime], LINE.encode()) if p != original]
        if holding:
            fail("plaintext is left after closing in %r" % holding)
        if not with_bus:
            # The program's bus ends with it (its keeper sees the program go).
            deadline = time.monotonic() + 10
            while s.leftover_processes() and time.monotonic() < deadline:
                time.sleep(0.1)
            if s.leftover_processes():
                fail("still running after the program ended: %r" % s.leftover_processes())
        print("ok")


if __name__ == "__main__":
    main()
