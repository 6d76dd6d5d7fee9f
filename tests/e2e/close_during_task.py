#!/usr/bin/python3
"""End-to-end: a window manager's close request while a background task runs.

The program's window runs on Xvfb with one task that waits for a file; the
modal progress window blocks the main window. A WM_DELETE_WINDOW sent to the
main window then must not end the program at once, and must end it (with
"SecureTemp" removed) once the task has completed.

Usage: close_during_task.py PATH_TO_DRIVER
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from first_run import fail, send_wm_delete, start_xvfb, wait_for, xdotool  # noqa: E402


def main():
    if len(sys.argv) != 2:
        fail("usage: close_during_task.py PATH_TO_DRIVER")
    driver = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix="calcvault-e2e-")
    xvfb, display_name = start_xvfb()
    proc = None
    try:
        env = dict(os.environ, HOME=home, DISPLAY=display_name)
        env.pop("QT_QPA_PLATFORM", None)
        supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
        env.setdefault("LSAN_OPTIONS", "suppressions=" + supp)
        proc = subprocess.Popen([driver, home], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        main_window = wait_for(lambda: xdotool(env, "search", "--onlyvisible", "--name", "^Calculator$"), 20,
                               "the Calculator window")[0]
        wait_for(lambda: xdotool(env, "search", "--onlyvisible", "--name", "^busy$"), 20, "the progress window")

        send_wm_delete(display_name, int(main_window))
        time.sleep(1.0)
        if proc.poll() is not None:
            fail("the program ended while its task was still running")
        temp = os.path.join(home, ".calc_vault_data", "SecureTemp")
        if not os.path.isdir(temp):
            fail("SecureTemp was removed while the task was still running")

        open(os.path.join(home, "release"), "w").close()
        try:
            code = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fail("the remembered close request was not carried out after the task")
        output = proc.stdout.read().decode(errors="replace")
        if code != 0:
            fail("the program ended with %d; output:\n%s" % (code, output))
        if "completed" not in output:
            fail("the task's completion did not run:\n" + output)
        if os.path.exists(temp):
            fail("SecureTemp is still there after closing")
        print("ok")
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
