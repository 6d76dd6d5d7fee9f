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
- the manual page calculator(1), the copyright file and the changelog, whose
  version and maintainer are the package's;
- Debian's package checker (lintian) finds no error and no warning but those
  explained in ACCEPTED_WARNINGS;
- that no name, description, entry, metadata, manual page, copyright file or
  changelog speaks of what the calculator keeps: the program is a calculator
  to anyone who looks.

Usage: check_package.py BUILD_DIR
"""
import glob
import gzip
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
     "share/icons/hicolor/scalable/apps/%s.svg" % APP_ID,
     "share/man/man1/calculator.1.gz",
     "share/doc/%s/copyright" % PACKAGE,
     "share/doc/%s/changelog.gz" % PACKAGE]
    + ["share/icons/hicolor/%dx%d/apps/%s.png" % (s, s, APP_ID) for s in ICON_SIZES])
# Words that would give the vault away, in the languages of the program.
GIVEAWAYS = re.compile(
    r"vault|secur|encrypt|crypt|hidd|hide|secret|passw|passcode|privacy|safe|lock|"
    r"כספת|הצפנ|מוצפן|סיסמ|סוד|נעל|הסתר|מוסתר",
    re.IGNORECASE)

# Warnings of lintian the package may keep, each with the reason it stays.
# There are none at present. (Its informational tags are not checked: the
# executable is built without fortified functions and immediate binding,
# carries a .comment section, and the JSON library inside it holds a message
# lintian takes for a misspelling.)
ACCEPTED_WARNINGS = {}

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


def read_text(path):
    """The text of a file, uncompressed; empty (and a failure) when it is
    missing."""
    if not os.path.isfile(path):
        failures.append("missing: " + path)
        return ""
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as f:
        return f.read()


def check_documents(root, version, maintainer):
    """The manual page, the copyright file and the changelog below `root`
    (the installed prefix): what they say and whose they are."""
    manual = read_text(os.path.join(root, "share/man/man1/calculator.1.gz"))
    check(re.search(r"^\.TH CALCULATOR 1 \S+ \"%s %s\"" % (PACKAGE, re.escape(version)), manual, re.M),
          "the manual page's heading does not name %s %s" % (PACKAGE, version))
    check(re.search(r"^calculator \\- ", manual, re.M), "the manual page names no calculator(1)")
    no_giveaways("the manual page", manual)

    copyright = read_text(os.path.join(root, "share/doc/%s/copyright" % PACKAGE))
    check(copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"),
          "the copyright file is not in Debian's machine-readable format")
    no_giveaways("the copyright file", copyright)

    changelog = read_text(os.path.join(root, "share/doc/%s/changelog.gz" % PACKAGE))
    check(changelog.startswith("%s (%s) " % (PACKAGE, version)),
          "the changelog's last entry is not %s %s: %r" % (PACKAGE, version, changelog.split("\n")[0]))
    signed = re.search(r"^ -- (.+?)  ", changelog, re.M)
    check(signed is not None and signed.group(1) == maintainer,
          "the changelog is signed by %r, the package's maintainer is %r"
          % (signed and signed.group(1), maintainer))
    no_giveaways("the changelog", changelog)


def check_lintian(deb):
    """Debian's package checker: no error, and no warning but the accepted
    ones."""
    r = run("lintian", "--tag-display-limit", "0", deb)
    tags = re.findall(r"^([EW]): %s(?: \S+)?: (\S+)(.*)$" % PACKAGE, r.stdout, re.M)
    for level, tag, detail in tags:
        if level == "E":
            failures.append("lintian: error %s%s" % (tag, detail))
        elif tag not in ACCEPTED_WARNINGS:
            failures.append("lintian: warning %s%s (not explained in ACCEPTED_WARNINGS)" % (tag, detail))
    check(r.returncode == 0 or any(level == "E" for level, _, _ in tags),
          "lintian failed: " + r.stdout + r.stderr)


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
    for tool in ("desktop-file-validate", "appstreamcli", "cpack", "dpkg-deb", "dpkg-shlibdeps", "lintian"):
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
        maintainer = fields.get("Maintainer", "")
        check(re.fullmatch(r"[^<>@]+ <[^<>@\s]+@[a-z0-9-]+(\.[a-z0-9-]+)*\.[a-z]{2,}>", maintainer) is not None
              and not re.search(r"@(localhost|[^>]*\.(localdomain|local|example|invalid|test))>", maintainer),
              "the maintainer has no address on a real host: %r" % maintainer)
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
        check_lintian(deb)
        check_documents(os.path.join(extracted, "usr"), fields.get("Version", ""), maintainer)
        described = run("file", os.path.join(extracted, "usr/bin/calculator")).stdout
        check("ELF" in described and ", stripped" in described, "the executable: " + described)

    if failures:
        for f in failures:
            print("FAIL: " + f)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
