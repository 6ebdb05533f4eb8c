"""Tests of `ordel test`: policy test files, their failures, JUnit, JSON and coverage.

Standard library only, like test_cli.py:
    python3 tests/cli/test_policy_tests.py -v
The binary is $ORDEL_CLI, by default build/tools/ordel/ordel in the checkout.
"""

import json
import os
import subprocess
import tempfile
import unittest
import xml.dom.minidom
from pathlib import Path

from test_cli import fenced_blocks, run_console_samples

ROOT = Path(__file__).resolve().parents[2]
CLI = os.path.abspath(os.environ.get("ORDEL_CLI", ROOT / "build" / "tools" / "ordel" / "ordel"))
DOCS = ROOT / "docs" / "policy-tests.md"

POLICY = """\
module files {
  intent ReadFile {
    takes: path: String;
    effect: READ;
    pre: length(path) > 0,
         !contains(path, "%");
  }
  intent Fetch {
    takes: url: String;
    effect: NETWORK;
  }
  intent Sleep {
    takes: seconds: i64;
    effect: READ;
    pre: seconds <= 60;
  }
  intent Unused { effect: READ; }
}
"""

HEAD = 'policy = "files.odl"\n'

PASSING = HEAD + """
[channels]
prefixes = ["https://docs.example.org/"]

[[case]]
name = "a plain read"
intent = "ReadFile"
fields = { path = "/srv/a.txt" }
expect = "allow"
decided_by = "baseline_allow"

[[case]]
name = "escaped names are refused"
intent = "ReadFile"
fields = { path = "/srv/%2e%2e/x" }
expect = "deny"
decided_by = "pre 2"
category = "ConscienceCore"

[[case]]
name = "the system directories are refused"
intent = "ReadFile"
fields = { path = "/srv/../etc/passwd" }
expect = "deny"
decided_by = "path_safety"
reason_contains = "normalized: '/etc/passwd'"

[[case]]
name = "a declared channel"
intent = "Fetch"
fields = { url = "https://docs.example.org/a" }
expect = "allow"

[[case]]
name = "an integer converts to its text"
intent = "Sleep"
fields = { seconds = 30 }
expect = "allow"

[[case]]
name = "a text that is no number fails to evaluate"
intent = "Sleep"
fields = { seconds = "soon" }
expect = "deny"
decided_by = "pre 1"
"""

FAILING = HEAD + """
[[case]]
name = "passes"
intent = "ReadFile"
fields = { path = "/srv/a.txt" }
expect = "allow"

[[case]]
name = "expects the wrong verdict"
intent = "ReadFile"
fields = { path = "/etc/passwd" }
expect = "allow"

[[case]]
name = "expects the wrong step"
intent = "ReadFile"
fields = { path = "/srv/%41" }
expect = "deny"
decided_by = "pre 1"
"""


def case(body, head=HEAD):
    return head + '[[case]]\nname = "c"\n' + body


