#!/usr/bin/python3
"""End-to-end: a second start while the program runs on the same home folder.

Under Xvfb: the first start sets a passcode and shows the vault; another
window is put over it. A second start must end by itself (status 0) without
changing anything in the vault folder (names, kinds, sizes, times), and the
first window must come to the front (above the other window, with the
keyboard focus). The first program then closes as usual.

Usage: second_start.py PATH_TO_CALCULATOR
"""
import os
import subprocess
import sys

from Xlib import X, display

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Session, fail, send_wm_delete, wait_for  # noqa: E402


def listing(top):
    """Everything a start could change below `top`."""
    out = {}
    for folder, dirs, files in os.walk(top):
        for name in [""] + dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            out[os.path.relpath(path, top)] = (st.st_mode, st.st_size, st.st_ino, st.st_mtime_ns, st.st_ctime_ns)
    return out


def stacking(d):
    """Top-level windows from the bottom to the top."""
    return [w.id for w in d.screen().root.query_tree().children]


def main():
    if len(sys.argv) != 2:
        fail("usage: second_start.py PATH_TO_CALCULATOR")
    program = os.path.abspath(sys.argv[1])

    with Session("calcvault-e2e-second-") as s:
        s.start(program)
        window = int(s.find_window("^Calculator$", "the Calculator window"))
        s.set_passcode(str(window), "2468")

        d = display.Display(s.display_name)
        screen = d.screen()
        cover = screen.root.create_window(0, 0, 1200, 900, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                                          background_pixel=screen.white_pixel)
        cover.map()
        cover.configure(stack_mode=X.Above)
        cover.set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()
        order = stacking(d)
        if order.index(cover.id) < order.index(window):
            fail("the covering window is not above the program's window")
        before = listing(s.vault)

        second = subprocess.Popen([program], env=s.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            code = second.wait(timeout=30)
        except subprocess.TimeoutExpired:
            second.kill()
            fail("the second start did not end")
        output = second.stdout.read().decode(errors="replace")
        if code != 0:
            fail("the second start ended with %d:\n%s" % (code, output))
        if listing(s.vault) != before:
            fail("the second start changed the vault folder")

        def in_front():
            order = stacking(d)
            focus = d.get_input_focus().focus
            return order.index(window) > order.index(cover.id) and getattr(focus, "id", focus) == window
        wait_for(in_front, 10, "the first window to come to the front")
        if s.proc.poll() is not None:
            fail("the first program ended")

        cover.destroy()
        d.close()
        send_wm_delete(s.display_name, window)
        try:
            code = s.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fail("the first program did not end after the close request")
        output = s.output_of_clean_exit(code)
        if "Error: " in output:
            fail("the program reported an error:\n" + output)
        print("ok")


if __name__ == "__main__":
    main()
