"""The engine the docker client's own configuration chooses.  With DOCKER_HOST
unset, DOCKER_CONTEXT or else the currentContext of config.json names a context
in the client's store (DOCKER_CONFIG, else ~/.docker), and the launcher goes
where it points; a context that cannot be used is a fatal report, never a run
in the engine at the default socket."""

import hashlib
import json
import os
import shutil
import tempfile
import unittest

from fixture import DEFAULT_PASSWD, ContainerTestCase, running_engine, run_launcher

DEFAULT_SOCKET = "/var/run/docker.sock"
CONTEXT = "e2e-engine"


def write_context(config_dir, name, docker_endpoint):
    digest = hashlib.sha256(name.encode()).hexdigest()
    folder = os.path.join(config_dir, "contexts", "meta", digest)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "meta.json"), "w") as f:
        json.dump({"Name": name, "Metadata": {}, "Endpoints": {"docker": docker_endpoint}}, f)


def write_config(config_dir, current):
    os.makedirs(config_dir, exist_ok=True)
    with open(os.path.join(config_dir, "config.json"), "w") as f:
        json.dump({"auths": {}, "currentContext": current}, f)


def fatal_text(test, r):
    """The one fatal line's error; its message says the engine cannot be
    chosen (not "start Docker"); status 1, no output."""
    test.assertEqual(r.status, 1, r.stderr)
    test.assertEqual(r.stdout, b"")
    lines = [line for line in r.stderr_lines() if isinstance(line, dict)]
    test.assertEqual([line["level"] for line in lines], ["fatal"], r.stderr)
    test.assertTrue(lines[0]["message"].startswith("The engine to use cannot be chosen"), lines)
    return lines[0]["error"]


class ContextTest(ContainerTestCase):
    def setUp(self):
        self.engine = running_engine()
        # The point of every case: the default endpoint is some other engine
        # (or none), so only the context can lead to the container.
        self.assertNotEqual(os.path.realpath(self.engine.socket),
                            os.path.realpath(DEFAULT_SOCKET))
        self.dir = tempfile.mkdtemp(prefix="vornex-e2e-contexts-")
        self.addCleanup(shutil.rmtree, self.dir)
        os.chmod(self.dir, 0o755)
        self.config = os.path.join(self.dir, "docker-config")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        write_context(self.config, CONTEXT,
                      {"Host": "unix://" + self.engine.socket, "SkipTLSVerify": False})

    def run_here(self, env, **kwargs):
        return run_launcher(env={"MV_CONTAINERNAME": self.c.short, "DOCKER_HOST": None, **env},
                            args=["sh", "-c", "echo ran; id -u"], **kwargs)

    def test_the_context_leads_to_the_engine(self):
        # Without a context the run goes to the default socket, and fails.
        r = self.run_here({"HOME": self.home})
        self.assertEqual(r.status, 1, r.stderr)
        self.assertEqual(r.stdout, b"")

        home_config = os.path.join(self.home, ".docker")
        shutil.copytree(self.config, home_config)
        write_config(home_config, CONTEXT)
        write_config(self.config, "default")
        passwd = DEFAULT_PASSWD.replace("root:x:0:0:root:/root:", f"root:x:0:0:root:{self.home}:")
        self.assertNotEqual(passwd, DEFAULT_PASSWD)
        for what, env, more in (
                ("DOCKER_CONTEXT over config.json's default",
                 {"DOCKER_CONFIG": self.config, "DOCKER_CONTEXT": CONTEXT}, {}),
                ("currentContext in ~/.docker, ~ from HOME", {"HOME": self.home}, {}),
                ("currentContext in ~/.docker, ~ from the account", {"HOME": None},
                 {"passwd": passwd})):
            with self.subTest(what):
                r = self.run_here(env, **more)
                self.assertEqual((r.status, r.stdout, r.stderr), (0, b"ran\n0\n", b""))

    def test_an_unusable_context_is_fatal_and_runs_nothing(self):
        write_config(self.config, CONTEXT)  # a usable one is there, and is not taken instead
        write_context(self.config, "unverified",
                      {"Host": "tcp://127.0.0.1:2376", "SkipTLSVerify": True})
        write_context(self.config, "over-ssh", {"Host": "ssh://me@127.0.0.1"})
        for name, fragment in (("missing", "there is no such context"),
                               ("unverified", "SkipTLSVerify"),
                               ("over-ssh", "the scheme `ssh` is not supported")):
            with self.subTest(name):
                r = self.run_here({"DOCKER_CONFIG": self.config, "DOCKER_CONTEXT": name})
                text = fatal_text(self, r)
                self.assertIn(f"docker context `{name}` (DOCKER_CONTEXT)", text)
                self.assertIn(fragment, text)


if __name__ == "__main__":
    unittest.main()
