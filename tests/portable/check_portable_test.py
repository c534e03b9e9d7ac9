"""The portable-source check over a small made-up tree: it reports each Linux-only use in a
portable file as FILE:LINE and leaves platform files and the GTK backend alone."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else None

FILES = {
    # Portable files: every line but the clean ones is a finding.
    "updater/src/core/grow.cpp": "#include <sys/mman.h>\n"
                                 "#include <sys/auxv.h>\n"
                                 "void* g(void* p) { return mremap(p, 1, 2, 0); }\n",
    "updater/include/varlo/updater/run.h": "// runs /usr/bin/pkexec\n",
    "shell/src/core/kind.cpp": "#include <linux/fs.h>\nconst char* f = \"/proc/self/exe\";\n"
                               "int k = AppImage; // the enum, not the variable\n",
    "tools/release/src/swap.mm": "int s() { return renameat2(0, 0, 0, 0, RENAME_EXCHANGE); }\n",
    # Left alone: platform files, the GTK backend, sources outside the product, other file kinds.
    "updater/src/core/grow_linux.cpp": "#include <sys/auxv.h>\nint x = syncfs(0) + getauxval(0);\n",
    "updater/src/core/grow_mac.mm": "// not mremap: there is none\n",
    "shell/src/gtk/window_gtk.cpp": "const char* p = \"/proc/self/exe\";\n",
    "tests/updater/t.cpp": "const char* p = \"/proc/self/cmdline\";\n",
    "updater/src/core/notes.txt": "mremap\n",
}

EXPECTED = [
    "shell/src/core/kind.cpp:1: includes the Linux-only header <linux/fs.h>",
    "shell/src/core/kind.cpp:2: names the Linux-only /proc",
    "tools/release/src/swap.mm:1: names the Linux-only renameat2",
    "tools/release/src/swap.mm:1: names the Linux-only RENAME_EXCHANGE",
    "updater/include/varlo/updater/run.h:1: names the Linux-only pkexec",
    "updater/src/core/grow.cpp:2: includes the Linux-only header <sys/auxv.h>",
    "updater/src/core/grow.cpp:3: names the Linux-only mremap",
]


class CheckPortable(unittest.TestCase):
    def run_check(self, root):
        return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)

    def make_tree(self, root, files):
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)

    def test_reports_each_use_in_portable_files_only(self):
        with tempfile.TemporaryDirectory() as root:
            self.make_tree(root, FILES)
            result = self.run_check(root)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(sorted(result.stdout.splitlines()), sorted(EXPECTED))

    def test_passes_a_clean_tree(self):
        with tempfile.TemporaryDirectory() as root:
            self.make_tree(root, {k: v for k, v in FILES.items()
                                  if "_linux" in k or "_mac" in k or "/gtk/" in k or k.startswith("tests/")})
            result = self.run_check(root)
            self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)

    def test_refuses_a_folder_that_is_no_source_tree(self):
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(self.run_check(root).returncode, 2)


if __name__ == "__main__":
    unittest.main()
