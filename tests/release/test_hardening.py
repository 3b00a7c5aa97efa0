"""The release binary and its TLS module carry the hardening that the build
asks for: PIE (PIC for the module), full RELRO, stack protector,
_FORTIFY_SOURCE and a non-executable stack."""

import os
import unittest

import release

# A program that, hardened, calls __stack_chk_fail (a local array whose address
# escapes) and a fortified function (sprintf into a buffer of known size).
PROBE = r"""
#include <cstdio>
#include <cstring>
int main(int argc, char** argv) {
  char buffer[64];
  std::sprintf(buffer, "%d:%s", argc, argv[0]);
  std::puts(buffer);
  return static_cast<int>(std::strlen(buffer));
}
"""


class Hardening(unittest.TestCase):
    def test_release_binary_is_hardened(self):
        problems = release.hardening_problems(release.BINARY)
        self.assertEqual(
            problems, set(),
            "\n".join(f"{release.BINARY}: {release.HARDENING[p]}" for p in sorted(problems)))

    def test_tls_module_is_hardened(self):
        problems = release.hardening_problems(release.MODULE, shared_object=True)
        self.assertEqual(
            problems, set(),
            "\n".join(f"{release.MODULE}: {release.HARDENING[p]}" for p in sorted(problems)))

    def test_check_tells_weak_from_hardened(self):
        # The same probe built both ways, so that a check which always passes
        # (or always fails) on a property cannot go unnoticed.
        work = release.scratch_dir(self)
        source = os.path.join(work, "probe.cpp")
        with open(source, "w") as f:
            f.write(PROBE)
        cases = [
            ("weak", ["-fno-pie", "-no-pie", "-fno-stack-protector", "-U_FORTIFY_SOURCE",
                      "-D_FORTIFY_SOURCE=0", "-Wl,-z,norelro", "-Wl,-z,lazy",
                      "-Wl,-z,execstack"], set(release.HARDENING)),
            ("hardened", ["-fPIE", "-pie", "-fstack-protector-strong", "-U_FORTIFY_SOURCE",
                          "-D_FORTIFY_SOURCE=2", "-Wl,-z,relro,-z,now",
                          "-Wl,-z,noexecstack"], set()),
        ]
        # The same for a shared object, which is position-independent by
        # being one.
        weak_shared = ["-shared", "-fPIC", *cases[0][1][2:]]
        hardened_shared = ["-shared", "-fPIC", *cases[1][1][2:]]
        cases += [("weak shared", weak_shared, set(release.HARDENING) - {"pie"}),
                  ("hardened shared", hardened_shared, set())]
        for name, flags, expected in cases:
            with self.subTest(name):
                binary = os.path.join(work, name.replace(" ", "-"))
                release.run(["g++", "-O2", *flags, source, "-o", binary])
                self.assertEqual(
                    release.hardening_problems(binary, shared_object="shared" in name), expected)

if __name__ == "__main__":
    unittest.main()
