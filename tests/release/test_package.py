"""The Debian package that `cpack -G DEB` makes: its control fields and files,
its dependencies against what the binary really loads, and the packaged binary
running from an unpacked root far enough to write its first log line."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import release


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


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One package for all tests of the class: making it is the slow part.
        cls.work = tempfile.mkdtemp(prefix="vornex-release-package-")
        if not os.environ.get("VORNEX_RELEASE_KEEP"):
            cls.addClassCleanup(shutil.rmtree, cls.work, True)
        release.run(["cpack", "-G", "DEB", "--config",
                     os.path.join(release.BUILD, "CPackConfig.cmake"), "-B", cls.work])
        debs = [f for f in os.listdir(cls.work) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.work, debs[0])
        cls.root = os.path.join(cls.work, "root")
        release.run(["dpkg-deb", "-x", cls.deb, cls.root])
        cls.binary = os.path.join(cls.root, "usr", "bin", "vornex")
        cls.module = os.path.join(cls.root, "usr", "libexec", "vornex", "vornex-tls.so")

    def field(self, name):
        return release.run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_control_fields(self):
        arch = release.run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), f"vornex_{release.VERSION}_{arch}.deb")
        expected = {"Package": "vornex", "Version": release.VERSION, "Architecture": arch,
                    "Section": "admin", "Priority": "optional"}
        for name, value in expected.items():
            with self.subTest(name):
                self.assertEqual(self.field(name), value)
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        description = self.field("Description").splitlines()
        self.assertEqual(description[0], "run a command in a running Mirevast container")
        self.assertGreater(len(description), 2, "no long description")
        # dpkg itself must accept the control file as a whole.
        info = release.run(["dpkg-deb", "-I", self.deb]).stdout
        self.assertIn("Package: vornex", info)

    def test_files_owners_and_modes(self):
        listing = release.run(["dpkg-deb", "-c", self.deb]).stdout.splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                files[path] = mode
        self.assertEqual(files, {"./usr/bin/vornex": "-rwxr-xr-x",
                                 "./usr/libexec/vornex/vornex-tls.so": "-rw-r--r--",
                                 "./usr/share/man/man1/vornex.1": "-rw-r--r--"})

    def test_packaged_binary_is_stripped_and_still_hardened(self):
        for packaged, built, shared in [(self.binary, release.BINARY, False),
                                        (self.module, release.MODULE, True)]:
            with self.subTest(packaged):
                self.assertEqual(release.hardening_problems(packaged, shared), set())
                self.assertNotIn(".symtab", release.run(["readelf", "-SW", packaged]).stdout)
                self.assertIn(".symtab", release.run(["readelf", "-SW", built]).stdout,
                              "the build tree's files should keep their symbols for debugging")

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

    def test_dpkg_installs_and_removes_it(self):
        # dpkg proper, against a copy of this machine's package database and
        # into an empty directory: the Depends line must be satisfied by what
        # is installed, and nothing of the machine's own is changed.  No file
        # triggers (man-db's would run on the real system) and no log.
        work = release.scratch_dir(self)
        admin, root = os.path.join(work, "admin"), os.path.join(work, "root")
        shutil.copytree("/var/lib/dpkg", admin, symlinks=True)
        with open(os.path.join(admin, "triggers", "File"), "w"):
            pass
        os.mkdir(root)
        dpkg = ["dpkg", f"--admindir={admin}", f"--instdir={root}", "--log=/dev/null",
                "--no-triggers"]
        release.run(dpkg + ["-i", self.deb])
        status = release.run(["dpkg-query", f"--admindir={admin}", "-W", "-f=${Status}",
                              "vornex"]).stdout
        self.assertEqual(status, "install ok installed")
        self.assertTrue(os.access(os.path.join(root, "usr", "bin", "vornex"), os.X_OK))
        release.run(dpkg + ["-r", "vornex"])
        self.assertFalse(os.path.exists(os.path.join(root, "usr", "bin", "vornex")))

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


if __name__ == "__main__":
    unittest.main()
