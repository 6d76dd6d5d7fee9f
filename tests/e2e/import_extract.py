#!/usr/bin/python3
"""End-to-end: one import and one extraction through the real program.

Under Xvfb with a temporary home folder: sets a passcode on the keypad, adds a
file with the "הוסף קבצים" button through Qt's own file dialog (the path typed
into it), checks that the original is gone and a container appeared, then
extracts the whole vault back to the original place ("חלץ את כל הכספת", the
question answered "כן" by the letter its button marks), checks the file's
content and the "הושלם" box, and closes the window as a window manager does.

Usage: import_extract.py PATH_TO_CALCULATOR
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Session, caption_key, fail, wait_for  # noqa: E402

# Toolbar buttons of the 1000x700 vault face (window coordinates).
ADD_FILES = (923, 35)
EXTRACT_ALL = (405, 35)
CONTENT = "a private note\n" * 100



def containers(vault):
    return [n for n in os.listdir(vault) if n.endswith(".enc") and n not in ("vault_index.enc", "vault_index.prev.enc")]


def main():
    if len(sys.argv) != 2:
        fail("usage: import_extract.py PATH_TO_CALCULATOR")
    program = os.path.abspath(sys.argv[1])

    with Session("calcvault-e2e-ops-") as s:
        docs = os.path.join(s.home, "docs")
        os.makedirs(docs)
        original = os.path.join(docs, "note.txt")
        with open(original, "w") as f:
            f.write(CONTENT)

        s.start(program)
        window = s.find_window("^Calculator$", "the Calculator window")
        s.set_passcode(window, "2468")
        time.sleep(0.5)

        # Import through the file chooser.
        s.xdotool("mousemove", "--window", window, *map(str, ADD_FILES), "click", "1")
        s.answer("בחר קבצים להצפנה", original, "Return")
        wait_for(lambda: not os.path.exists(original) and len(containers(s.vault)) == 1, 30,
                 "the original to be taken into the vault")

        # Extraction of the whole vault to the original places.
        time.sleep(0.5)
        s.xdotool("mousemove", "--window", window, *map(str, EXTRACT_ALL), "click", "1")
        s.answer("^חילוץ$", caption_key("כן"))
        s.find_window("^הושלם$", 'the "הושלם" box', timeout=30)
        with open(original) as f:
            if f.read() != CONTENT:
                fail("the extracted file differs from the original")
        if containers(s.vault):
            fail("a container is left after the extraction: %r" % containers(s.vault))
        s.answer("^הושלם$", "Return")

        s.close(window)
        if os.path.exists(os.path.join(s.vault, "SecureTemp")):
            fail("SecureTemp is still there after closing")
        if os.path.getsize(os.path.join(s.vault, "vault_index.enc")) != 41:
            fail("the saved index is not the empty one")
        print("ok")


if __name__ == "__main__":
    main()
