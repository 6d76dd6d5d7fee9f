#!/usr/bin/python3
"""Takes the README's pictures of the program under Xvfb: the vault face with
a few files and folders dropped in (through the end-to-end tests' drag
source), the question asked before the whole vault is extracted, then the
calculator face with a sum on its display. Writes vault.png, question.png and
calculator.png into the output folder.

Needs the build's calculator and tests/e2e's drag source, Xvfb, xdotool and
python3-xlib (scripts/install-deps.sh installs them); run with Debian's
/usr/bin/python3. `make screenshots` runs it.

Usage: screenshots.py BUILD_DIR OUTPUT_DIR
"""
import os
import struct
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from Xlib import X, display  # noqa: E402

from e2e_support import Session, send_wm_delete, wait_for  # noqa: E402

LOCK = (110, 35)  # the toolbar's lock button in the 1000x700 vault face
EXTRACT_ALL = (405, 35)  # its "חלץ את כל הכספת" button
DROP_AT = (380, 300)
SAMPLES = {
    "מסמכים/חוזה שכירות.pdf": 48_000,
    "מסמכים/תקציב 2024.xlsx": 21_500,
    "מסמכים/סריקות/דרכון.jpg": 1_250_000,
    "תמונות/חופשה 01.jpg": 2_400_000,
    "תמונות/חופשה 02.jpg": 2_100_000,
    "notes.txt": 2_300,
    "recipes.docx": 35_000,
}


def png(width, height, rgb_rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rgb_rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def capture(display_name, window_id, path):
    """Writes the window's pixels (read from the screen, as shown) to `path`."""
    d = display.Display(display_name)
    window = d.create_resource_object("window", window_id)
    geometry = window.get_geometry()
    origin = window.translate_coords(d.screen().root, 0, 0)
    # The part of the window on the screen.
    x, y = max(0, -origin.x), max(0, -origin.y)
    width = min(-origin.x + geometry.width, d.screen().width_in_pixels) - x
    height = min(-origin.y + geometry.height, d.screen().height_in_pixels) - y
    image = d.screen().root.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF)
    data = image.data
    stride = width * 4
    rows = []
    for r in range(height):
        line = data[r * stride:(r + 1) * stride]
        rgb = bytearray(width * 3)
        rgb[0::3] = line[2::4]
        rgb[1::3] = line[1::4]
        rgb[2::3] = line[0::4]
        rows.append(bytes(rgb))
    d.close()
    with open(path, "wb") as f:
        f.write(png(width, height, rows))


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: screenshots.py BUILD_DIR OUTPUT_DIR")
    build = os.path.abspath(sys.argv[1])
    out = os.path.abspath(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    program = os.path.join(build, "src", "app", "calculator")
    drag_source = os.path.join(build, "tests", "e2e", "e2e_drag_source")

    with Session("calculator-screenshots-") as s:
        samples = os.path.join(s.home, "samples")
        for name, size in SAMPLES.items():
            path = os.path.join(samples, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(os.urandom(size))

        s.start(program)
        window = s.find_window("^Calculator$", "the Calculator window")
        time.sleep(0.5)
        s.xdotool("windowfocus", "--sync", window)
        s.xdotool("key", "--delay", "50", *"2580", "Return", *"2580", "Return")
        wait_for(lambda: s.xdotool("getwindowname", window) == ["Secure", "Vault"], 20, "the vault face")
        time.sleep(0.5)

        source = s.drag_and_drop(drag_source, [os.path.join(samples, n) for n in sorted(os.listdir(samples))],
                                 DROP_AT)
        wait_for(lambda: not os.listdir(samples), 30, "the samples to be taken in")
        source.wait(timeout=10)
        time.sleep(1.0)
        capture(s.display_name, int(window), os.path.join(out, "vault.png"))

        # The question before the whole vault is extracted, left with "ביטול".
        s.xdotool("mousemove", "--window", window, *map(str, EXTRACT_ALL), "click", "1")
        box = s.find_window("^חילוץ$", "the extraction question")
        time.sleep(0.5)
        capture(s.display_name, int(box), os.path.join(out, "question.png"))
        s.xdotool("windowfocus", "--sync", box)
        s.xdotool("key", "Escape")
        wait_for(lambda: box not in s.xdotool("search", "--onlyvisible", "--name", "^חילוץ$"), 10,
                 "the question to close")
        time.sleep(0.3)

        s.xdotool("mousemove", "--window", window, *map(str, LOCK), "click", "1")
        wait_for(lambda: s.xdotool("getwindowname", window) == ["Calculator"], 20, "the calculator face")
        time.sleep(0.5)
        s.xdotool("windowfocus", "--sync", window)
        s.xdotool("key", "--delay", "50", *"1250", "asterisk", "1", "2")
        time.sleep(0.5)
        capture(s.display_name, int(window), os.path.join(out, "calculator.png"))
        send_wm_delete(s.display_name, int(window))
        s.proc.wait(timeout=10)
    print("wrote %s" % ", ".join(os.path.join(out, n) for n in ("calculator.png", "vault.png", "question.png")))


if __name__ == "__main__":
    main()
