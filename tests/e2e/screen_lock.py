#!/usr/bin/python3
"""End-to-end: the vault locks when its user walks away.

Under Xvfb, with a system bus and a session bus of the test's own on which
python-dbusmock stands in for logind (with this desktop session, "c1"), for
GNOME's screen saver and for a freedesktop.org screen saver, the real
program unlocks a vault holding "note.txt" and is locked, one after the
other, by:
- logind's Lock signal for its session, and its LockedHint turning true;
- ActiveChanged(true) of org.freedesktop.ScreenSaver and of
  org.gnome.ScreenSaver;
- the lock key, Ctrl+L;
- PrepareForSleep(true), with the file opened in a stand-in application and
  its copy changed, and a folder created but not saved: both are saved, the
  program's delay lock on sleep (held while the vault is open) is released,
  and it is taken again at the next unlock.
Each time the window must come back as "Calculator". The program must take
no name on either bus, its delay lock must say nothing of a vault, and its
output must stay empty.

Usage: screen_lock.py PATH_TO_CALCULATOR PATH_TO_VAULT_TOOL PATH_TO_STANDIN
"""
import os
import subprocess
import sys
import time

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Session, fail, vault_tool, wait_for  # noqa: E402

PASSCODE = "2468"
LOGIN = "org.freedesktop.login1"
LOGIN_PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
SESSION_PATH = "/org/freedesktop/login1/session/c1"
MOCK = "org.freedesktop.DBus.Mock"
FDO = "org.freedesktop.ScreenSaver"
GNOME = "org.gnome.ScreenSaver"


def start_bus(s):
    r = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                       env=s.env, capture_output=True, text=True, timeout=30)
    lines = r.stdout.split()
    if r.returncode != 0 or len(lines) != 2:
        fail("the stand-in system bus did not start: " + r.stdout + r.stderr)
    return lines[0]


def start_mock(s, bus, name, args, system):
    env = dict(s.env)
    env["DBUS_SYSTEM_BUS_ADDRESS" if system else "DBUS_SESSION_BUS_ADDRESS"] = bus.address
    subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", *args], env=env,
                     stdout=subprocess.DEVNULL)
    wait_for(lambda: bus.connection.name_has_owner(name), 20, name + " on its bus")


class Bus:
    def __init__(self, address):
        self.address = address
        self.connection = dbus.bus.BusConnection(address)

    def call(self, service, path, interface, method, *args):
        return self.connection.get_object(service, path).get_dbus_method(method, interface)(*args)


def inhibitors(system):
    return [tuple(str(x) for x in i[:4]) for i in system.call(LOGIN, LOGIN_PATH, MANAGER, "ListInhibitors")]


def names_of(bus, pid):
    """The names on the bus held by the process `pid`."""
    held = []
    for name in bus.connection.list_names():
        try:
            owner_pid = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetConnectionUnixProcessID", name)
        except dbus.exceptions.DBusException:
            continue
        if int(owner_pid) == pid:
            held.append(str(name))
    return held


