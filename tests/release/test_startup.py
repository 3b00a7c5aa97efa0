"""What the launcher loads at its start: the C library alone, with OpenSSL only
in the TLS module, which a run over a Unix socket never needs and a TLS run
without it reports by name."""

import json
import os
import re
import shutil
import unittest

import release

# The dynamic loader and the C library (libm, should a libc function need it,
# is part of the same package).
C_LIBRARY = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}


def needed(path):
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]",
                          release.run(["readelf", "-dW", path]).stdout))


class Startup(unittest.TestCase):
    @unittest.skipIf(release.SANITIZED, "a sanitizer build loads its runtime and the C++ library")
    def test_launcher_needs_the_c_library_alone(self):
        self.assertLessEqual(needed(release.BINARY), C_LIBRARY)
        self.assertLessEqual({"libssl.so.3", "libcrypto.so.3"}, needed(release.MODULE))

    def test_a_launcher_without_its_module(self):
        # Copied alone into a folder: the Unix socket works as ever, TLS is a
        # start-up error that names where the module was looked for.
        alone = os.path.join(release.scratch_dir(self), "vornex")
        shutil.copy(release.BINARY, alone)
        folder = os.path.dirname(alone)
        certs = os.path.join(folder, "certs")
        os.mkdir(certs)
        cases = [
            ({}, f"Cannot connect to the Docker daemon at {release.NO_ENGINE}. "
                 "Is the docker daemon running?",
             "Unable to find Docker socket. Please start Docker to run this program"),
            ({"DOCKER_HOST": "tcp://127.0.0.1:9", "DOCKER_CERT_PATH": certs},
             f"unable to use TLS: no TLS module (vornex-tls.so) at {folder}/vornex-tls.so, "
             f"{folder}/../libexec/vornex/vornex-tls.so",
             "TLS cannot be used: the launcher's TLS module (vornex-tls.so) is missing or "
             "damaged; reinstall vornex"),
        ]
        for env, error, message in cases:
            with self.subTest(env=env):
                r = release.run_in_sandbox(self, alone, True, dict(env, MV_CONTAINERNAME="web"))
                self.assertEqual(r.status, 1, r.stderr)
                line = json.loads(r.stderr)
                self.assertEqual(line["level"], "fatal")
                self.assertEqual((line["error"], line["message"]), (error, message))


if __name__ == "__main__":
    unittest.main()
