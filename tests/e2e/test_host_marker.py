"""The launcher refuses a host without /opt/Mirevast before it talks to any
engine, and says so in its first log line on both sinks."""

import datetime
import re
import unittest

from fixture import FakeEngine, run_launcher

MESSAGE = "This program only works with Mirevast Server"
TIME = re.compile(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}")


class HostMarkerTest(unittest.TestCase):
    def test_missing_marker_is_fatal_on_stderr_and_in_the_log_file(self):
        for opt in (None, "dangling"):
            with self.subTest(opt=opt), FakeEngine() as fake:
                before = datetime.datetime.utcnow().replace(microsecond=0)
                r = run_launcher(opt=opt, env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url,
                                               "TZ": "UTC"})
                after = datetime.datetime.utcnow()

                self.assertEqual(r.status, 1, r.stderr)
                first = r.stderr.split(b"\n", 1)[0] + b"\n"
                self.assertTrue(r.logs.get("vornex.log", b"").startswith(first),
                                (r.stderr, r.logs))
                line = r.stderr_lines()[0]
                self.assertEqual(list(line), ["level", "time", "message"])
                self.assertEqual((line["level"], line["message"]), ("fatal", MESSAGE))
                self.assertRegex(line["time"], TIME)
                stamp = datetime.datetime.strptime(line["time"], "%Y-%m-%d %H:%M:%S")
                self.assertTrue(before <= stamp <= after, (before, stamp, after))
                # The host check comes before any engine request.
                self.assertEqual(fake.requests, [])

    def test_marker_of_any_kind_passes(self):
        # A regular file will do; what follows the check fails on the engine
        # instead (nothing answers at the fake's unrouted ping).
        with FakeEngine() as fake:
            r = run_launcher(opt="file", env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url})
        self.assertNotIn(MESSAGE.encode(), r.stderr)
        self.assertEqual(r.status, 1, r.stderr)
        self.assertTrue(fake.requests and fake.requests[0].path == "/_ping", fake.requests)


if __name__ == "__main__":
    unittest.main()
