#!/usr/bin/python3
"""End-to-end: the built-in viewer of the real program under Xvfb.

Two photos are added, the first row is selected and Space shows it in the
viewer, a window of the program titled with the file's name; the Right key
moves to the second photo; Ctrl+L in the viewer locks the vault, which closes
the viewer and shows the calculator again. Nothing of the photos is written
meanwhile: no file in the home, runtime or temporary folder holds their
bytes (the home folder holds the temporary one) but the vault's containers.

Usage: viewer.py PATH_TO_CALCULATOR
"""
import os
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Session, fail, files_holding, wait_for  # noqa: E402
from import_extract import ADD_FILES, containers  # noqa: E402

FIRST_ROW = (380, 144)


def png(width, height, rgb, marker):
    """A PNG of one colour, with `marker` in a text chunk (to be looked for
    on the disk afterwards)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"tEXt", b"Comment\0" + marker)
            + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        fail("usage: viewer.py PATH_TO_CALCULATOR")
    program = os.path.abspath(sys.argv[1])
    marker = b"viewer-e2e-marker-%d" % os.getpid()

    with Session("calcvault-e2e-viewer-") as s:
        photos = os.path.join(s.home, "photos")
        os.makedirs(photos)
        first = os.path.join(photos, "first.png")
        second = os.path.join(photos, "second.png")
        for path, rgb in ((first, (200, 30, 30)), (second, (30, 30, 200))):
            with open(path, "wb") as f:
                f.write(png(400, 300, rgb, marker))

        # The program's temporary folder is the test's, to be searched too.
        s.env["TMPDIR"] = os.path.join(s.home, "tmp")
        os.makedirs(s.env["TMPDIR"])
        s.start(program)
        window = s.find_window("^Calculator$", "the Calculator window")
        s.set_passcode(window, "2468")
        for n, path in enumerate((first, second), start=1):
            time.sleep(0.5)
            s.xdotool("mousemove", "--window", window, *map(str, ADD_FILES), "click", "1")
            s.answer("בחר קבצים להצפנה", path, "Return")
            wait_for(lambda: not os.path.exists(path) and len(containers(s.vault)) == n, 30,
                     "photo %d to be taken into the vault" % n)

        time.sleep(0.5)
        s.xdotool("mousemove", "--window", window, *map(str, FIRST_ROW), "click", "1")
        time.sleep(0.3)
        s.xdotool("windowfocus", "--sync", window)
        s.xdotool("key", "space")
        viewer = s.find_window("^first\\.png$", "the viewer showing first.png")
        if viewer == window:
            fail("the file was shown in the main window, not a viewer of its own")

        s.xdotool("windowfocus", "--sync", viewer)
        s.xdotool("key", "Right")
        wait_for(lambda: s.xdotool("getwindowname", viewer) == ["second.png"], 10,
                 "the Right key to move to second.png")

        held = files_holding([s.home, s.runtime], marker)
        held = [p for p in held if os.path.dirname(p) != s.vault]
        if held:
            fail("the photos' plaintext was written to %r" % held)

        s.xdotool("windowfocus", "--sync", viewer)
        s.xdotool("key", "ctrl+l")
        wait_for(lambda: s.xdotool("getwindowname", window) == ["Calculator"], 20, "the lock")
        wait_for(lambda: not s.xdotool("search", "--onlyvisible", "--name", "^(first|second)\\.png$"), 10,
                 "the viewer to close at the lock")
        s.close(window)
        print("ok")


if __name__ == "__main__":
    main()
