#!/usr/bin/python3
"""End-to-end: the health check through the real program.

A vault made without a window holds three files; one container then has a
byte flipped in its second chunk, one is removed, and a container that no
file lists is sealed beside them (an import cut short before its save). The
check is started from its toolbar button; the report window offers to bring
the unlisted container back, which is answered yes; the file comes back as
"recovered-1.txt" in "קבצים ששוחזרו" and is extracted with the whole vault
into a chosen folder (the damaged and the missing file stay, as the box that
follows says).

Usage: health_check.py PATH_TO_CALCULATOR PATH_TO_VAULT_TOOL
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Session, caption_key, fail, vault_tool, wait_for  # noqa: E402

PASSCODE = "1357"
CHUNK = 65536
# The toolbar's "בדיקת תקינות" and "חלץ את כל הכספת" in the 1000x700 vault face.
HEALTH_CHECK = (550, 35)
EXTRACT_ALL = (405, 35)
# The report window (1100x480): its repair buttons from the right, as shown
# for this vault (bring back, the readable part, remove missing entries).
BRING_BACK = (1022, 427)
ORPHAN_TEXT = "brought back after a crash\n"


def main():
    if len(sys.argv) != 3:
        fail("usage: health_check.py PATH_TO_CALCULATOR PATH_TO_VAULT_TOOL")
    program = os.path.abspath(sys.argv[1])
    tool = os.path.abspath(sys.argv[2])

    with Session("calcvault-e2e-health-") as s:
        damaged, missing, _ = vault_tool(tool, "make", s.home, PASSCODE, "damaged.txt", "d" * (CHUNK + 1000),
                                         "missing.txt", "gone", "fine.txt", "fine").split()
        vault_tool(tool, "seal", s.home, PASSCODE, ORPHAN_TEXT)
        path = os.path.join(s.vault, damaged)
        with open(path, "r+b") as f:
            f.seek(8 + (4 + CHUNK + 16) + 100)
            byte = f.read(1)[0]
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte ^ 0x20]))
        os.remove(os.path.join(s.vault, missing))

        s.start(program)
        window = s.find_window("^Calculator$", "the Calculator window")
        s.type_on_keypad(window, PASSCODE + "=")
        wait_for(lambda: s.xdotool("getwindowname", window) == ["Secure", "Vault"], 20, 'the title "Secure Vault"')
        time.sleep(0.5)

        s.xdotool("mousemove", "--window", window, *map(str, HEALTH_CHECK), "click", "1")
        report = s.find_window("^בדיקת תקינות$", "the health report", timeout=30)
        time.sleep(1)
        s.xdotool("mousemove", "--window", report, *map(str, BRING_BACK), "click", "1")
        s.answer("^החזר קבצים לא רשומים$", caption_key("כן"))
        s.answer("^הושלם$", "Return")
        names = vault_tool(tool, "names", s.home, PASSCODE).split("\n")
        if "recovered-1.txt" not in names or "קבצים ששוחזרו" not in names:
            fail("the unlisted container was not brought back: %r" % names)

        # The whole vault out into a chosen folder: what reads comes out.
        out = os.path.join(s.home, "out")
        os.makedirs(out)
        s.xdotool("mousemove", "--window", window, *map(str, EXTRACT_ALL), "click", "1")
        s.answer("^חילוץ$", caption_key("לא"))
        s.answer("^בחר מיקום לחילוץ כל הכספת$", "/" + out, "Return")
        s.answer("^שגיאה$", "Return")
        extracted = os.path.join(out, "קבצים ששוחזרו", "recovered-1.txt")
        wait_for(lambda: os.path.exists(extracted), 20, "the brought-back file to be extracted")
        with open(extracted) as f:
            if f.read() != ORPHAN_TEXT:
                fail("the brought-back file does not hold what was sealed")
        if not os.path.exists(path):
            fail("the damaged container was removed")
        # The two files that could not come out are named on the output, and
        # nothing else went wrong.
        output = s.close(window, errors=("Error: ",))
        if output.count("Extract error: ") != 2:
            fail("expected the damaged and the missing file's failures:\n" + output)
        print("ok")


if __name__ == "__main__":
    main()
