#!/usr/bin/python3
"""End-to-end: a window manager's close request while a background task runs.

The program's window runs on Xvfb with one task that waits for a file; the
modal progress window blocks the main window. A WM_DELETE_WINDOW sent to the
main window then must not end the program at once, and must end it (with
"SecureTemp" removed) once the task has completed.

Usage: close_during_task.py PATH_TO_DRIVER
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Session, fail, send_wm_delete  # noqa: E402


def main():
    if len(sys.argv) != 2:
        fail("usage: close_during_task.py PATH_TO_DRIVER")
    driver = os.path.abspath(sys.argv[1])

    with Session("calcvault-e2e-") as s:
        s.start(driver, s.home)
        main_window = s.find_window("^Calculator$", "the Calculator window")
        s.find_window("^busy$", "the progress window")

        send_wm_delete(s.display_name, int(main_window))
        time.sleep(1.0)
        if s.proc.poll() is not None:
            fail("the program ended while its task was still running")
        temp = os.path.join(s.vault, "SecureTemp")
        if not os.path.isdir(temp):
            fail("SecureTemp was removed while the task was still running")

        open(os.path.join(s.home, "release"), "w").close()
        try:
            code = s.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fail("the remembered close request was not carried out after the task")
        output = s.output_of_clean_exit(code)
        if "completed" not in output:
            fail("the task's completion did not run:\n" + output)
        if os.path.exists(temp):
            fail("SecureTemp is still there after closing")
        print("ok")


if __name__ == "__main__":
    main()
