#!/usr/bin/python3
"""End-to-end: an edit an application saves after its copy was closed comes
back under its file's name.

Under Xvfb: a vault holds "notes.txt"; it is opened in the stand-in
application (the default application for plain text through XDG), which
leaves the copy as it is. The whole vault is extracted; meanwhile the
application saves the file again (it writes the copy's name once the
extraction has closed the copy). The lock then brings the edit into the
folder "קבצים ששוחזרו" as "notes.txt", and one box says so.

Usage: late_edit.py PATH_TO_CALCULATOR PATH_TO_VAULT_TOOL PATH_TO_STANDIN
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Session, caption_key, fail, vault_tool, wait_for  # noqa: E402
from import_extract import EXTRACT_ALL  # noqa: E402
from kept_copy import PASSCODE, RECOVERED_TITLE, unlock  # noqa: E402
from open_edit import LOCK  # noqa: E402

LATE = "saved after the copy was closed\n"


def save_again_once_closed(copy, done):
    """The application: once the copy has gone, it saves the file again."""
    deadline = time.monotonic() + 60
    while os.path.exists(copy) and time.monotonic() < deadline:
        time.sleep(0.005)
    with open(copy, "w") as f:
        f.write(LATE)
    done.set()


def main():
    if len(sys.argv) != 4:
        fail("usage: late_edit.py PATH_TO_CALCULATOR PATH_TO_VAULT_TOOL PATH_TO_STANDIN")
    program, tool, standin = map(os.path.abspath, sys.argv[1:])
    if not os.path.isdir("/dev/shm"):
        print("skipped: no memory-backed folder")
        return
    with Session("calcvault-e2e-late-") as s:
        log = s.use_standin(standin, "")
        vault_tool(tool, "make", s.home, PASSCODE, "notes.txt", "as stored\n")

        s.start(program)
        window = unlock(s)
        time.sleep(0.5)
        copy = s.open_first_file(window, log)
        saved = threading.Event()
        threading.Thread(target=save_again_once_closed, args=(copy, saved), daemon=True).start()

        s.xdotool("mousemove", "--window", window, *map(str, EXTRACT_ALL), "click", "1")
        s.answer("^חילוץ$", caption_key("כן"))
        s.find_window("^הושלם$", 'the "הושלם" box', timeout=30)
        s.answer("^הושלם$", "Return")
        if not saved.wait(10):
            fail("the extraction did not close the copy")

        s.xdotool("mousemove", "--window", window, *map(str, LOCK), "click", "1")
        s.answer(RECOVERED_TITLE, "Return")
        wait_for(lambda: s.xdotool("getwindowname", window) == ["Calculator"], 20, "the lock")
        if os.path.exists(copy):
            fail("the late edit is still in the copies folder after the lock")
        s.close(window, errors=("Error: ",))

        names = vault_tool(tool, "names", s.home, PASSCODE).split("\n")
        if sorted(n for n in names if n) != sorted(["קבצים ששוחזרו", "notes.txt"]):
            fail("the vault holds %r" % names)
        stored = vault_tool(tool, "read", s.home, PASSCODE, "notes.txt")
        if stored != LATE:
            fail("the recovered notes.txt holds %r" % stored)
    print("ok")


if __name__ == "__main__":
    main()
