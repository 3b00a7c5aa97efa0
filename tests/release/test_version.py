"""One version everywhere: the project's (CMakeLists.txt) is the Debian
changelog's, the manual page's, and in the launcher itself."""

import os
import re
import unittest

import release


class Version(unittest.TestCase):
    def test_debian_changelog_has_the_project_version(self):
        changelog = os.path.join(release.SOURCE, "debian", "changelog")
        version = release.run(["dpkg-parsechangelog", "-l", changelog, "-S", "Version"]).stdout
        self.assertEqual(version.strip(), release.VERSION)

    def test_manual_page_has_the_project_version(self):
        with open(os.path.join(release.SOURCE, "docs", "vornex.1")) as f:
            title = next(line for line in f if line.startswith(".TH "))
        self.assertIn(f'"vornex {release.VERSION}"', title)

    def test_launcher_holds_its_version(self):
        # What `strings` finds in the binary, as a string of its own.
        strings = release.run(["strings", "-a", release.BINARY]).stdout
        self.assertRegex(strings, rf"(?m)^{re.escape(release.VERSION)}$")


if __name__ == "__main__":
    unittest.main()
