#!/usr/bin/python3
"""End-to-end: the program as a desktop program, under Xvfb.

- The keyboard on the calculator face: the passcode is set by typing it, once
  on the main row with Return and once on the numeric pad with its Enter.
- A drop from another program: e2e_drag_source (a stand-in for a file
  manager) starts a real XDND drag of a file and a folder, which is dropped on
  the file list; both are taken in and their originals are gone.
- The keyboard on the vault face: End (which selects the last row) and
  Delete ask to delete it ("אזהרה"); its button "לא" (pressed by the letter
  it marks) answers no and nothing is deleted.
- A cancelled import: a folder of many files is dropped, and "ביטול" in the
  progress window (pressed with the keyboard) stops it; some files are in the
  vault and gone from the folder, the others are where they were.
- Afterwards the window is closed as a window manager closes it, the program
  is started again, unlocked, and the whole vault extracted to the original
  places: every file comes back with its content, so the index saved after
  the cancel listed exactly what had been taken in.

Usage: desktop.py PATH_TO_CALCULATOR PATH_TO_DRAG_SOURCE
"""
import hashlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Session, caption_key, fail, wait_for  # noqa: E402

EXTRACT_ALL = (405, 35)  # the toolbar button in the 1000x700 vault face
FILE_LIST = (380, 340)  # a point of the file list, in screen coordinates
MANY = 3000
PASSCODE = "1357"


def containers(vault):
    return [n for n in os.listdir(vault) if n.endswith(".enc") and n not in ("vault_index.enc", "vault_index.prev.enc")]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def visible(s, title):
    return s.xdotool("search", "--onlyvisible", "--name", title)


def type_passcode(s, window):
    """Types the passcode and "=" on the keyboard, as the unlock or the first
    of the two set-up entries."""
    s.xdotool("windowfocus", "--sync", window)
    s.xdotool("key", "--delay", "50", *PASSCODE, "Return")


def wait_for_vault_face(s, window):
    wait_for(lambda: s.xdotool("getwindowname", window) == ["Secure", "Vault"], 20, 'the title "Secure Vault"')
    time.sleep(0.5)


def drag_and_drop(s, source_program, paths):
    """Drags `paths` from the drag source's window onto the file list and
    returns the source's process (it prints the action taken)."""
    return s.drag_and_drop(source_program, paths, FILE_LIST)



def main():
    if len(sys.argv) != 3:
        fail("usage: desktop.py PATH_TO_CALCULATOR PATH_TO_DRAG_SOURCE")
    program = os.path.abspath(sys.argv[1])
    drag_source = os.path.abspath(sys.argv[2])

    with Session("calcvault-e2e-desktop-") as s:
        docs = os.path.join(s.home, "docs")
        os.makedirs(os.path.join(docs, "folder", "sub"))
        many = os.path.join(docs, "many")
        os.makedirs(many)
        originals = {}
        for path, size in [(os.path.join(docs, "a.txt"), 3000), (os.path.join(docs, "folder", "sub", "b.txt"), 10)]:
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            originals[path] = digest(path)
        for i in range(MANY):
            path = os.path.join(many, "f%04d.bin" % i)
            with open(path, "wb") as f:
                f.write(os.urandom(8192))
            originals[path] = digest(path)

        # The passcode set on the keyboard: the main row with Return, then the
        # numeric pad with its Enter.
        s.start(program)
        window = s.find_window("^Calculator$", "the Calculator window")
        time.sleep(0.5)
        type_passcode(s, window)
        time.sleep(0.3)
        s.xdotool("key", "--delay", "50", *["KP_" + d for d in PASSCODE], "KP_Enter")
        wait_for_vault_face(s, window)

        # A file and a folder dropped from another program.
        source = drag_and_drop(s, drag_source, [os.path.join(docs, "a.txt"), os.path.join(docs, "folder")])
        wait_for(lambda: not os.path.exists(os.path.join(docs, "a.txt"))
                 and not os.path.exists(os.path.join(docs, "folder")) and len(containers(s.vault)) == 2,
                 30, "the dropped file and folder to be taken in")
        source.wait(timeout=10)
        told = source.stdout.read()
        if "copied" not in told:
            fail("the drop did not tell the source a copy: %r" % told)

        # End selects the last row (the folder), Delete asks; "לא" says no.
        time.sleep(0.5)
        s.xdotool("windowfocus", "--sync", window)
        s.xdotool("key", "End", "Delete")
        s.answer("^אזהרה$", caption_key("לא"))
        if len(containers(s.vault)) != 2:
            fail("a deletion answered with no removed something")

        # A folder of many files, dropped and then cancelled.
        source = drag_and_drop(s, drag_source, [many])
        progress = s.find_window("^מצפין תיקייה$", "the progress window", timeout=30)
        wait_for(lambda: len(os.listdir(many)) <= MANY - 20, 60, "the first files to be taken in")
        s.xdotool("windowfocus", "--sync", progress)
        s.xdotool("key", "space")  # the progress window's one button, "ביטול"
        wait_for(lambda: progress not in visible(s, "^מצפין תיקייה$"), 30, "the cancelled task to end")
        source.kill()
        source.wait()
        left = len(os.listdir(many))
        if not 0 < left < MANY - 20:
            fail("the cancel did not stop the import part-way: %d of %d files left" % (left, MANY))
        if len(containers(s.vault)) != 2 + MANY - left:
            fail("%d containers for %d files taken in" % (len(containers(s.vault)) - 2, MANY - left))
        for name in os.listdir(many):
            path = os.path.join(many, name)
            if digest(path) != originals[path]:
                fail("a file the cancel left behind changed: " + name)
        s.close(window, wait=10)

        # Again, and the whole vault back to where it came from.
        s.start(program)
        window = s.find_window("^Calculator$", "the Calculator window")
        time.sleep(0.5)
        type_passcode(s, window)
        wait_for_vault_face(s, window)
        s.xdotool("mousemove", "--window", window, *map(str, EXTRACT_ALL), "click", "1")
        s.answer("^חילוץ$", caption_key("כן"))
        s.find_window("^הושלם$", 'the "הושלם" box', timeout=60)
        s.answer("^הושלם$", "Return")
        for path, expected in originals.items():
            if not os.path.exists(path):
                fail("not back after the extraction: " + path)
            if digest(path) != expected:
                fail("back with other content: " + path)
        if containers(s.vault):
            fail("containers are left after extracting everything: %d" % len(containers(s.vault)))
        s.close(window, wait=10)
        print("ok")


if __name__ == "__main__":
    main()
