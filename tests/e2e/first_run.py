#!/usr/bin/python3
"""End-to-end: the built `calculator` under Xvfb with a temporary home folder.

Sets a passcode by clicking the keypad twice, checks that the key store and
the index appear and that the window becomes "Secure Vault", then asks the
window to close as a window manager does (a WM_DELETE_WINDOW client message)
and checks that the program ends with "SecureTemp" removed.

Usage: first_run.py PATH_TO_CALCULATOR
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Session, fail, send_wm_delete  # noqa: E402


def main():
    if len(sys.argv) != 2:
        fail("usage: first_run.py PATH_TO_CALCULATOR")
    program = os.path.abspath(sys.argv[1])

    with Session("calcvault-e2e-") as s:
        s.start(program)
        window = s.find_window("^Calculator$", "the Calculator window")
        if not os.path.isdir(os.path.join(s.vault, "SecureTemp")):
            fail("SecureTemp was not created at start")
        if os.path.exists(os.path.join(s.vault, "master.key")):
            fail("a key store exists before a passcode was set")

        s.set_passcode(window, "2468")
        sizes = {name: os.path.getsize(os.path.join(s.vault, name))
                 for name in ("salt.bin", "master.key", "vault_index.enc")}
        if sizes != {"salt.bin": 16, "master.key": 60, "vault_index.enc": 41}:
            fail("unexpected key store or index sizes: %r" % sizes)

        send_wm_delete(s.display_name, int(window))
        try:
            code = s.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fail("the program did not end after the close request")
        output = s.output_of_clean_exit(code)
        if "Error: " in output:
            fail("the program reported an error:\n" + output)
        if os.path.exists(os.path.join(s.vault, "SecureTemp")):
            fail("SecureTemp is still there after closing")
        if os.path.getsize(os.path.join(s.vault, "vault_index.enc")) != 41:
            fail("the index was not saved whole on closing")
        print("ok")


if __name__ == "__main__":
    main()