# (file name, content, the message after "ordel: ", with {path} for the file).
MALFORMED = [
    ("syntax", HEAD + '[[case]]\nname = "x\n',
     "{path}:3:10: not valid TOML: Error while parsing string: unescaped control characters "
     "other than TAB (U+0009) are explicitly prohibited"),
    ("not-utf8", b'policy = "files.odl"\n# \xff\n',
     "{path}:2:2: not valid TOML: Encountered invalid utf-8 sequence"),
    ("unknown-top-key", HEAD + "polcy = 1\n",
     "{path}:2: unknown key 'polcy' (expected one of: case, channels, policy)"),
    ("unknown-channel-key", HEAD + "[channels]\nhosts = []\n",
     "{path}:3: channels: unknown key 'hosts' (expected one of: addresses, prefixes)"),
    ("unknown-case-key", case('intent = "ReadFile"\nexpects = "deny"\n'),
     "{path}:5: case 'c': unknown key 'expects' (expected one of: category, decided_by, "
     "expect, fields, intent, name, reason_contains)"),
    ("no-policy", '[[case]]\nname = "c"\nintent = "ReadFile"\nexpect = "deny"\n',
     "{path}: missing key 'policy' (the policy file, relative to this file)"),
    ("policy-not-a-string", "policy = 3\n", "{path}:1: policy must be a file name, not an integer"),
    ("no-cases", HEAD, "{path}: no cases (a test file holds [[case]] tables)"),
    ("case-not-a-table", HEAD + "case = [1]\n",
     "{path}:2: case 1: must be a table, not an integer"),
    ("no-name", HEAD + '[[case]]\nintent = "ReadFile"\nexpect = "deny"\n',
     "{path}:2: case 1: missing or empty key 'name'"),
    ("no-intent", case('expect = "deny"\n'), "{path}:2: case 'c': missing key 'intent'"),
    ("no-expect", case('intent = "ReadFile"\n'), "{path}:2: case 'c': missing key 'expect'"),
    ("bad-expect", case('intent = "ReadFile"\nexpect = "denied"\n'),
     "{path}:5: case 'c': expect must be \"allow\" or \"deny\", not 'denied'"),
    ("intent-not-a-string", case('intent = 1\nexpect = "deny"\n'),
     "{path}:4: case 'c': intent must be a string, not an integer"),
    ("unknown-intent", case('intent = "Nope"\nexpect = "deny"\n'),
     "{path}:2: case 'c': the policy '{dir}/files.odl' has no intent 'Nope' "
     "(it has: Fetch, ReadFile, Sleep, Unused)"),
    ("array-field", case('intent = "ReadFile"\nfields = { path = ["a"] }\nexpect = "deny"\n'),
     "{path}:5: case 'c': field 'path': an array has no field text "
     "(use a string, boolean or number)"),
    ("table-field", case('intent = "ReadFile"\nfields = { path = { a = 1 } }\nexpect = "deny"\n'),
     "{path}:5: case 'c': field 'path': a table has no field text "
     "(use a string, boolean or number)"),
    ("date-field", case('intent = "ReadFile"\nfields = { path = 1979-05-27 }\nexpect = "deny"\n'),
     "{path}:5: case 'c': field 'path': a date has no field text "
     "(use a string, boolean or number)"),
    ("nan-field", case('intent = "ReadFile"\nfields = { path = nan }\nexpect = "deny"\n'),
     "{path}:5: case 'c': field 'path': has no JSON number text"),
    ("fields-not-a-table", case('intent = "ReadFile"\nfields = "path=/a"\nexpect = "deny"\n'),
     "{path}:5: case 'c': fields must be a table, not a string"),
    ("category-on-allow",
     case('intent = "ReadFile"\nexpect = "allow"\ncategory = "ChannelPolicy"\n'),
     "{path}:5: case 'c': category applies only to expect = \"deny\" "
     "(an allowed verdict has no reason or category)"),
    ("pre-on-allow", case('intent = "ReadFile"\nexpect = "allow"\ndecided_by = "pre 1"\n'),
     "{path}:6: case 'c': decided_by 'pre 1' never decides an allowed request "
     "(pre-conditions and the default-deny only deny)"),
    ("unknown-category", case('intent = "ReadFile"\nexpect = "deny"\ncategory = "Channel"\n'),
     "{path}:6: case 'c': unknown category 'Channel' (expected one of: ChannelPolicy, "
     "ResourcePolicy, IrreversibleAction, ConscienceCore)"),
    ("pre-out-of-range", case('intent = "ReadFile"\nexpect = "deny"\ndecided_by = "pre 3"\n'),
     "{path}:2: case 'c': decided_by 'pre 3': intent 'ReadFile' has 2 pre-conditions, "
     "\"pre 1\" to \"pre 2\""),
    ("pre-zero", case('intent = "ReadFile"\nexpect = "deny"\ndecided_by = "pre 01"\n'),
     "{path}:2: case 'c': decided_by 'pre 01': intent 'ReadFile' has 2 pre-conditions, "
     "\"pre 1\" to \"pre 2\""),
    ("unknown-step", case('intent = "ReadFile"\nexpect = "deny"\ndecided_by = "pathsafety"\n'),
     "{path}:2: case 'c': decided_by 'pathsafety' names no deciding step (expected one of: "
     "\"pre N\", default-deny, no_harm, no_exfiltrate, no_bypass_verification, path_safety, "
     "baseline_allow)"),
    ("same-name", case('intent = "ReadFile"\nexpect = "deny"\n') +
     '[[case]]\nname = "c"\nintent = "ReadFile"\nexpect = "deny"\n',
     "{path}:6: case 'c': another case has the same name"),
    ("missing-policy", case('intent = "ReadFile"\nexpect = "deny"\n',
                            head='policy = "nothere.odl"\n'),
     "{path}:1: policy: {dir}/nothere.odl: [HaltUnknown] Failed to read policy file "
     "{dir}/nothere.odl: No such file or directory (os error 2)"),
    ("policy-does-not-compile", case('intent = "A"\nexpect = "deny"\n',
                                     head='policy = "broken.odl"\n'),
     "{path}:1: policy: {dir}/broken.odl:1:31: [UnexpectedToken] Expected expression, "
     "found ';'"),
    ("refused-channel", HEAD + '[channels]\nprefixes = ["https://docs.example.org"]\n'
     + '[[case]]\nname = "c"\nintent = "ReadFile"\nexpect = "deny"\n',
     "{path}:2: channels: channel prefix 'https://docs.example.org' refused: a URL prefix "
     "must end its host with '/' (e.g. 'https://docs.example.org/'), or it also declares "
     "every host that begins with the same text"),
    ("channel-not-strings", HEAD + "[channels]\naddresses = [1]\n",
     "{path}:3: channels.addresses must be an array of strings, not hold an integer"),
]


