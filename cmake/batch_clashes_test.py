#!/usr/bin/env python3
"""The batch clash check, run as a program on small build folders of its own."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "batch_clashes.py")


def run_check(first, second, *, batched=("a.cpp", "b.cpp"), stale=None):
    """Runs the check on a build folder whose one batch includes the files `batched` of a.cpp and b.cpp."""
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "src"))
        batches = os.path.join(root, "build", "tamsu_x.batches")
        os.makedirs(batches)
        for name, text in (("a.cpp", first), ("b.cpp", second)):
            with open(os.path.join(root, "src", name), "w", encoding="utf-8") as source:
                source.write(textwrap.dedent(text))
        with open(os.path.join(batches, "batch_0.cpp"), "w", encoding="utf-8") as batch:
            batch.writelines(f'#include "../../src/{name}"\n' for name in batched)
        compiled = [os.path.join(batches, "batch_0.cpp")]
        compiled += [os.path.join(root, "src", name) for name in ("a.cpp", "b.cpp") if name not in batched]
        if stale is not None:
            # A batch an earlier configure wrote, which the build no longer compiles.
            with open(os.path.join(batches, "batch_1.cpp"), "w", encoding="utf-8") as batch:
                batch.writelines(f'#include "../../src/{name}"\n' for name in stale)
        with open(os.path.join(root, "build", "compile_commands.json"), "w", encoding="utf-8") as commands:
            json.dump([{"directory": os.path.join(root, "build"), "file": f, "command": "c++"} for f in compiled],
                      commands)
        done = subprocess.run([sys.executable, CHECK, "build"], cwd=root, capture_output=True, text=True)
        return done.returncode, done.stderr


# What both files of the aliases case hold, for their own type @ and literal argument $.
ALIKE = """
namespace tamsu::x {
namespace {
using json = nlohmann::json;
namespace fs = std::filesystem;
struct Forward;
#define DECLARE_HELPER \\
  static int macro_helper(int);
bool operator==(const @&, const @&) { return true; }
constexpr int operator""_n($ v) { return int(v); }
TEST(Suite, Case@) { EXPECT_TRUE(true); }
}
}
"""

# (what the two files hold, first file, second file, the name reported or None)
CASES = [
    ("helpers of one name in anonymous namespaces, other parameters",
     """
     namespace tamsu::x {
     namespace {
     int model(int id) { return id; }
     }  // namespace
     }  // namespace tamsu::x
     """,
     """
     namespace tamsu {
     namespace x {
     namespace {
     std::string model(std::string provider, bool reasoning = false) { return provider; }
     }
     }
     }
     """,
     "model"),
    ("helpers of other names behind GNU attributes",
     """
     namespace tamsu::x {
     namespace {
     __attribute__((target("avx2"))) int wide_count(int n) { return n; }
     }
     }
     """,
     """
     namespace tamsu::x {
     namespace {
     __attribute__((target("sha,ssse3"))) void compress(int* state) {}
     }
     }
     """,
     None),
    ("helpers of one name behind GNU attributes",
     """
     namespace tamsu::x {
     namespace {
     __attribute__((target("avx2"))) int step(int n) { return n; }
     }
     }
     """,
     """
     namespace tamsu::x {
     static __attribute__((noinline)) int step(long n) { return 0; }
     }
     """,
     "step"),
    ("a static function and an anonymous namespace's function template",
     """
     namespace tamsu::x {
     [[nodiscard]] static std::string sentence(const Checked& c) {
       return c.text.empty() ? "<success>" : c.text;
     }
     }
     """,
     """
     namespace tamsu::x {
     namespace {
     template <class T, class = std::enable_if_t<(sizeof(T) > 1)>>
     std::vector<std::pair<int, int>> sentence(const T& value) { return {}; }
     }
     }
     """,
     "sentence"),
    ("constants and types of one name in the global anonymous namespace",
     """
     namespace {
     constexpr std::array<int, 2> kLimit{1, 2};
     struct Row final : Base { int a; };
     }
     """,
     """
     namespace {
     const auto kLimit = [](int x) { return std::vector<int>{x}.size(); }(3);
     }
     """,
     "kLimit"),
    ("the same helper name in two other namespaces",
     """
     namespace tamsu::x { namespace { int helper(int); } }
     """,
     """
     namespace tamsu::y { namespace { int helper(double); } }
     """,
     None),
    ("the name only as members, locals, parameters, comments and strings",
     """
     namespace tamsu::x {
     namespace {
     int helper(int) { return 0; }
     }
     }
     """,
     """
     namespace tamsu::x {
     namespace {
     // int helper(double);
     /* static int helper(long);
        static int helper(char); */
     const char* kText = "static int helper(long);";
     const char* kRaw = R"json(; int helper(short); )" )json";
     struct Holder {
       static int helper(float);
       int helper_ = 0;
     };
     int use(int helper) {
       auto count = [helper] { return helper; };
       return count();
     }
     int Holder::helper(float) { return 1; }
     }
     }
     """,
     None),
    ("aliases, forward declarations, operators and macro invocations of one name",
     ALIKE.replace("@", "A").replace("$", "unsigned long long"),
     ALIKE.replace("@", "B").replace("$", "long double"),
     None),
    ("functions of one name with external linkage",
     """
     namespace tamsu::x { int helper(int) { return 1; } }
     """,
     """
     namespace tamsu::x { inline int helper(double) { return 2; } }
     """,
     None),
]


class BatchClashes(unittest.TestCase):
    def test_reports_names_two_files_of_a_batch_give_internal_linkage(self):
        for what, first, second, name in CASES:
            with self.subTest(what):
                code, message = run_check(first, second)
                if name is None:
                    self.assertEqual((code, message), (0, ""))
                else:
                    self.assertEqual(code, 1, message)
                    self.assertIn(f"tamsu_x.batches/batch_0.cpp: '{name}' has internal linkage", message)
                    self.assertIn("in both src/a.cpp and src/b.cpp", message)
                    self.assertIn("SKIP_UNITY_BUILD_INCLUSION", message)
                    self.assertEqual(message.count("has internal linkage"), 1, message)

    def test_reads_only_the_batches_the_build_compiles(self):
        first = "namespace { int helper(int); }\n"
        second = "namespace { int helper(double); }\n"
        # b.cpp compiled alone (marked SKIP_UNITY_BUILD_INCLUSION), with a stale batch still holding both.
        self.assertEqual(run_check(first, second, batched=("a.cpp",), stale=("a.cpp", "b.cpp")), (0, ""))
        code, message = run_check(first, second, batched=("a.cpp", "b.cpp"))
        self.assertEqual(code, 1, message)


if __name__ == "__main__":
    unittest.main()