def main():
    if len(sys.argv) != 4:
        fail(__doc__)
    program, tool, standin = sys.argv[1:]
    with Session("calcvault-e2e-lock-") as s:
        log = s.use_standin(standin, "seen")
        s.env["DBUS_SYSTEM_BUS_ADDRESS"] = start_bus(s)
        system = Bus(s.env["DBUS_SYSTEM_BUS_ADDRESS"])
        session = Bus(s.env["DBUS_SESSION_BUS_ADDRESS"])
        start_mock(s, system, LOGIN, ["--template", "logind"], True)
        start_mock(s, session, GNOME, ["--template", "gnome_screensaver"], False)
        start_mock(s, session, FDO, [FDO, "/org/freedesktop/ScreenSaver", FDO], False)
        system.call(LOGIN, LOGIN_PATH, MOCK, "AddSession", "c1", "seat0", dbus.UInt32(os.getuid()),
                    "someone", True)
        system.call(LOGIN, LOGIN_PATH, MOCK, "AddMethod", MANAGER, "GetSessionByPID", "u", "o",
                    "ret = '%s'" % SESSION_PATH)

        vault_tool(tool, "make", s.home, PASSCODE, "note.txt", "as stored")
        s.start(program)
        window = s.find_window("^Calculator$", "the Calculator window")
        time.sleep(1)  # the program's look-up of its logind session

        def title():
            return " ".join(s.xdotool("getwindowname", window))

        def unlock():
            s.type_on_keypad(window, PASSCODE + "=")
            wait_for(lambda: title() == "Secure Vault", 20, 'the title "Secure Vault"')
            wait_for(lambda: len(inhibitors(system)) == 1, 10, "the delay lock on sleep")

        def locks(name, trigger):
            start = time.monotonic()
            trigger()
            wait_for(lambda: title() == "Calculator", 10, name + " to lock the vault")
            print("%s: locked, the calculator back, within %.0f ms (polled)"
                  % (name, (time.monotonic() - start) * 1000), flush=True)
            wait_for(lambda: not inhibitors(system), 10, name + ": the delay lock to be released")

        triggers = [
            ("logind's Lock", lambda: system.call(LOGIN, SESSION_PATH, "org.freedesktop.login1.Session", "Lock")),
            ("logind's LockedHint", lambda: system.call(LOGIN, SESSION_PATH, "org.freedesktop.login1.Session",
                                                        "SetLockedHint", True)),
            ("the freedesktop.org screen saver",
             lambda: session.call(FDO, "/org/freedesktop/ScreenSaver", MOCK, "EmitSignal", FDO, "ActiveChanged",
                                  "b", [True])),
            ("GNOME's screen saver", lambda: session.call(GNOME, "/org/gnome/ScreenSaver", GNOME, "SetActive",
                                                          True)),
            ("Ctrl+L", lambda: (s.xdotool("windowfocus", "--sync", window), s.xdotool("key", "ctrl+l"))),
        ]
        for name, trigger in triggers:
            unlock()
            held = inhibitors(system)
            what, who, why, mode = held[0]
            if (what, mode) != ("sleep", "delay") or "vault" in (who + why).lower() or "כספת" in who + why:
                fail("the delay lock reads %r" % (held[0],))
            if name == triggers[0][0]:
                for bus, which in ((system, "system"), (session, "session")):
                    taken = [n for n in names_of(bus, s.proc.pid) if not n.startswith(":")]
                    if taken:
                        fail("the program took names on the %s bus: %r" % (which, taken))
            if name == "logind's LockedHint":
                system.call(LOGIN, SESSION_PATH, "org.freedesktop.login1.Session", "SetLockedHint", False)
            locks(name, trigger)
            if name == "logind's LockedHint":
                system.call(LOGIN, SESSION_PATH, "org.freedesktop.login1.Session", "SetLockedHint", False)
            if name == "GNOME's screen saver":
                session.call(GNOME, "/org/gnome/ScreenSaver", GNOME, "SetActive", False)

        # Before sleep: a changed opened copy and an unsaved folder.
        unlock()
        time.sleep(0.5)
        copy = s.open_first_file(window, log)
        s.add_folder(window, "unsaved folder")
        with open(copy, "w") as f:
            f.write("changed before sleep")
        locks("PrepareForSleep(true)",
              lambda: system.call(LOGIN, LOGIN_PATH, MOCK, "EmitSignal", MANAGER, "PrepareForSleep", "b", [True]))
        if os.path.exists(copy):
            fail("the opened copy is still there after the lock")
        names = sorted(vault_tool(tool, "names", s.home, PASSCODE).split("\n")[:-1])
        if names != ["note.txt", "unsaved folder"]:
            fail("before sleep: the saved index lists %r" % names)
        stored = vault_tool(tool, "read", s.home, PASSCODE, "note.txt")
        if stored != "changed before sleep":
            fail("before sleep: the stored file holds %r" % stored)
        system.call(LOGIN, LOGIN_PATH, MOCK, "EmitSignal", MANAGER, "PrepareForSleep", "b", [False])
        time.sleep(0.3)
        if inhibitors(system):
            fail("waking up locked took a delay lock")
        unlock()  # and the delay lock is taken again

        output = s.close(window)
        if output.strip():
            fail("the program wrote in normal use:\n" + output)
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
