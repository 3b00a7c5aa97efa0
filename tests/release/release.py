"""Shared pieces of the release tests: where the release build is, the ELF
hardening check, and running a launcher binary in a throw-away mount namespace.

The tests take their inputs from the environment that CTest sets
(tests/release/CMakeLists.txt):

  VORNEX_RELEASE_BUILD   build tree to install from
  VORNEX_RELEASE_BIN     the vornex binary of that tree
  VORNEX_RELEASE_MODULE  the TLS module beside it (vornex-tls.so)
  VORNEX_VERSION         the project's version
  VORNEX_SOURCE_DIR      the source tree
"""

import os
import re
import shutil
import subprocess
import tempfile

BUILD = os.environ.get("VORNEX_RELEASE_BUILD", "")
BINARY = os.environ.get("VORNEX_RELEASE_BIN", "")
MODULE = os.environ.get("VORNEX_RELEASE_MODULE", "")
VERSION = os.environ.get("VORNEX_VERSION", "")
SOURCE = os.environ.get("VORNEX_SOURCE_DIR", "")
# A sanitizer build links the shared C++ runtime its sanitizer needs, so what
# it loads is not what a release loads; the plain tree checks that.
SANITIZED = os.environ.get("VORNEX_RELEASE_SANITIZED") == "1"

# Used by the sandboxed runs, so that no run can reach the machine's engine.
NO_ENGINE = "unix:///run/vornex-release-test-no-engine/docker.sock"


def run(args, **kwargs):
    """Runs a command with no standard input; a failure raises with its output."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError(
            f"{' '.join(map(str, args))} exited with {result.returncode}\n"
            f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}")
    return result


def scratch_dir(test_case):
    """A fresh directory removed after the test (kept with VORNEX_RELEASE_KEEP=1)."""
    path = tempfile.mkdtemp(prefix="vornex-release-")
    if not os.environ.get("VORNEX_RELEASE_KEEP"):
        test_case.addCleanup(shutil.rmtree, path, True)
    return path


# --- ELF hardening --------------------------------------------------------

HARDENING = {
    "pie": "not position-independent (ELF type DYN, with PT_INTERP for an executable)",
    "relro": "no PT_GNU_RELRO segment",
    "bindnow": "no BIND_NOW in DT_FLAGS or NOW in DT_FLAGS_1 (RELRO only partial)",
    "noexecstack": "PT_GNU_STACK missing or executable",
    "stack-protector": "__stack_chk_fail not referenced (no stack protector)",
    "fortify": "no fortified __*_chk function referenced (_FORTIFY_SOURCE off)",
}


def hardening_problems(path, shared_object=False):
    """Which of the HARDENING properties the ELF file at path lacks, by key; a
    shared object (the TLS module) is loaded by the launcher and has no
    PT_INTERP of its own."""
    header = run(["readelf", "-hW", path]).stdout
    segments = run(["readelf", "-lW", path]).stdout
    dynamic = run(["readelf", "-dW", path]).stdout
    symbols = run(["readelf", "--dyn-syms", "-W", path]).stdout

    problems = set()
    elf_type = re.search(r"^\s*Type:\s+(\S+)", header, re.M)
    interp = re.search(r"^\s*INTERP\s", segments, re.M)
    if not (elf_type and elf_type.group(1) == "DYN" and (shared_object or interp)):
        problems.add("pie")
    if not re.search(r"^\s*GNU_RELRO\s", segments, re.M):
        problems.add("relro")
    flags = re.search(r"\(FLAGS\)\s+(.*)$", dynamic, re.M)
    flags_1 = re.search(r"\(FLAGS_1\)\s+Flags:\s+(.*)$", dynamic, re.M)
    if not ((flags and "BIND_NOW" in flags.group(1).split())
            or (flags_1 and "NOW" in flags_1.group(1).split())):
        problems.add("bindnow")
    # GNU_STACK Offset VirtAddr PhysAddr FileSiz MemSiz Flg Align: Flg is
    # "RW" or "RWE" (readelf prints the letters without blanks for this one).
    stack = re.search(r"^\s*GNU_STACK(?:\s+0x[0-9a-f]+){5}\s+([RWE ]+?)\s+0x", segments, re.M)
    if not stack or "E" in stack.group(1):
        problems.add("noexecstack")
    # "  75: 0 0 FUNC GLOBAL DEFAULT UND __snprintf_chk@GLIBC_2.3.4 (21)"
    names = set(re.findall(r"\sUND\s+(\w+)(?:@\S*)?(?:\s+\(\d+\))?\s*$", symbols, re.M))
    if "__stack_chk_fail" not in names:
        problems.add("stack-protector")
    if not any(re.fullmatch(r"__\w+_chk", n) and n != "__stack_chk_fail" for n in names):
        problems.add("fortify")
    return problems


# --- Running a binary in a sandbox ------------------------------------------

SANDBOX_SCRIPT = r"""
set -e
mount -t tmpfs -o mode=0755 vornex-release-log /var/log
mount -t tmpfs -o mode=0755 vornex-release-opt /opt
[ "$MARKER" = yes ] && mkdir /opt/Mirevast
mount --bind "$DIR/passwd" /etc/passwd
mount --bind "$DIR/group" /etc/group
set +e
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin USER=root DOCKER_HOST="$ENGINE" $EXTRA \
  "$BIN" >"$DIR/stdout" 2>"$DIR/stderr" </dev/null
echo $? >"$DIR/status"
ls -A /var/log >"$DIR/varlog"
cat /var/log/vornex.log >"$DIR/vornex.log" 2>/dev/null || true
"""


class SandboxRun:
    def __init__(self, status, stdout, stderr, varlog, logfile):
        self.status, self.stdout, self.stderr = status, stdout, stderr
        self.varlog, self.logfile = varlog, logfile


def run_in_sandbox(test_case, binary, marker, env=None):
    """Runs binary as root in a private mount namespace with fresh, empty
    /var/log and /opt (/opt/Mirevast only when marker) and one-line account
    files, so nothing of the machine's own is read or written."""
    if os.geteuid() != 0:
        test_case.fail("the sandbox needs root (unshare -m, mount); run as root as CI does")
    work = scratch_dir(test_case)
    with open(os.path.join(work, "passwd"), "w") as f:
        f.write("root:x:0:0:root:/root:/bin/sh\n")
    with open(os.path.join(work, "group"), "w") as f:
        f.write("root:x:0:\n")
    # Passed through the shell's word splitting: values must not hold blanks.
    assert not any(re.search(r"\s", v) for v in (env or {}).values())
    extra = " ".join(f"{k}={v}" for k, v in (env or {}).items())
    run(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", SANDBOX_SCRIPT],
        env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DIR": work, "BIN": binary,
             "MARKER": "yes" if marker else "no", "ENGINE": NO_ENGINE, "EXTRA": extra},
        timeout=60)

    def read(name):
        with open(os.path.join(work, name), "rb") as f:
            return f.read()

    return SandboxRun(int(read("status")), read("stdout"), read("stderr"),
                      read("varlog").decode().split(), read("vornex.log"))
