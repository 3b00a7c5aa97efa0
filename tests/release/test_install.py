"""`cmake --install` into a staging prefix: the launcher, its TLS module and its
manual page, nothing else, the installed launcher finding its module; and the
manual page renders cleanly and covers what a user needs."""

import filecmp
import json
import os
import re
import stat
import unittest

import release

MANUAL_SOURCE = os.path.join(release.SOURCE, "docs", "vornex.1")

# Facts a reader of the manual page must find, by section.
REQUIRED = {
    "NAME": ["vornex - run a command in a running Mirevast container"],
    "SYNOPSIS": ["MV_CONTAINERNAME=name vornex [command [argument ...]]"],
    "DESCRIPTION": ["mirevast_name", "/bin/bash", "no options", "root", "docker",
                    "/opt/Mirevast", "Ctrl-P Ctrl-Q", "raw mode", "SIGWINCH",
                    "SIGUSR1", "SIGUSR2", "SIGINT", "SIGHUP", "SIGTERM", "SIGQUIT",
                    "exit status 1"],
    "LOG": ["/var/log/vornex.log", "100 MiB", "/var/log/vornex-YYYY-MM-DDThh-mm-ss.mmm.log",
            "UTC", "3 such backups", "28 days", "standard error"],
    "EXIT STATUS": ["The command's exit code.", "1 when vornex itself ends the run"],
    "EXAMPLES": ["shell in the container mirevast_web: $ MV_CONTAINERNAME=web vornex ", "vornex ls -l", "| MV_CONTAINERNAME=web vornex",
                 "> app.sql"],
    "FILES": ["/opt/Mirevast", "/var/log/vornex.log", "/var/run/docker.sock", "/etc/group"],
    "SEE ALSO": ["docker(1)"],
}


def render(path):
    """The page as man shows it, plain text, and whatever man or groff warned."""
    shown = release.run(["man", "--warnings", "-l", path],
                        env={"PATH": os.environ["PATH"], "MANWIDTH": "200", "MAN_KEEP_FORMATTING": "",
                             "LC_ALL": "C.UTF-8", "MANPAGER": "cat", "PAGER": "cat"})
    groff = release.run(["groff", "-man", "-Tutf8", "-ww", "-z", path])
    # man's -l output keeps overstrike bold; col -b takes it out.
    plain = release.run(["col", "-bx"], input=shown.stdout, stdin=None).stdout
    return plain, shown.stderr + groff.stderr


def sections(text):
    """Section title -> body; titles are the unindented lines."""
    result, title = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace() and line.upper() == line:
            title = line.strip()
            result[title] = ""
        elif title:
            result[title] += line.strip() + "\n"
    # Filled text breaks lines anywhere; a single blank between words makes the
    # phrases above findable wherever the breaks fall.
    return {k: re.sub(r"\s+", " ", v.replace("\u2010", "-")) for k, v in result.items()}


class Install(unittest.TestCase):
    def test_staging_install(self):
        stage = os.path.join(release.scratch_dir(self), "stage")
        release.run(["cmake", "--install", release.BUILD, "--prefix", stage])

        installed = sorted(os.path.relpath(os.path.join(d, f), stage)
                           for d, _, files in os.walk(stage) for f in files)
        self.assertEqual(installed, ["bin/vornex", "libexec/vornex/vornex-tls.so",
                                     "share/man/man1/vornex.1"])

        binary = os.path.join(stage, "bin", "vornex")
        self.assertTrue(filecmp.cmp(binary, release.BINARY, shallow=False))
        self.assertEqual(stat.S_IMODE(os.stat(binary).st_mode), 0o755)
        manual = os.path.join(stage, "share", "man", "man1", "vornex.1")
        self.assertTrue(filecmp.cmp(manual, MANUAL_SOURCE, shallow=False))
        self.assertEqual(stat.S_IMODE(os.stat(manual).st_mode), 0o644)
        module = os.path.join(stage, "libexec", "vornex", "vornex-tls.so")
        self.assertTrue(filecmp.cmp(module, release.MODULE, shallow=False))
        self.assertEqual(stat.S_IMODE(os.stat(module).st_mode), 0o644)

        # The installed launcher loads the module from ../libexec/vornex: its
        # answer to an empty certificate folder comes from the TLS code itself.
        certs = os.path.join(release.scratch_dir(self), "certs")
        os.mkdir(certs)
        r = release.run_in_sandbox(self, binary, True, {
            "MV_CONTAINERNAME": "web", "DOCKER_HOST": "tcp://127.0.0.1:9",
            "DOCKER_CERT_PATH": certs})
        self.assertEqual(r.status, 1, r.stderr)
        error = json.loads(r.stderr)["error"]
        self.assertIn(f"{certs}/cert.pem", error)
        self.assertNotIn("TLS module", error)


class ManualPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text, cls.warnings = render(MANUAL_SOURCE)
        cls.sections = sections(cls.text)

    def test_renders_without_warnings(self):
        self.assertEqual(self.warnings, "")
        # The NAME line is what apropos and whatis index.
        whatis = release.run(["lexgrog", MANUAL_SOURCE]).stdout
        self.assertIn('"vornex - run a command in a running Mirevast container"', whatis)

    def test_sections_say_what_a_user_needs(self):
        for title, phrases in REQUIRED.items():
            with self.subTest(title):
                self.assertIn(title, self.sections)
                for phrase in phrases:
                    self.assertIn(phrase, self.sections[title])

    def test_every_variable_of_the_readme_is_documented(self):
        # The README's environment table and the manual page must not drift apart.
        with open(os.path.join(release.SOURCE, "README.md")) as f:
            readme = f.read()
        first_cells = re.findall(r"^\|([^|\n]*`[A-Z][A-Z0-9_]+`[^|\n]*)\|", readme, re.M)
        variables = {v for cell in first_cells for v in re.findall(r"`([A-Z][A-Z0-9_]+)`", cell)}
        self.assertGreaterEqual(len(variables), 10, f"README table not found: {variables}")
        environment = self.sections["ENVIRONMENT"]
        self.assertEqual({v for v in variables if v not in environment}, set())


if __name__ == "__main__":
    unittest.main()
