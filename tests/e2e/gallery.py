#!/usr/bin/python3
"""End-to-end: the gallery of the real program.

Under Xvfb with a temporary home folder: sets a passcode, drops a red and a
blue picture and a text file on the file list (a real drag from
e2e_drag_source), presses "תצוגת גלריה" and checks on the screen that both
pictures are shown as thumbnails, locks with Ctrl+L, unlocks again (the
gallery is still shown and the thumbnails come back), and closes the window
as a window manager does, with no error written.

Usage: gallery.py PATH_TO_CALCULATOR PATH_TO_DRAG_SOURCE
"""
import os
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from Xlib import X, display  # noqa: E402

from e2e_support import Session, fail, wait_for  # noqa: E402

GALLERY_BUTTON = (50, 91)  # at the path label's far (left) end
DROP_AT = (380, 300)
PASSCODE = "2580"


def png(width, height, rgb):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def pixels_like(display_name, window_id, wanted):
    """How many of the window's pixels, as shown on the screen, are near the
    colour `wanted` (r, g, b)."""
    d = display.Display(display_name)
    try:
        window = d.create_resource_object("window", window_id)
        geometry = window.get_geometry()
        origin = window.translate_coords(d.screen().root, 0, 0)
        image = d.screen().root.get_image(-origin.x, -origin.y, geometry.width, geometry.height, X.ZPixmap,
                                          0xFFFFFFFF)
        data = image.data
    finally:
        d.close()
    r, g, b = wanted
    count = 0
    for i in range(0, len(data) - 3, 4):
        if abs(data[i + 2] - r) < 30 and abs(data[i + 1] - g) < 30 and abs(data[i] - b) < 30:
            count += 1
    return count


def main():
    if len(sys.argv) != 3:
        fail("usage: gallery.py PATH_TO_CALCULATOR PATH_TO_DRAG_SOURCE")
    program, drag_source = (os.path.abspath(a) for a in sys.argv[1:])
    red, blue = (230, 20, 20), (20, 40, 230)

    with Session("calcvault-e2e-gallery-") as s:
        samples = os.path.join(s.home, "samples")
        os.makedirs(samples)
        for name, data in {"אדום.png": png(400, 300, red), "כחול.png": png(300, 400, blue),
                           "notes.txt": b"words\n"}.items():
            with open(os.path.join(samples, name), "wb") as f:
                f.write(data)

        s.start(program)
        window = s.find_window("^Calculator$", "the Calculator window")
        time.sleep(0.5)
        s.set_passcode(window, PASSCODE)
        time.sleep(0.5)

        source = s.drag_and_drop(drag_source, [os.path.join(samples, n) for n in sorted(os.listdir(samples))],
                                 DROP_AT)
        wait_for(lambda: not os.listdir(samples), 30, "the samples to be taken in")
        source.wait(timeout=10)
        time.sleep(0.5)

        # The list shows no picture; the gallery shows both (160 x 120 and
        # 120 x 160: 19,200 pixels each).
        wid = int(window)
        if pixels_like(s.display_name, wid, red) > 1000:
            fail("the list shows a picture before the gallery is asked for")
        s.xdotool("mousemove", "--window", window, *map(str, GALLERY_BUTTON), "click", "1")
        wait_for(lambda: pixels_like(s.display_name, wid, red) > 15000
                 and pixels_like(s.display_name, wid, blue) > 15000, 20, "both thumbnails on the screen")

        s.xdotool("windowfocus", "--sync", window)
        s.xdotool("key", "ctrl+l")
        wait_for(lambda: s.xdotool("getwindowname", window) == ["Calculator"], 20, "the calculator face")
        if pixels_like(s.display_name, wid, red) > 1000:
            fail("a thumbnail is still on the screen after the lock")

        s.xdotool("windowfocus", "--sync", window)
        s.xdotool("key", "--delay", "50", *PASSCODE, "Return")
        wait_for(lambda: s.xdotool("getwindowname", window) == ["Secure", "Vault"], 20, "the vault face again")
        wait_for(lambda: pixels_like(s.display_name, wid, blue) > 15000, 20, "the thumbnails after the unlock")
        s.close(window)
    print("ok")


if __name__ == "__main__":
    main()