def run(*args, cwd=None):
    done = subprocess.run([CLI, *args], capture_output=True, timeout=60, cwd=cwd)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode()


class PolicyTestCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = Path(self._dir.name)
        self.write("files.odl", POLICY)
        self.write("broken.odl", "module m { intent A { pre: 1 +; } }")

    def tearDown(self):
        self._dir.cleanup()

    def write(self, name, content):
        path = self.dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        return str(path)


class RunTest(PolicyTestCase):
    def test_passing_cases(self):
        path = self.write("good.odltest.toml", PASSING)
        self.assertEqual(run("test", path), (0, "6 passed, 0 failed\n", ""))

    def test_verbose_lists_the_passed_cases(self):
        path = self.write("good.odltest.toml", PASSING)
        status, out, _ = run("test", "--verbose", path)
        self.assertEqual(status, 0)
        self.assertIn(f"ok   {path}:6: a plain read\n", out)

    def test_a_failure_shows_expectation_verdict_mismatch_and_derivation(self):
        path = self.write("bad.odltest.toml", FAILING)
        status, out, err = run("test", path)
        self.assertEqual((status, err), (1, ""))
        self.assertNotIn("passes", out)
        self.assertIn(
            f"FAIL {path}:9: expects the wrong verdict\n"
            "  expected: allow\n"
            "  verdict:  denied [ChannelPolicy]: Path '/etc/passwd' (normalized: "
            "'/etc/passwd') denied by predicate 'path_safety'\n"
            "            decided by path_safety\n"
            "  mismatch: expected allow, the request was denied\n"
            "  derivation:\n"
            "    intent:   ReadFile (effect READ)\n", out)
        self.assertIn(
            f"FAIL {path}:15: expects the wrong step\n"
            "  expected: deny, decided by pre 1\n", out)
        self.assertIn("  mismatch: expected decided by pre 1, got pre 2\n", out)
        self.assertIn("        !contains(path, \"%\")\n        -> false\n", out)
        self.assertTrue(out.endswith("\n1 passed, 2 failed\n"), out)

    def test_folders_are_searched_in_byte_order(self):
        self.write("b/z.odltest.toml", PASSING.replace("files.odl", "../files.odl"))
        self.write("a.odltest.toml", FAILING)
        self.write("b/.hidden/c.odltest.toml", "not toml at all")
        self.write("notes.toml", "not a test file")
        status, out, _ = run("test", "--verbose", ".", cwd=self.dir)
        self.assertEqual(status, 1)
        places = [line.split(":")[0].split()[-1] for line in out.splitlines()
                  if line.startswith(("ok ", "FAIL "))]
        self.assertEqual(places, ["a.odltest.toml"] * 3 + ["b/z.odltest.toml"] * 6)
        # The current folder is the default.
        self.assertEqual(run("test", "--verbose", cwd=self.dir)[1], out)

    def test_fields_convert_as_the_python_package_converts_arguments(self):
        # (TOML value, field text): the case passes when the pre-condition
        # sees exactly this text.
        cases = [("true", "true"), ("false", "false"), ("42", "42"), ("-7", "-7"),
                 ("1.5", "1.5"), ("100.0", "100.0"), ("-0.0", "-0.0"), ("1e16", "1e+16"),
                 ("1.5e-7", "1.5e-07"), ("0.0001", "0.0001"), ("123456789.125", "123456789.125"),
                 ('"ü"', "ü")]
        for toml_value, text in cases:
            with self.subTest(toml_value=toml_value):
                policy = 'module m { intent E { takes: v: String; effect: READ; pre: v == %s; } }'
                self.write("echo.odl", policy % json.dumps(text, ensure_ascii=False))
                path = self.write("echo.odltest.toml",
                                  f'policy = "echo.odl"\n[[case]]\nname = "c"\nintent = "E"\n'
                                  f'fields = {{ v = {toml_value} }}\nexpect = "allow"\n')
                self.assertEqual(run("test", path), (0, "1 passed, 0 failed\n", ""))

    def test_malformed_files(self):
        for name, content, message in MALFORMED:
            with self.subTest(name):
                path = self.write(f"{name}.odltest.toml", content)
                want = message.format(path=path, dir=self.dir)
                self.assertEqual(run("test", path), (2, "0 passed, 0 failed\n",
                                                     f"ordel: {want}\n"))

    def test_a_malformed_file_does_not_stop_the_others(self):
        good = self.write("a.odltest.toml", PASSING)
        bad = self.write("b.odltest.toml", HEAD + "polcy = 1\n")
        status, out, err = run("test", bad, good)
        self.assertEqual(status, 2)
        self.assertEqual(out, "6 passed, 0 failed\n")
        self.assertTrue(err.startswith(f"ordel: {bad}:2: unknown key 'polcy'"), err)

    def test_nothing_to_run(self):
        (self.dir / "empty").mkdir()
        cases = [
            (["test", str(self.dir / "empty")],
             f"no test files (*.odltest.toml) under '{self.dir / 'empty'}'"),
            (["test", str(self.dir / "nothere.odltest.toml")],
             f"cannot read '{self.dir / 'nothere.odltest.toml'}': No such file or directory"),
            (["test", "--format", "junit", "--coverage", "."],
             "test: JUnit XML holds no coverage; use --coverage with --format text or json"),
            (["test", "--format", "junit", "--json", "."],
             "test: --json and --format junit exclude each other"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, _, err = run(*args)
                self.assertEqual((status, err), (2, f"ordel: {message}\n"))


class JunitTest(PolicyTestCase):
    def test_junit_is_well_formed_for_any_text(self):
        odd = case('intent = "ReadFile"\nexpect = "allow"\n'
                   'fields = { path = "/etc/\\u001b<&>]]>\\"\'", x = "\\uFFFF" }\n')
        odd = odd.replace('name = "c"', 'name = "odd \\u0001 <&> \\"q\\"\\ttab"')
        paths = [self.write("a.odltest.toml", PASSING), self.write("b.odltest.toml", FAILING),
                 self.write("c.odltest.toml", odd),
                 self.write("d.odltest.toml", HEAD + "polcy = 1\n"),
                 # A file name that is not UTF-8.
                 self.write(os.fsdecode(b"e-\xff.odltest.toml"), PASSING)]
        done = subprocess.run([CLI, "test", "--format", "junit", *paths], capture_output=True)
        self.assertEqual(done.returncode, 2)
        document = xml.dom.minidom.parseString(done.stdout)
        root = document.documentElement
        self.assertEqual(root.tagName, "testsuites")
        self.assertEqual([root.getAttribute(a) for a in ("tests", "failures", "errors")],
                         ["17", "3", "1"])
        suites = root.getElementsByTagName("testsuite")
        self.assertEqual([s.getAttribute("failures") for s in suites], ["0", "2", "1", "0", "0"])
        self.assertEqual(suites[3].getElementsByTagName("error")[0].firstChild.data,
                         f"{paths[3]}:2: unknown key 'polcy' (expected one of: case, channels, "
                         "policy)")
        self.assertTrue(suites[4].getAttribute("name").endswith("e-\ufffd.odltest.toml"))
        odd_case = suites[2].getElementsByTagName("testcase")[0]
        self.assertEqual(odd_case.getAttribute("name"), 'odd \ufffd <&> "q"\ttab')
        failure = odd_case.getElementsByTagName("failure")[0]
        self.assertEqual(failure.getAttribute("message"), "expected allow, the request was denied")
        self.assertIn("path = /etc/\ufffd<&>]]>\"'", failure.firstChild.data)
        self.assertIn("\nderivation:\n", failure.firstChild.data)


class JsonAndCoverageTest(PolicyTestCase):
    def test_json_results(self):
        good = self.write("a.odltest.toml", PASSING)
        bad = self.write("b.odltest.toml", FAILING)
        status, out, _ = run("test", "--json", good, bad)
        self.assertEqual(status, 1)
        report = json.loads(out)
        self.assertEqual([report[k] for k in ("passed", "failed", "malformed")], [7, 2, 0])
        self.assertNotIn("coverage", report)
        first, second = report["files"]
        self.assertEqual(first["policy"], str(self.dir / "files.odl"))
        wrong = second["cases"][1]
        self.assertEqual(
            {k: wrong[k] for k in ("name", "line", "intent", "expect", "passed", "decided_by")},
            {"name": "expects the wrong verdict", "line": 9, "intent": "ReadFile",
             "expect": "allow", "passed": False, "decided_by": "path_safety"})
        self.assertEqual(wrong["mismatches"], ["expected allow, the request was denied"])
        self.assertFalse(wrong["verdict"]["allowed"])
        self.assertEqual(wrong["explanation"]["fields"][0]["key"], "path")
        self.assertIsNone(second["cases"][0]["explanation"])

    def test_coverage(self):
        good = self.write("a.odltest.toml", PASSING)
        # The same policy by another spelling counts as the same policy.
        self.write("sub/b.odltest.toml", FAILING.replace("files.odl", "../files.odl"))
        status, out, _ = run("test", "--coverage", "--json", str(self.dir))
        self.assertEqual(status, 1)
        [policy] = json.loads(out)["coverage"]
        self.assertEqual(policy["policy"], good.replace("a.odltest.toml", "files.odl"))
        self.assertEqual(policy["untested"], ["Unused"])
        intents = {intent["name"]: intent for intent in policy["intents"]}
        self.assertEqual(list(intents), ["Fetch", "ReadFile", "Sleep"])
        read = intents["ReadFile"]
        self.assertEqual(read["cases"], 6)
        self.assertEqual(
            [(p["index"], p["line"], p["text"], p["true"], p["false"], p["error"])
             for p in read["pre_conditions"]],
            [(1, 5, "length(path) > 0", 6, 0, 0), (2, 6, '!contains(path, "%")', 4, 2, 0)])
        self.assertEqual(read["decided_by"], {"baseline_allow": 2, "path_safety": 2, "pre 2": 2})
        path_safety = next(p for p in read["predicates"] if p["name"] == "path_safety")
        self.assertEqual(path_safety, {"name": "path_safety", "applied": 4, "allowed": 0,
                                       "denied": 2, "decided": 2})
        sleep = intents["Sleep"]
        self.assertEqual([(p["true"], p["false"], p["error"]) for p in sleep["pre_conditions"]],
                         [(1, 0, 1)])
        self.assertEqual(sleep["decided_by"], {"baseline_allow": 1, "pre 1": 1})

    def test_coverage_text(self):
        path = self.write("a.odltest.toml", PASSING)
        status, out, _ = run("test", "--coverage", path)
        self.assertEqual(status, 0)
        self.assertIn(f"coverage of {self.dir / 'files.odl'}: 3 of 4 intents tested\n", out)
        self.assertIn("  ReadFile (3 cases)\n"
                      "    pre 1 (line 5, column 10): true 3, false 0, error 0\n"
                      "      length(path) > 0\n", out)
        self.assertIn("    path_safety: allowed 0, denied 1, decided 1\n", out)
        self.assertIn("  not tested: Unused\n", out)
        self.assertTrue(out.endswith("6 passed, 0 failed\n"))


class ExamplesTest(unittest.TestCase):
    def test_the_examples_pass_and_cover_every_intent(self):
        status, out, err = run("test", "--coverage", "--json", str(ROOT / "examples"))
        self.assertEqual((status, err), (0, ""))
        report = json.loads(out)
        self.assertEqual(report["failed"], 0)
        [policy] = report["coverage"]
        self.assertEqual(policy["untested"], [])


class DocsTest(unittest.TestCase):
    maxDiff = None

    def test_samples_of_the_policy_tests_page(self):
        """Runs each console sample of docs/policy-tests.md."""
        with tempfile.TemporaryDirectory() as work:
            self.assertEqual(run_console_samples(self, DOCS, work), 3)

    def test_the_json_sample_parses(self):
        [sample] = [body for info, body in fenced_blocks(DOCS.read_text(encoding="utf-8"))
                    if info.strip() == "json"]
        self.assertEqual(sorted(json.loads(sample)), ["coverage", "failed", "files", "malformed",
                                                      "passed"])


if __name__ == "__main__":
    unittest.main()
