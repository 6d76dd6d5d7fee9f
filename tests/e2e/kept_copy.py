#!/usr/bin/python3
"""End-to-end: a change that could not be sealed back at the session's end
survives to the next start.

Under Xvfb: a vault holding "note.txt" is unlocked, the file is opened in a
stand-in application (calcvault_standin, the default application for plain
text through XDG) and its copy changed; the file's container is made
unwritable (a folder with something inside stands at its name, which no
rename can replace), and the session ends (SIGTERM). The program must keep
the changed copy. The container is put back, the program started again: the
copy must still be there before the unlock, and after the unlock the change
is sealed into "note.txt" and one box says so.

Usage: kept_copy.py PATH_TO_CALCULATOR PATH_TO_VAULT_TOOL PATH_TO_STANDIN
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Session, fail, vault_tool, wait_for  # noqa: E402

PASSCODE = "1357"
RECOVERED_TITLE = "^קבצים ששוחזרו$"



def unlock(s):
    window = s.find_window("^Calculator$", "the Calculator window")
    s.type_on_keypad(window, PASSCODE + "=")
    wait_for(lambda: s.xdotool("getwindowname", window) == ["Secure", "Vault"], 20,
             'the title "Secure Vault"')
    return window


def main():
    if len(sys.argv) != 4:
        fail("usage: kept_copy.py PATH_TO_CALCULATOR PATH_TO_VAULT_TOOL PATH_TO_STANDIN")
    program, tool, standin = map(os.path.abspath, sys.argv[1:])
    if not os.path.isdir("/dev/shm"):
        print("skipped: no memory-backed folder")
        return
    with Session("calcvault-e2e-kept-") as s:
        log = s.use_standin(standin, "")
        vault_tool(tool, "make", s.home, PASSCODE, "note.txt", "as stored")
        containers = [n for n in os.listdir(s.vault) if n.endswith(".enc") and n not in ("vault_index.enc", "vault_index.prev.enc")]
        if len(containers) != 1:
            fail("expected one container, found %r" % containers)
        container = os.path.join(s.vault, containers[0])

        s.start(program)
        window = unlock(s)
        time.sleep(0.5)
        copy = s.open_first_file(window, log)

        os.rename(container, container + ".aside")
        os.makedirs(os.path.join(container, "inside"))
        with open(copy, "w") as f:
            f.write("edited, not yet sealed")
        s.proc.send_signal(signal.SIGTERM)
        try:
            code = s.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fail("the program did not end")
        output = s.proc.stdout.read().decode(errors="replace")
        if code != 0:
            fail("the program ended with %d; output:\n%s" % (code, output))
        if not os.path.exists(copy) or open(copy).read() != "edited, not yet sealed":
            fail("the changed copy was not kept at the session's end; output:\n" + output)

        os.rmdir(os.path.join(container, "inside"))
        os.rmdir(container)
        os.rename(container + ".aside", container)

        s.start(program)
        s.find_window("^Calculator$", "the Calculator window after the new start")
        time.sleep(0.5)
        if not os.path.exists(copy):
            fail("the new start removed the changed copy before the unlock")
        unlock(s)
        box = s.find_window(RECOVERED_TITLE, "the box that tells what was recovered")
        time.sleep(0.3)
        s.xdotool("windowfocus", "--sync", box)
        s.xdotool("key", "Return")
        wait_for(lambda: not s.xdotool("search", "--onlyvisible", "--name", RECOVERED_TITLE), 10,
                 "the box to close")
        if os.path.exists(copy):
            fail("the copy is still there after it was brought back")
        s.proc.send_signal(signal.SIGTERM)
        code = s.proc.wait(timeout=60)
        output = s.proc.stdout.read().decode(errors="replace")
        if code != 0 or "Error: " in output:
            fail("the second run ended with %d; output:\n%s" % (code, output))
        stored = vault_tool(tool, "read", s.home, PASSCODE, "note.txt")
        if stored != "edited, not yet sealed":
            fail("the stored file holds %r" % stored)
    print("ok")


if __name__ == "__main__":
    main()
