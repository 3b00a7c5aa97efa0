"""The Debian package that `dpkg-buildpackage -b` makes from debian/: lintian
finds nothing wrong with it, its control fields and files, its dependencies
against what the binary really loads, the debug symbols in their own package,
and dpkg installing, removing and purging it (the purge takes the log and its
backups and nothing else)."""

import gzip
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import release

# Generous: a full build of the launcher on two busy cores; CTest's TIMEOUT
# for this test (tests/release/CMakeLists.txt) is above it.
BUILD_SECONDS = 1200

# A backup's time stamp as the log writer makes it (src/logger/backups.cpp).
STAMP = "2026-12-01T10-00-00.000"


def owning_package(path):
    """The installed package that ships path; /lib and /usr/lib are the same
    directory on Debian 12, but dpkg knows each file under one of the names."""
    candidates = [path, os.path.realpath(path)]
    for p in list(candidates):
        candidates.append(p[4:] if p.startswith("/usr/") else "/usr" + p)
    for candidate in candidates:
        found = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(":")[0]
    raise AssertionError(f"no installed package ships {path}")


def depends_names(field):
    """Package names of a Depends field, alternatives included."""
    return {re.split(r"[\s(:]", alt.strip())[0]
            for clause in field.split(",") for alt in clause.split("|") if alt.strip()}


def copy_source(destination):
    """The source tree without build trees, Git data or Python caches: what
    dpkg-buildpackage builds from, so that nothing it makes lands in the
    real tree."""
    top_level_skipped = re.compile(r"^(build.*|\.git)$")

    def ignore(directory, names):
        skipped = {n for n in names if n == "__pycache__"}
        if os.path.samefile(directory, release.SOURCE):
            skipped |= {n for n in names if top_level_skipped.match(n)}
        return skipped

    shutil.copytree(release.SOURCE, destination, symlinks=True, ignore=ignore)


