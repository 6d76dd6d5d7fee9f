#!/usr/bin/python3
"""The installed files and the Debian package of the program.

Installs the build into a staging folder (as `make install` does, under
another prefix) and packs it with CPack (as `make package` does, into a
temporary folder), then checks:
- the files: the executable, the desktop entry, the icons of the hicolor
  theme, the AppStream metadata, and nothing else;
- desktop-file-validate and `appstreamcli validate --no-net` accept the entry
  and the metadata;
- the package's name, its dependencies (from dpkg-shlibdeps) and its contents;
- that no name, description, entry or metadata speaks of what the calculator
  keeps: the program is a calculator to anyone who looks.

Usage: check_package.py BUILD_DIR
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

APP_ID = "org.keypadcalculator.Calculator"
PACKAGE = "keypad-calculator"
ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256]
EXPECTED = sorted(
    ["bin/calculator",
     "share/applications/%s.desktop" % APP_ID,
     "share/metainfo/%s.metainfo.xml" % APP_ID,
     "share/icons/hicolor/scalable/apps/%s.svg" % APP_ID]
    + ["share/icons/hicolor/%dx%d/apps/%s.png" % (s, s, APP_ID) for s in ICON_SIZES])
# Words that would give the vault away, in the languages of the program.
GIVEAWAYS = re.compile(
    r"vault|secur|encrypt|crypt|hidd|hide|secret|passw|passcode|privacy|safe|lock|"
    r"כספת|הצפנ|מוצפן|סיסמ|סוד|נעל|הסתר|מוסתר",
    re.IGNORECASE)

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(*command, **kwargs):
    return subprocess.run(list(command), capture_output=True, text=True, **kwargs)


def files_below(root):
    out = []
    for folder, _, names in os.walk(root):
        for n in names:
            out.append(os.path.relpath(os.path.join(folder, n), root))
    return sorted(out)


def no_giveaways(what, text):
    found = GIVEAWAYS.findall(text)
    check(not found, "%s speaks of %r" % (what, sorted(set(found))))


def check_entry_and_metadata(root):
    desktop = os.path.join(root, "share/applications/%s.desktop" % APP_ID)
    metainfo = os.path.join(root, "share/metainfo/%s.metainfo.xml" % APP_ID)
    r = run("desktop-file-validate", desktop)
    check(r.returncode == 0 and not r.stdout.strip(), "desktop-file-validate: " + r.stdout + r.stderr)
    r = run("appstreamcli", "validate", "--no-net", metainfo)
    check(r.returncode == 0, "appstreamcli validate: " + r.stdout + r.stderr)
    with open(desktop, encoding="utf-8") as f:
        entry = f.read()
    fields = dict(line.split("=", 1) for line in entry.splitlines() if "=" in line)
    check(fields.get("Name") == "Calculator", "the entry's name is %r" % fields.get("Name"))
    check(fields.get("Exec") == "calculator", "the entry starts %r" % fields.get("Exec"))
    check(fields.get("Icon") == APP_ID, "the entry's icon is %r" % fields.get("Icon"))
    check(set(fields.get("Categories", "").strip(";").split(";")) == {"Utility", "Calculator"},
          "the entry's categories are %r" % fields.get("Categories"))
    no_giveaways("the desktop entry", entry)
    with open(metainfo, encoding="utf-8") as f:
        no_giveaways("the metadata", f.read())


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_package.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    for tool in ("desktop-file-validate", "appstreamcli", "cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if shutil.which(tool) is None:
            sys.exit("FAIL: %s is missing (scripts/install-deps.sh installs it)" % tool)

    with tempfile.TemporaryDirectory(prefix="calculator-package-") as tmp:
        # What `make install` puts under its prefix.
        stage = os.path.join(tmp, "stage")
        r = run("cmake", "--install", build, "--prefix", stage, "--strip")
        check(r.returncode == 0, "cmake --install: " + r.stdout + r.stderr)
        check(files_below(stage) == EXPECTED, "installed files: %r" % files_below(stage))
        if r.returncode == 0:
            check_entry_and_metadata(stage)

        # What `make package` builds.
        out = os.path.join(tmp, "package")
        r = run("cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out)
        debs = glob.glob(os.path.join(out, "*.deb"))
        if r.returncode != 0 or len(debs) != 1:
            sys.exit("FAIL: cpack: " + r.stdout + r.stderr)
        deb = debs[0]
        check(os.path.basename(deb).startswith(PACKAGE + "_"), "the package file is " + os.path.basename(deb))
        no_giveaways("the package's file name", os.path.basename(deb))

        control = run("dpkg-deb", "--field", deb).stdout
        fields = {}
        for line in control.splitlines():
            if line[:1] not in (" ", "\t") and ":" in line:
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        check(fields.get("Package") == PACKAGE, "the package is named %r" % fields.get("Package"))
        depends = fields.get("Depends", "")
        for lib in ("libc6", "libqt6widgets6", "libqt6gui6", "libssl3", "libgmp10", "qt6-translations-l10n"):
            check(lib in depends, "the dependencies lack %s: %r" % (lib, depends))
        recommends = fields.get("Recommends", "")
        check("libglib2.0-bin | xdg-utils" in recommends,
              "the system's opener is not recommended: %r" % recommends)
        no_giveaways("the package's control fields", control)
        description = run("dpkg-deb", "--field", deb, "Description").stdout
        check(description == "pocket calculator for the desktop\n"
              " A small calculator with a dark keypad for adding, subtracting, multiplying\n"
              " and dividing, used with the mouse or the keyboard.\n",
              "the package's description: %r" % description)

        listing = run("dpkg-deb", "--contents", deb).stdout
        paths = sorted(line.split()[-1].lstrip(".") for line in listing.splitlines()
                       if not line.startswith("d"))
        check(paths == ["/usr/" + p for p in EXPECTED], "package contents: %r" % paths)
        no_giveaways("the package's file names", "\n".join(paths))

        # The packed executable is stripped of its debugging sections.
        extracted = os.path.join(tmp, "extracted")
        run("dpkg-deb", "--extract", deb, extracted)
        described = run("file", os.path.join(extracted, "usr/bin/calculator")).stdout
        check("ELF" in described and ", stripped" in described, "the executable: " + described)

    if failures:
        for f in failures:
            print("FAIL: " + f)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
