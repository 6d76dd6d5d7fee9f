#!/usr/bin/python3
"""End-to-end: the session ends under the unlocked program.

For each way a desktop session ends (SIGTERM, SIGHUP, SIGINT, the X server
going away), under Xvfb: a vault holding "note.txt" is unlocked on the
keypad, the file is opened in a stand-in application (calcvault_standin, the
default application for plain text through XDG) and its copy changed, and a
folder is created but not saved. Then, before the change has settled, the
session ends. The program must end by itself, having sealed the changed copy
back, saved the folder, and removed "SecureTemp" and the copy.

Usage: session_end.py PATH_TO_CALCULATOR PATH_TO_VAULT_TOOL PATH_TO_STANDIN
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Session, fail, vault_tool, wait_for  # noqa: E402

PASSCODE = "2468"



def run_case(program, tool, standin, name, end_session, expected_code):
    with Session("calcvault-e2e-end-") as s:
        log = s.use_standin(standin, "seen")
        vault_tool(tool, "make", s.home, PASSCODE, "note.txt", "as stored")
        s.start(program)
        window = s.find_window("^Calculator$", "the Calculator window")
        s.type_on_keypad(window, PASSCODE + "=")
        wait_for(lambda: s.xdotool("getwindowname", window) == ["Secure", "Vault"], 20,
                 'the title "Secure Vault"')
        time.sleep(0.5)

        temp = os.path.join(s.vault, "SecureTemp")
        copy = s.open_first_file(window, log)
        s.add_folder(window, "unsaved folder")
        time.sleep(0.3)

        with open(copy, "w") as f:
            f.write("changed while open")
        end_session(s)
        try:
            code = s.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fail(name + ": the program did not end")
        output = s.proc.stdout.read().decode(errors="replace")
        if code != expected_code:
            fail("%s: the program ended with %d, not %d; output:\n%s" % (name, code, expected_code, output))
        if "Error: " in output:
            fail(name + ": the program reported an error:\n" + output)
        if os.path.exists(temp):
            fail(name + ": SecureTemp is still there: %r" % os.listdir(temp))
        if os.path.exists(os.path.dirname(copy)):
            fail(name + ": the copies folder is still there")
        names = sorted(vault_tool(tool, "names", s.home, PASSCODE).split("\n")[:-1])
        if names != ["note.txt", "unsaved folder"]:
            fail("%s: the saved index lists %r" % (name, names))
        stored = vault_tool(tool, "read", s.home, PASSCODE, "note.txt")
        if stored != "changed while open":
            fail("%s: the stored file holds %r" % (name, stored))


def main():
    if len(sys.argv) != 4:
        fail("usage: session_end.py PATH_TO_CALCULATOR PATH_TO_VAULT_TOOL PATH_TO_STANDIN")
    program, tool, standin = map(os.path.abspath, sys.argv[1:])
    if not os.path.isdir("/dev/shm"):
        print("skipped: no memory-backed folder")
        return
    cases = [
        ("SIGTERM", lambda s: s.proc.send_signal(signal.SIGTERM), 0),
        ("SIGHUP", lambda s: s.proc.send_signal(signal.SIGHUP), 0),
        ("SIGINT", lambda s: s.proc.send_signal(signal.SIGINT), 0),
        # Qt ends the process itself (status 1) when the display goes.
        ("the X server gone", lambda s: s.xvfb.kill(), 1),
    ]
    for name, end_session, expected_code in cases:
        run_case(program, tool, standin, name, end_session, expected_code)
    print("ok")


if __name__ == "__main__":
    main()