def minimal_root(root):
    """An empty directory made a root that dpkg can chroot into to run the
    package's maintainer scripts: /bin/sh and rm with the libraries they
    load, and a copy of this machine's package database, so the Depends line
    is checked against what is installed here."""
    for link, target in [("bin", "usr/bin"), ("lib", "usr/lib"), ("lib64", "usr/lib64")]:
        os.makedirs(os.path.join(root, target), exist_ok=True)
        os.symlink(target, os.path.join(root, link))
    programs = [os.path.realpath("/bin/sh"), os.path.realpath("/bin/rm")]
    files = set(programs)
    for program in programs:
        ldd = release.run(["ldd", program]).stdout
        files |= set(re.findall(r"=>\s+(/\S+)", ldd)) | set(re.findall(r"^\s+(/\S+)\s+\(", ldd,
                                                                          re.M))
    for path in files:
        inside = os.path.join(root, path.lstrip("/"))
        os.makedirs(os.path.dirname(inside), exist_ok=True)
        shutil.copy2(path, inside)
    shutil.copy2(os.path.realpath("/bin/sh"), os.path.join(root, "usr", "bin", "sh"))
    admin = os.path.join(root, "var", "lib", "dpkg")
    shutil.copytree("/var/lib/dpkg", admin, symlinks=True)
    # No file triggers: man-db's, for the manual page, would look for man-db
    # in the root.
    with open(os.path.join(admin, "triggers", "File"), "w"):
        pass
    os.makedirs(os.path.join(root, "var", "log"))


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One build for all tests of the class: it is the slow part.  The
        # source is copied, so the build's products never touch the tree.
        cls.work = tempfile.mkdtemp(prefix="vornex-release-package-")
        if not os.environ.get("VORNEX_RELEASE_KEEP"):
            cls.addClassCleanup(shutil.rmtree, cls.work, True)
        source = os.path.join(cls.work, "vornex")
        copy_source(source)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": cls.work, "LC_ALL": "C.UTF-8",
               "DEB_BUILD_OPTIONS": "parallel=2"}
        release.run(["dpkg-buildpackage", "-b", "-us", "-uc"], cwd=source, env=env,
                    timeout=BUILD_SECONDS)
        arch = release.run(["dpkg", "--print-architecture"]).stdout.strip()
        cls.arch = arch
        built = sorted(f for f in os.listdir(cls.work) if f != "vornex")
        stem = f"_{release.VERSION}_{arch}"
        assert built == sorted([f"vornex-dbgsym{stem}.deb", f"vornex{stem}.buildinfo",
                                f"vornex{stem}.changes", f"vornex{stem}.deb"]), built
        cls.deb = os.path.join(cls.work, f"vornex{stem}.deb")
        cls.dbgsym = os.path.join(cls.work, f"vornex-dbgsym{stem}.deb")
        cls.changes = os.path.join(cls.work, f"vornex{stem}.changes")
        cls.root = os.path.join(cls.work, "root")
        release.run(["dpkg-deb", "-x", cls.deb, cls.root])
        cls.binary = os.path.join(cls.root, "usr", "bin", "vornex")
        cls.module = os.path.join(cls.root, "usr", "libexec", "vornex", "vornex-tls.so")

    def field(self, name, deb=None):
        return release.run(["dpkg-deb", "-f", deb or self.deb, name]).stdout.strip()

    def contents(self, deb):
        """Path -> (mode string, owner) of every file and link of deb."""
        entries = {}
        for line in release.run(["dpkg-deb", "-c", deb]).stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            if not mode.startswith("d"):
                entries[path.split(" -> ")[0]] = (mode, owner)
        return entries

    def test_lintian_finds_no_error_or_warning(self):
        # The .changes names both packages and the build information.
        checked = subprocess.run(["lintian", "--fail-on", "error,warning", "--info",
                                  "--display-experimental", self.changes],
                                 capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                 timeout=600)
        print(f"lintian (status {checked.returncode}):\n{checked.stdout}{checked.stderr}")
        complaints = [line for line in checked.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(complaints, [])
        self.assertEqual(checked.returncode, 0, checked.stderr)

    def test_control_fields(self):
        expected = {"Package": "vornex", "Version": release.VERSION, "Architecture": self.arch,
                    "Section": "admin", "Priority": "optional", "Suggests": "docker.io"}
        for name, value in expected.items():
            with self.subTest(name):
                self.assertEqual(self.field(name), value)
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        description = self.field("Description").splitlines()
        self.assertEqual(description[0], "run a command in a running Mirevast container")
        self.assertGreater(len(description), 2, "no long description")

    def test_files_owners_and_modes(self):
        files = self.contents(self.deb)
        self.assertEqual(files, {
            "./usr/bin/vornex": ("-rwxr-xr-x", "root/root"),
            "./usr/libexec/vornex/vornex-tls.so": ("-rw-r--r--", "root/root"),
            "./usr/share/man/man1/vornex.1.gz": ("-rw-r--r--", "root/root"),
            "./usr/share/doc/vornex/changelog.gz": ("-rw-r--r--", "root/root"),
            "./usr/share/doc/vornex/copyright": ("-rw-r--r--", "root/root"),
        })
        # The manual page compressed as it is in the source; the copyright
        # file the one in debian/, which names the licence in LICENSE.
        with gzip.open(os.path.join(self.root, "usr/share/man/man1/vornex.1.gz")) as f:
            packaged = f.read()
        with open(os.path.join(release.SOURCE, "docs", "vornex.1"), "rb") as f:
            self.assertEqual(packaged, f.read())
        with open(os.path.join(self.root, "usr/share/doc/vornex/copyright"), "rb") as f:
            copyright_file = f.read().decode()
        self.assertIn("License: Expat", copyright_file)
        with open(os.path.join(release.SOURCE, "LICENSE")) as f:
            licence = f.read()

        def terms(text):
            # From the grant to the end, blanks and line breaks as one blank;
            # the copyright file's " ." lines are its paragraph breaks.
            text = text[text.index("Permission is hereby granted"):].replace("\n .\n", "\n")
            return re.sub(r"\s+", " ", text).strip()

        self.assertEqual(terms(copyright_file), terms(licence))

    def test_debug_symbols_come_in_their_own_package(self):
        self.assertEqual(self.field("Package", self.dbgsym), "vornex-dbgsym")
        self.assertEqual(self.field("Depends", self.dbgsym), f"vornex (= {release.VERSION})")
        debug_files = sorted(p for p in self.contents(self.dbgsym)
                             if p.startswith("./usr/lib/debug/.build-id/"))
        # One for the launcher, one for the TLS module, by build ID (the
        # debug information they share comes in one more file, from dwz).
        ids = sorted(re.search(r"Build ID: (\w+)",
                               release.run(["readelf", "-nW", elf]).stdout).group(1)
                     for elf in (self.binary, self.module))
        self.assertEqual(debug_files,
                         [f"./usr/lib/debug/.build-id/{i[:2]}/{i[2:]}.debug" for i in ids])

    def test_packaged_binary_is_stripped_and_still_hardened(self):
        for packaged, shared in [(self.binary, False), (self.module, True)]:
            with self.subTest(packaged):
                self.assertEqual(release.hardening_problems(packaged, shared), set())
                self.assertNotIn(".symtab", release.run(["readelf", "-SW", packaged]).stdout)

    def test_packaged_binary_names_its_version(self):
        strings = release.run(["strings", "-a", self.binary]).stdout
        self.assertRegex(strings, rf"(?m)^{re.escape(release.VERSION)}$")
        self.assertEqual(self.field("Version"), release.VERSION)

    @unittest.skipIf(release.SANITIZED, "a sanitizer build loads its runtime and the C++ library")
    def test_depends_names_exactly_what_is_loaded(self):
        # The launcher needs the C library alone; OpenSSL comes with the TLS
        # module, and a package that nothing loads is not named.
        declared = depends_names(self.field("Depends"))
        owners = set()
        for elf, least in [(self.binary, 1), (self.module, 3)]:
            ldd = release.run(["ldd", elf]).stdout
            self.assertNotIn("not found", ldd)
            loaded = re.findall(r"=>\s+(/\S+)", ldd) + re.findall(r"^\s+(/\S+)\s+\(", ldd, re.M)
            self.assertGreaterEqual(len(loaded), least, ldd)
            needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]",
                                release.run(["readelf", "-dW", elf]).stdout)
            for library in needed:
                self.assertTrue(any(os.path.basename(p) == library for p in loaded), library)
            for path in loaded:
                with self.subTest(path):
                    self.assertIn(owning_package(path), declared)
                    owners.add(owning_package(path))
        self.assertEqual(declared, owners)
        self.assertEqual(owners, {"libc6", "libssl3"})

    def test_dpkg_installs_removes_and_purges_it(self):
        # dpkg proper, into a root of its own with a copy of this machine's
        # package database: it runs the maintainer scripts chrooted there.
        # The machine's own /var/log is covered by an empty tmpfs all the
        # while, so a script that strayed outside the root would be seen
        # (its files untouched) and harm nothing.
        if os.geteuid() != 0:
            self.fail("dpkg --root and chroot need root; run as root as CI does")
        root = os.path.join(release.scratch_dir(self), "root")
        minimal_root(root)
        log = os.path.join(root, "var", "log")

        def dpkg(*args):
            release.run(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                         'mount -t tmpfs vornex-release-log /var/log && exec "$@"', "sh",
                         "dpkg", f"--root={root}", "--log=/dev/null", "--no-triggers", *args],
                        timeout=120)

        def status():
            return release.run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W",
                                "-f=${Status}", "vornex"]).stdout

        dpkg("-i", self.deb)
        self.assertEqual(status(), "install ok installed")
        self.assertTrue(os.access(os.path.join(root, "usr", "bin", "vornex"), os.X_OK))

        # What the launcher leaves: its log, its backups (with a compressed
        # one), and beside them files that are none of these.
        ours = ["vornex.log", f"vornex-{STAMP}.log", "vornex-2026-11-30T23-59-59.999.log",
                f"vornex-{STAMP}.log.gz"]
        others = ["vornex-try-dockerd.log", f"vornex-{STAMP}.log.old", f"vornex-{STAMP}.txt",
                  "vornex-2026-12-01T10-00-00.log", "vornex-notes.log", "vornex.log.1",
                  "syslog", f"other-{STAMP}.log"]
        for name in ours + others:
            with open(os.path.join(log, name), "w") as f:
                f.write(name + "\n")
        # A link with a backup's name is no backup: it and its target stay.
        os.symlink("syslog", os.path.join(log, "vornex-2026-12-02T10-00-00.000.log"))
        others.append("vornex-2026-12-02T10-00-00.000.log")

        dpkg("-r", "vornex")
        self.assertEqual(status(), "deinstall ok config-files")
        self.assertFalse(os.path.exists(os.path.join(root, "usr", "bin", "vornex")))
        self.assertEqual(sorted(os.listdir(log)), sorted(ours + others), "removed, not purged")

        dpkg("--purge", "vornex")
        self.assertEqual(sorted(os.listdir(log)), sorted(others))
        with open(os.path.join(log, "syslog")) as f:
            self.assertEqual(f.read(), "syslog\n")
        self.assertNotIn("vornex", release.run(["dpkg-query", f"--admindir={root}/var/lib/dpkg",
                                                 "-W", "-f=${Package}\\n"]).stdout.split())

    def test_packaged_binary_runs_to_its_first_log_line(self):
        cases = [
            # (host marker, environment, expected message, expected error)
            (False, {"MV_CONTAINERNAME": "web"},
             "This program only works with Mirevast Server", None),
            (True, {"MV_CONTAINERNAME": "web"},
             "Unable to find Docker socket. Please start Docker to run this program",
             f"Cannot connect to the Docker daemon at {release.NO_ENGINE}. "
             "Is the docker daemon running?"),
        ]
        for marker, env, message, error in cases:
            with self.subTest(message):
                r = release.run_in_sandbox(self, self.binary, marker, env)
                self.assertEqual(r.status, 1, r.stderr)
                self.assertEqual(r.stdout, b"")
                lines = r.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                line = json.loads(lines[0])
                self.assertEqual(line["level"], "fatal")
                self.assertEqual(line["message"], message)
                self.assertEqual(line.get("error"), error)
                self.assertEqual(list(line), ["level"] + (["error"] if error else [])
                                 + ["time", "message"])
                self.assertEqual(r.varlog, ["vornex.log"])
                self.assertEqual(r.logfile, r.stderr)
        # At debug, the first line names the launcher's version.
        r = release.run_in_sandbox(self, self.binary, True,
                                   {"MV_CONTAINERNAME": "web", "MV_LOG_LEVEL": "debug"})
        first = json.loads(r.stderr.decode().splitlines()[0])
        self.assertEqual((first["level"], first["version"], first["message"]),
                         ("debug", release.VERSION, "vornex"))


if __name__ == "__main__":
    unittest.main()
