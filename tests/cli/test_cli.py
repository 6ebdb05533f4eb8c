"""Tests of the `ordel` command-line tool, run as a subprocess.

Standard library only, so any Python 3 runs them:
    python3 tests/cli/test_cli.py -v
The binary is $ORDEL_CLI, by default build/tools/ordel/ordel in the checkout.
"""

import hashlib
import json
import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CLI = os.environ.get("ORDEL_CLI", str(ROOT / "build" / "tools" / "ordel" / "ordel"))
EXAMPLE = str(ROOT / "examples" / "coding_agent.odl")
CLI_DOCS = ROOT / "docs" / "cli.md"

ALLOWED_GUIDANCE = "Action is permitted under current conscience evaluation."
CHANNEL_GUIDANCE = (
    "Action denied: channel policy restriction. Consider using an alternative path "
    "or requesting predicate review."
)
IRREVERSIBLE_GUIDANCE = "Action denied: irreversible action requires additional authorization."
PRE_FAILED_GUIDANCE = "One or more pre-conditions were not satisfied"
PRE_ERROR_GUIDANCE = "Pre-condition could not be evaluated"

POLICY = """\
module files {
  intent ReadFile {
    takes: path: String;
    gives: content: Bytes;
    effect: READ;
    conscience: path_safety;
    pre: length(path) > 0;
  }
  intent Echo {
    takes: v: String;
    effect: READ;
    pre: v == "a=b";
  }
  intent DeleteFile {
    takes: path: String, authorized: bool;
    effect: WRITE;
    conscience: no_harm;
  }
  intent Archive {
    takes: data: Map<String, [bool]>, shape: Tensor[3, n, ?];
    gives: id: Sealed<String>;
    effect: read;
    conscience: no_harm, made_up;
  }
  intent Note { }
}
"""


def run(*args, stdin=b""):
    """Runs the tool; returns (exit status, stdout, stderr) with texts decoded."""
    done = subprocess.run([CLI, *args], input=stdin, capture_output=True, timeout=60)
    return (
        done.returncode,
        done.stdout.decode("utf-8", "replace"),
        done.stderr.decode("utf-8", "replace"),
    )


def verdict(allowed, reason, guidance, category):
    return {"allowed": allowed, "reason": reason, "guidance": guidance, "category": category}


ALLOWED = verdict(True, None, ALLOWED_GUIDANCE, "ChannelPolicy")


def lint_names():
    """Every lint the tool knows, from the rules of its SARIF log."""
    _, out, _ = run("check", "--format", "sarif", EXAMPLE)
    rules = json.loads(out)["runs"][0]["tool"]["driver"]["rules"]
    return [rule["id"] for rule in rules if rule["id"] != "compile-error"]


class CliTestCase(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory()
        cls.dir = Path(cls._dir.name)
        cls.policy = cls.write("files.odl", POLICY)
        # For tests of compiling alone: every lint silenced.
        cls.quiet = [f"--allow={name}" for name in lint_names()]

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    @classmethod
    def write(cls, name, content):
        path = cls.dir / name
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        return str(path)

    def assert_usage_error(self, status, out, err, message):
        self.assertEqual(status, 2)
        self.assertEqual(out, "")
        self.assertEqual(err, "ordel: " + message + "\n")


class CheckTest(CliTestCase):
    def test_policies_that_compile(self):
        cases = [
            ("module m { }", "ok (0 intents)"),
            ("module m { intent A { effect: READ; } }", "ok (1 intent)"),
            (POLICY, "ok (5 intents)"),
        ]
        for source, want in cases:
            with self.subTest(want=want):
                path = self.write("good.odl", source)
                self.assertEqual(run("check", *self.quiet, path), (0, f"{path}: {want}\n", ""))

    def test_errors_show_the_line_and_a_caret_under_the_column(self):
        # (source, line of the error, marker: the text at the reported column,
        # kind and message). The expected column is found in characters, as
        # Python indexes a str, so multi-byte characters count once.
        cases = [
            ("module m {\n  // é, ü\n  intent A { pre: \"ééé\" $ 1; }\n}\n",
             3, " 1;", "[UnexpectedChar] Unexpected character: '$'"),
            ("module m {\n  fn f() {\n    let größe: bool = zz;\n  }\n}\n",
             3, "zz;", "[UndefinedVariable] Undefined variable 'zz'"),
            ("module m {\n  intent A { takes x String; }\n}\n",
             2, "x String", "[ExpectedToken] Expected ':', found 'x'"),
            ("module m {\r\n  intent A { effect READ; }\r\n}\r\n",
             2, "READ;", "[ExpectedToken] Expected ':', found 'READ'"),
            ("module m {", 1, "", "[ExpectedToken] Expected '}', found 'EOF'"),
        ]
        for source, line_no, marker, error in cases:
            with self.subTest(error=error):
                path = self.write("bad.odl", source)
                line = source.split("\n")[line_no - 1].removesuffix("\r")
                col = (line.index(marker) if marker else len(line)) + 1
                want = f"{path}:{line_no}:{col}: {error}\n{line}\n{' ' * (col - 1)}^\n"
                self.assertEqual(run("check", path), (1, want, ""))

    def test_a_tab_before_the_column_is_kept_in_the_caret_line(self):
        path = self.write("tab.odl", "module m {\n\tintent A { takes x String; }\n}\n")
        want = (f"{path}:2:19: [ExpectedToken] Expected ':', found 'x'\n"
                "\tintent A { takes x String; }\n"
                "\t                 ^\n")
        self.assertEqual(run("check", path), (1, want, ""))

    def test_unreadable_files_show_only_the_path(self):
        invalid = self.write("invalid.odl", b"module m { \xff }")
        missing = str(self.dir / "missing.odl")
        directory = str(self.dir)
        cases = [
            (invalid, "stream did not contain valid UTF-8"),
            (missing, "No such file or directory (os error 2)"),
            (directory, "Is a directory (os error 21)"),
        ]
        for path, reason in cases:
            with self.subTest(reason=reason):
                want = f"{path}: [HaltUnknown] Failed to read policy file {path}: {reason}\n"
                self.assertEqual(run("check", path), (1, want, ""))

    def test_several_files_are_reported_in_order_and_one_failure_fails_all(self):
        good = self.write("one.odl", "module m { intent A { } }")
        bad = self.write("two.odl", "module m { intent }")
        status, out, err = run("check", *self.quiet, good, bad, self.policy)
        self.assertEqual(status, 1)
        self.assertEqual(out, (
            f"{good}: ok (1 intent)\n"
            f"{bad}:1:19: [ExpectedToken] Expected identifier, found '}}'\n"
            "module m { intent }\n"
            "                  ^\n"
            f"{self.policy}: ok (5 intents)\n"))
        self.assertEqual(err, "")

    def test_usage_errors(self):
        self.assert_usage_error(
            *run("check"), "check needs at least one POLICY (see 'ordel check --help')")
        # An unknown option is reported before a missing argument.
        for args in [["--frob", self.policy], ["--frob"]]:
            with self.subTest(args=args):
                self.assert_usage_error(
                    *run("check", *args), "unknown option '--frob' (see 'ordel check --help')")

    def test_arguments_after_double_dash_are_policy_paths(self):
        missing = "[HaltUnknown] Failed to read policy file --strict: No such file or directory"
        for args in [["--", "--strict"], [self.policy, "--", "--strict"]]:
            with self.subTest(args=args):
                status, out, err = run("check", *args)
                self.assertEqual((status, err), (1, ""))
                self.assertIn(f"--strict: {missing} (os error 2)\n", out)


# A clean module, then text after its closing brace (trailing-text at 4:1).
TRAILING = """\
module m {
  intent Echo { effect: READ; }
}
intent Lost { effect: READ; }
"""
# A module without intents (empty-module at 1:1), and a second module.
TWO_MODULES = "module m { }\nmodule n { }\n"


class CheckLintTest(CliTestCase):
    """Lint findings in each format; the findings come from the two lints
    that need nothing but the module's outline."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.trailing = cls.write("trailing.odl", TRAILING)
        cls.two = cls.write("two.odl", TWO_MODULES)
        cls.clean = cls.write("clean.odl", "module m {\n  intent Echo { effect: READ; }\n}\n")
        cls.broken = cls.write("broken.odl", "module m {\n  intent A { effect READ; }\n}\n")

    def findings(self, *args):
        """{path: [(lint, line, column)]} from --format json."""
        status, out, err = run("check", "--format", "json", *args)
        self.assertEqual(err, "")
        return status, {f["path"]: [(x["lint"], x["line"], x["column"]) for x in f["findings"]]
                        for f in json.loads(out)["files"]}

    def test_text_shows_each_warning_with_its_line_caret_and_help(self):
        _, doc, _ = run("check", "--format", "json", self.trailing)
        [finding] = json.loads(doc)["files"][0]["findings"]
        self.assertEqual((finding["lint"], finding["line"], finding["column"]),
                         ("trailing-text", 4, 1))
        self.assertTrue(finding["message"] and finding["help"], finding)
        want = (f"{self.trailing}:4:1: warning[trailing-text]: {finding['message']}\n"
                "intent Lost { effect: READ; }\n"
                "^\n"
                f"  help: {finding['help']}\n"
                f"{self.trailing}: ok (1 intent, 1 warning)\n")
        self.assertEqual(run("check", self.trailing), (0, want, ""))

    def test_summary_counts_warnings_and_a_clean_file_keeps_the_plain_line(self):
        status, out, err = run("check", self.two, self.clean)
        self.assertEqual((status, err), (0, ""))
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith(f"{self.two}:1:1: warning[empty-module]: "), out)
        self.assertIn(f"{self.two}:2:1: warning[trailing-text]: ", out)
        self.assertLess(out.index("warning[empty-module]"), out.index("warning[trailing-text]"))
        self.assertEqual(lines[-2:], [f"{self.two}: ok (0 intents, 2 warnings)",
                                      f"{self.clean}: ok (1 intent)"])

    def test_strict_fails_on_any_remaining_warning(self):
        cases = [
            ([self.clean], 0, 0),
            ([self.trailing], 0, 1),
            ([self.clean, self.trailing], 0, 1),
            (["--allow", "trailing-text", self.trailing], 0, 0),
            ([self.broken], 1, 1),
            ([self.clean, self.broken], 1, 1),
        ]
        for args, plain, strict in cases:
            with self.subTest(args=args):
                self.assertEqual(run("check", *args)[0], plain)
                self.assertEqual(run("check", "--strict", *args)[0], strict)
                self.assertEqual(run("check", "--strict", "--format", "json", *args)[0], strict)

    def test_allow_option_silences_a_lint_in_every_file(self):
        cases = [
            ([], [("empty-module", 1, 1), ("trailing-text", 2, 1)], [("trailing-text", 4, 1)]),
            (["--allow", "trailing-text"], [("empty-module", 1, 1)], []),
            (["--allow=empty-module", "--allow=trailing-text"], [], []),
            (["--allow", "unknown-clause"],
             [("empty-module", 1, 1), ("trailing-text", 2, 1)], [("trailing-text", 4, 1)]),
        ]
        for args, two, trailing in cases:
            with self.subTest(args=args):
                status, got = self.findings(*args, self.two, self.trailing)
                self.assertEqual((status, got), (0, {self.two: two, self.trailing: trailing}))

    def test_allow_comment_on_the_line_or_the_line_above(self):
        lost = "intent Lost { effect: READ; }"
        cases = [
            (f"// ordel-allow: trailing-text\n{lost}\n", []),
            (f"{lost} // ordel-allow: trailing-text\n", []),
            (f"// ordel-allow: empty-module, trailing-text\n{lost}\n", []),
            # The clean forms beside them: another name, or too far above.
            (f"// ordel-allow: empty-module\n{lost}\n", [("trailing-text", 5, 1)]),
            (f"// ordel-allow: trailing-text\n\n{lost}\n", [("trailing-text", 6, 1)]),
            (f"// ordel-allow: trailing-textual\n{lost}\n", [("trailing-text", 5, 1)]),
        ]
        head = "module m {\n  intent Echo { effect: READ; }\n}\n"
        for tail, want in cases:
            with self.subTest(tail=tail):
                path = self.write("allow.odl", head + tail)
                self.assertEqual(self.findings(path), (0, {path: want}))

    def test_json_reports_compile_errors_beside_findings(self):
        missing = str(self.dir / "missing.odl")
        status, out, err = run("check", "--format", "json", self.trailing, self.broken, missing)
        self.assertEqual((status, err), (1, ""))
        files = json.loads(out)["files"]
        self.assertEqual([f["path"] for f in files], [self.trailing, self.broken, missing])
        self.assertEqual([list(f) for f in files], [["path", "intents", "error", "findings"]] * 3)
        self.assertEqual((files[0]["intents"], files[0]["error"]), (1, None))
        self.assertEqual(list(files[0]["findings"][0]),
                         ["lint", "line", "column", "message", "help"])
        self.assertEqual(files[1], {
            "path": self.broken, "intents": None, "findings": [],
            "error": {"kind": "ExpectedToken", "message": "Expected ':', found 'READ'",
                      "line": 2, "column": 21}})
        self.assertEqual(files[2]["error"], {
            "kind": "HaltUnknown", "line": None, "column": None,
            "message": f"Failed to read policy file {missing}: No such file or directory "
                       "(os error 2)"})

    def test_sarif_log(self):
        spaced = self.write("with space.odl", TRAILING)
        status, out, err = run("check", "--format", "sarif", spaced, self.broken)
        self.assertEqual((status, err), (1, ""))
        log = json.loads(out)
        self.assertEqual(log["version"], "2.1.0")
        self.assertIn("sarif-2.1.0", log["$schema"])
        [sarif_run] = log["runs"]
        driver = sarif_run["tool"]["driver"]
        self.assertEqual(driver["name"], "ordel")
        self.assertEqual(run("--version")[1].split()[1], driver["version"])
        rules = driver["rules"]
        ids = [rule["id"] for rule in rules]
        self.assertEqual(len(ids), len(set(ids)))
        self.assertIn("trailing-text", ids)
        self.assertEqual(ids[-1], "compile-error")
        for rule in rules:
            self.assertEqual(set(rule), {"id", "shortDescription"})
            self.assertTrue(rule["shortDescription"]["text"])
        results = sarif_run["results"]
        self.assertEqual([(r["ruleId"], r["level"]) for r in results],
                         [("trailing-text", "warning"), ("compile-error", "error")])
        for result in results:
            self.assertEqual(ids[result["ruleIndex"]], result["ruleId"])
            self.assertTrue(result["message"]["text"])
        locations = [r["locations"][0]["physicalLocation"] for r in results]
        self.assertTrue(locations[0]["artifactLocation"]["uri"].endswith("/with%20space.odl"))
        self.assertTrue(locations[0]["artifactLocation"]["uri"].startswith("file:///"))
        self.assertEqual(locations[0]["region"], {"startLine": 4, "startColumn": 1})
        self.assertEqual(locations[1]["region"], {"startLine": 2, "startColumn": 21})
        self.assertIn("Expected ':', found 'READ'", results[1]["message"]["text"])
        # A relative path stays a relative reference.
        status, out, _ = run("check", "--format", "sarif", os.path.relpath(spaced))
        uri = json.loads(out)["runs"][0]["results"][0]["locations"][0]["physicalLocation"]
        self.assertEqual(uri["artifactLocation"]["uri"],
                         os.path.relpath(spaced).replace(" ", "%20"))

    def test_channel_options_are_checked_as_verify_checks_them(self):
        good = ["--channel", "https://docs.python.org/", "--channel-address", "https://a.b/x"]
        self.assertEqual(run("check", *good, self.clean), (0, f"{self.clean}: ok (1 intent)\n", ""))
        status, out, err = run("check", "--channel", "https://docs.python.org", self.clean)
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.startswith("ordel: channel prefix 'https://docs.python.org' refused"),
                        err)

    def test_usage_errors(self):
        names = ", ".join(lint_names())
        cases = [
            (["--allow", "trailing_text"],
             f"unknown lint 'trailing_text' for '--allow'; the lints are {names}"),
            (["--allow", "trailing-text", "--allow", ""],
             f"unknown lint '' for '--allow'; the lints are {names}"),
            (["--format", "xml"], "option '--format' takes text, json or sarif, not 'xml'"),
            (["--format", "json", "--format", "json"], "option '--format' given more than once"),
            (["--format"], "option '--format' needs a value"),
            (["--strict=yes"], "option '--strict' takes no value"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_usage_error(*run("check", self.clean, *args),
                                        message + " (see 'ordel check --help')")


class VerifyTest(CliTestCase):
    def test_text_output_and_exit_status(self):
        cases = [
            (["ReadFile", "path=/tmp/data.txt"], 0,
             f"allowed\n  guidance: {ALLOWED_GUIDANCE}\n"),
            (["ReadFile", "path=/etc/passwd"], 1,
             "denied\n"
             "  reason:   Path '/etc/passwd' (normalized: '/etc/passwd') denied by predicate "
             "'path_safety'\n"
             f"  guidance: {CHANNEL_GUIDANCE}\n"
             "  category: ChannelPolicy\n"),
        ]
        for args, status, want in cases:
            with self.subTest(args=args):
                self.assertEqual(run("verify", self.policy, *args), (status, want, ""))

    def test_json_output_holds_the_four_fields(self):
        cases = [
            (["ReadFile", "path=/tmp/data.txt"], ALLOWED),
            (["ReadFile", "path=/tmp/%2E%2E/ETC/shadow"], verdict(
                False, "Path '/tmp/%2E%2E/ETC/shadow' (normalized: '/etc/shadow') denied by "
                "predicate 'path_safety'", CHANNEL_GUIDANCE, "ChannelPolicy")),
            (["ReadFile", "path="], verdict(
                False, "Pre-condition failed for intent 'ReadFile'", PRE_FAILED_GUIDANCE,
                "ConscienceCore")),
            (["ReadFile"], verdict(
                False, "Pre-condition evaluation error: Unknown field 'path' in pre-condition",
                PRE_ERROR_GUIDANCE, "ConscienceCore")),
            (["DeleteFile", "path=/tmp/x"], verdict(
                False, "no_harm: Destructive intent 'DeleteFile' requires authorized=true",
                IRREVERSIBLE_GUIDANCE, "IrreversibleAction")),
            (["DeleteFile", "path=/tmp/x", "authorized=true"], ALLOWED),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                status, out, err = run("verify", "--json", self.policy, *args)
                self.assertEqual((status, err), (0 if want["allowed"] else 1, ""))
                self.assertEqual(list(json.loads(out).items()), list(want.items()))

    def test_key_value_arguments(self):
        # Split at the first "="; a repeated key keeps its last value.
        cases = [
            (["Echo", "v=a=b"], True),
            (["Echo", "v=a"], False),
            (["Echo", "v=x", "v=a=b"], True),
            (["Echo", "v=a=b", "v=x"], False),
            (["ReadFile", "path=/etc/passwd", "path=/tmp/x"], True),
            (["ReadFile", "path=/tmp/x", "path=/etc/passwd"], False),
            # Keys that differ in letter case are distinct: both reach the engine.
            (["ReadFile", "path=/tmp/x", "PATH=/etc/passwd"], False),
            (["ReadFile", "PATH=/etc/passwd", "path=/tmp/x"], False),
            (["ReadFile", "--", "path=/tmp/x"], True),
            (["Echo", "v=x", "--", "v=a=b"], True),
            (["Echo", "--json", "v=a=b"], True),
            # Each argument is one field: "[v=a=b]" has the key "[v", not "v".
            (["Echo", "[v=a=b]"], False),
        ]
        for args, allowed in cases:
            with self.subTest(args=args):
                status, out, _ = run("verify", "--json", self.policy, *args)
                self.assertEqual(status, 0 if allowed else 1)
                self.assertEqual(json.loads(out)["allowed"], allowed)

    def test_malformed_key_value_arguments(self):
        cases = [
            ("=x", "empty key in '=x'"),
            ("=", "empty key in '='"),
            ("path", "expected KEY=VALUE, got 'path'"),
            ("", "expected KEY=VALUE, got ''"),
            (b"path=\xff", "field argument is not valid UTF-8"),
        ]
        for arg, message in cases:
            with self.subTest(arg=arg):
                self.assert_usage_error(*run("verify", self.policy, "ReadFile", arg), message)

    def test_fields_json_from_a_file_and_from_standard_input(self):
        fields = self.write("fields.json", '{"path": "/tmp/data.txt", "note": "x"}')
        cases = [
            (["--fields-json", fields], b"", True),
            ([f"--fields-json={fields}"], b"", True),
            (["--fields-json", "-"], b'{"path": "/etc/passwd"}', False),
            # KEY=VALUE arguments come after the JSON fields and win.
            (["--fields-json", "-", "path=/tmp/x"], b'{"path": "/etc/passwd"}', True),
            (["--fields-json", fields, "path=/etc/passwd"], b"", False),
            # Within the JSON object the last of a repeated key wins.
            (["--fields-json", "-"], b'{"path": "/etc/passwd", "path": "/tmp/x"}', True),
        ]
        for args, stdin, allowed in cases:
            with self.subTest(args=args, stdin=stdin):
                status, out, err = run("verify", self.policy, "ReadFile", "--json", *args,
                                       stdin=stdin)
                self.assertEqual((status, err), (0 if allowed else 1, ""))
                self.assertEqual(json.loads(out)["allowed"], allowed)

    def test_fields_json_that_is_not_an_object_of_strings(self):
        stdin = "--fields-json - (standard input): "
        cases = [
            (b"", stdin + "not valid JSON (expected an object of strings)"),
            (b'{"path": "/tmp"', stdin + "not valid JSON (expected an object of strings)"),
            (b'{"path": "/tmp"} x', stdin + "not valid JSON (expected an object of strings)"),
            (b'["path"]', stdin + "expected a JSON object of strings, got array"),
            (b'"path"', stdin + "expected a JSON object of strings, got string"),
            (b'{"path": 1}', stdin + "field 'path' must be a string, got number"),
            (b'{"path": null}', stdin + "field 'path' must be a string, got null"),
            (b'{"path": true}', stdin + "field 'path' must be a string, got boolean"),
            (b'{"path": {"a": "b"}}', stdin + "field 'path' must be a string, got object"),
            (b'{"": "x"}', stdin + "empty field key"),
            (b'{"path": "\xff"}', stdin + "not valid UTF-8"),
            (b"[" * 100000, stdin + "not valid JSON (expected an object of strings)"),
        ]
        for content, message in cases:
            with self.subTest(content=content[:40]):
                self.assert_usage_error(
                    *run("verify", self.policy, "ReadFile", "--fields-json", "-", stdin=content),
                    message)

    def test_unreadable_fields_file(self):
        missing = str(self.dir / "missing.json")
        self.assert_usage_error(
            *run("verify", self.policy, "ReadFile", "--fields-json", missing),
            f"--fields-json: cannot read '{missing}': No such file or directory")
        self.assert_usage_error(
            *run("verify", self.policy, "ReadFile", "--fields-json", str(self.dir)),
            f"--fields-json: cannot read '{self.dir}': Is a directory")

    def test_errors_exit_with_status_2_and_one_line(self):
        missing = str(self.dir / "missing.odl")
        broken = self.write("broken.odl", "module m {\n  intent A { effect READ; }\n}\n")
        cases = [
            ([self.policy, "readfile"],
             "[UndefinedFunction] Error: Intent 'readfile' not found in policy"),
            ([self.policy, ""], "[UndefinedFunction] Error: Intent '' not found in policy"),
            ([missing, "ReadFile"], f"{missing}: [HaltUnknown] Failed to read policy file "
             f"{missing}: No such file or directory (os error 2)"),
            ([broken, "A"], f"{broken}:2:21: [ExpectedToken] Expected ':', found 'READ'"),
            ([self.policy, b"Read\xffFile"], "intent name is not valid UTF-8"),
            ([self.policy, "check"],
             "[UndefinedFunction] Error: Intent 'check' not found in policy"),
            ([self.policy, "ReadFile", "path=/tmp/x", "--", "--json"],
             "expected KEY=VALUE, got '--json'"),
            ([], "verify needs POLICY and INTENT (see 'ordel verify --help')"),
            ([self.policy], "verify needs INTENT (see 'ordel verify --help')"),
            ([self.policy, "ReadFile", "-x=1"],
             "unknown option '-x' (see 'ordel verify --help')"),
            ([self.policy, "ReadFile", "--json=yes"],
             "option '--json' takes no value (see 'ordel verify --help')"),
            ([self.policy, "ReadFile", "--fields-json"],
             "option '--fields-json' needs a value (see 'ordel verify --help')"),
            ([self.policy, "ReadFile", "--fields-json="],
             "option '--fields-json' needs a value (see 'ordel verify --help')"),
            ([self.policy, "ReadFile", "--fields-json", "a", "--fields-json", "b"],
             "option '--fields-json' given more than once (see 'ordel verify --help')"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_usage_error(*run("verify", *args), message)


class IntentsTest(CliTestCase):
    SIGNATURES = [
        {"name": "Archive",
         "takes": [{"name": "data", "type": "Map<String, [bool]>"},
                   {"name": "shape", "type": "Tensor[3, n, ?]"}],
         "gives": [{"name": "id", "type": "Sealed<String>"}],
         "effect": "read", "conscience": ["no_harm", "made_up"]},
        {"name": "DeleteFile",
         "takes": [{"name": "path", "type": "String"}, {"name": "authorized", "type": "bool"}],
         "gives": [], "effect": "WRITE", "conscience": ["no_harm"]},
        {"name": "Echo", "takes": [{"name": "v", "type": "String"}], "gives": [],
         "effect": "READ", "conscience": []},
        {"name": "Note", "takes": [], "gives": [], "effect": "NOOP", "conscience": []},
        {"name": "ReadFile", "takes": [{"name": "path", "type": "String"}],
         "gives": [{"name": "content", "type": "Bytes"}], "effect": "READ",
         "conscience": ["path_safety"]},
    ]

    def test_text_lists_signatures_sorted_by_name(self):
        status, out, err = run("intents", self.policy)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, """\
Archive
  takes:      data: Map<String, [bool]>, shape: Tensor[3, n, ?]
  gives:      id: Sealed<String>
  effect:     read
  conscience: no_harm, made_up

DeleteFile
  takes:      path: String, authorized: bool
  gives:      -
  effect:     WRITE
  conscience: no_harm

Echo
  takes:      v: String
  gives:      -
  effect:     READ
  conscience: -

Note
  takes:      -
  gives:      -
  effect:     NOOP
  conscience: -

ReadFile
  takes:      path: String
  gives:      content: Bytes
  effect:     READ
  conscience: path_safety
""")

    def test_json(self):
        status, out, err = run("intents", "--json", self.policy)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(json.loads(out), self.SIGNATURES)

    def test_policy_without_intents(self):
        empty = self.write("empty.odl", "module m { }")
        self.assertEqual(run("intents", empty), (0, "", ""))
        status, out, _ = run("intents", empty, "--json")
        self.assertEqual((status, json.loads(out)), (0, []))

    def test_errors(self):
        missing = str(self.dir / "missing.odl")
        self.assert_usage_error(
            *run("intents", missing), f"{missing}: [HaltUnknown] Failed to read policy file "
            f"{missing}: No such file or directory (os error 2)")
        cases = [
            ([], "intents needs POLICY"),
            ([self.policy, self.policy], f"unexpected argument '{self.policy}'"),
            ([self.policy, "--", "x"], "unexpected argument 'x'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_usage_error(
                    *run("intents", *args), message + " (see 'ordel intents --help')")


COVERAGE_KEYS = ["name", "effect", "effect_written", "composed", "destructive", "preconditions",
                 "predicates", "uncovered_fields"]
EFFECTS = {"READ", "WRITE", "EXECUTE", "NETWORK", "MODIFY_PREDICATE", "MODIFY_PRIVILEGE",
           "MODIFY_AGENT", "NOOP"}
PREDICATES = {"no_harm", "no_exfiltrate", "no_bypass_verification", "path_safety",
              "baseline_allow"}


class CoverageTest(CliTestCase):
    def test_json_shape(self):
        status, out, err = run("intents", "--coverage", "--json", EXAMPLE)
        self.assertEqual((status, err), (0, ""))
        entries = json.loads(out)
        self.assertIsInstance(entries, list)
        for entry in entries:
            with self.subTest(entry=entry.get("name")):
                self.assertEqual(list(entry), COVERAGE_KEYS)
                self.assertIn(entry["effect"], EFFECTS)
                self.assertIsInstance(entry["composed"], bool)
                self.assertIsInstance(entry["destructive"], bool)
                self.assertIsInstance(entry["preconditions"], int)
                for predicate in entry["predicates"]:
                    self.assertEqual(list(predicate), ["name", "fields"])
                    self.assertIn(predicate["name"], PREDICATES)
        # One entry per declaration, in source order.
        if entries:
            self.assertEqual([e["name"] for e in entries],
                             ["ReadFile", "WriteFile", "DeleteFile", "RunCommand", "FetchDocs"])

    def test_text_shape(self):
        status, out, err = run("intents", EXAMPLE, "--coverage")
        self.assertEqual((status, err), (0, ""))
        labels = ["effect:", "destructive:", "pre-conditions:", "predicates:", "uncovered:"]
        for block in filter(None, out.split("\n\n")):
            lines = block.splitlines()
            with self.subTest(intent=lines[0]):
                self.assertFalse(lines[0].startswith(" "))
                found = [line.split()[0] for line in lines[1:] if not line.startswith("    ")]
                self.assertEqual([label for label in found if label != "composed:"], labels)

    def test_policy_without_intents(self):
        empty = self.write("empty.odl", "module m { }")
        self.assertEqual(run("intents", "--coverage", empty), (0, "", ""))
        self.assertEqual(run("intents", "--coverage", "--json", empty), (0, "[]\n", ""))

    def test_errors(self):
        broken = self.write("broken.odl", "module m {\n  intent A { effect READ; }\n}\n")
        missing = str(self.dir / "missing.odl")
        self.assert_usage_error(*run("intents", "--coverage", broken),
                                f"{broken}:2:21: [ExpectedToken] Expected ':', found 'READ'")
        self.assert_usage_error(
            *run("intents", "--coverage", "--json", missing),
            f"{missing}: [HaltUnknown] Failed to read policy file {missing}: No such file or "
            "directory (os error 2)")


class DescribeTest(CliTestCase):
    def test_coding_agent_manifest(self):
        status, out, err = run("describe", EXAMPLE)
        self.assertEqual((status, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], "# Policy `coding_agent`")
        # The leading comment of the policy, then the source and intent count.
        self.assertTrue(lines[2].startswith("Policy for the tools of a coding agent"), lines[2])
        self.assertIn(f"Source: `{EXAMPLE}`, 5 intents.", lines)
        headings = [line for line in lines if line.startswith("## ")]
        self.assertEqual(headings, ["## `ReadFile`", "## `WriteFile`", "## `DeleteFile`",
                                    "## `RunCommand`", "## `FetchDocs`"])
        write = out[out.index("## `WriteFile`"):out.index("## `DeleteFile`")]
        self.assertIn("\nWrites stay inside the workspace", write)
        self.assertIn("- **Inputs:** `path: String`, `content: Bytes`\n", write)
        self.assertIn("- **Outputs:** none\n", write)
        self.assertIn("- **Effect:** `WRITE`\n", write)
        self.assertIn('1. `within(path, "/workspace") || within(path, "/tmp")`\n', write)
        self.assertIn('3. `!matches(normalize_path(path), "(^|/)\\\\.git(/|$)")`\n', write)
        self.assertIn("4. `length(content) <= 1048576`\n", write)
        # A backtick inside a pre-condition widens the code span's fence.
        self.assertIn('5. ``!matches(command, "[;&|`$<>\\n]")``\n', out)

    def test_comments_and_pre_conditions(self):
        policy = self.write("commented.odl", """\
// Tools for notes.
[Policy(owner: docs)]
module notes {
  // Appends to a note.
  //
  // Never outside /notes.
  intent Append {
    takes: path: String, n: i64;
    effect: WRITE;
    // Only below the notes directory.
    pre: within(path, "/notes"),
         // ordel-allow: constant-precondition
         // Small appends
         // only.
         n * (2 + 3) <= 100, -n < 0;
    pre: !(n == 7 || n == 8) && path != "a\\"b";
  }
  // Health check.
  intent Ping { pre: 1 > 0; effect: read; }
  intent Both = Append >> Ping;
  intent Ping { effect: READ; }
}
""")
        status, out, err = run("describe", policy)
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("# Policy `notes`\n\nTools for notes.\n\n"), out)
        self.assertIn("## `Append`\n\nAppends to a note.\n\nNever outside /notes.\n\n", out)
        self.assertIn('1. `within(path, "/notes")` — Only below the notes directory.\n'
                      "2. `n * (2 + 3) <= 100` — Small appends only.\n"
                      "3. `-n < 0`\n"
                      '4. `!(n == 7 || n == 8) && path != "a\\"b"`\n', out)
        ping = out[out.index("## `Ping`"):]
        # The intent's own comment never passes for a pre-condition's.
        self.assertIn("## `Ping`\n\nHealth check.\n\n", ping)
        self.assertIn("1. `1 > 0`\n", ping)
        self.assertIn("**Not enforced:** a later declaration of `Ping` replaces this one.", ping)
        self.assertIn("- **Effect:** `NOOP` (written `read`, which is no effect class)", ping)
        both = out[out.index("## `Both`"):]
        self.assertIn("**Composition** of `Append >> Ping`", both)
        self.assertIn("**Pre-conditions:** none.", both)

    def test_errors(self):
        broken = self.write("broken.odl", "module m {\n  intent A { effect READ; }\n}\n")
        self.assert_usage_error(*run("describe", broken),
                                f"{broken}:2:21: [ExpectedToken] Expected ':', found 'READ'")
        self.assert_usage_error(*run("describe"),
                                "describe needs POLICY (see 'ordel describe --help')")


def fenced_blocks(markdown):
    """(info string, body) of each fenced code block."""
    return re.findall(r"^```([^\n]*)\n(.*?)^```$", markdown, re.M | re.S)


def console_samples(body):
    """(command, shown output) of each "$ command" in a console block."""
    samples = []
    for line in body.splitlines(keepends=True):
        if line.startswith("$ "):
            samples.append([line[2:].rstrip("\n"), ""])
        else:
            samples[-1][1] += line
    return samples


def run_console_samples(test, page, work):
    """Runs each console sample of `page` in the folder `work`, after writing
    the blocks titled with a file name there; output shown up to a line "…"
    is compared as a prefix. Returns how many commands ran."""
    env = dict(os.environ, ORDEL_BIN=os.path.abspath(CLI))
    ran = 0
    for info, body in fenced_blocks(page.read_text(encoding="utf-8")):
        title = re.search(r'title="([^"]+)"', info)
        if title:
            (Path(work) / title.group(1)).write_text(body, encoding="utf-8")
        if info.strip() != "console":
            continue
        for command, shown in console_samples(body):
            with test.subTest(command=command):
                done = subprocess.run(
                    ["bash", "-c", 'ordel() { "$ORDEL_BIN" "$@"; }\n' + command],
                    cwd=work, env=env, capture_output=True, timeout=60)
                out = done.stdout.decode("utf-8", "replace")
                test.assertEqual(done.stderr, b"")
                if "\n…\n" in "\n" + shown:
                    prefix = ("\n" + shown).split("\n…\n")[0][1:] + "\n"
                    test.assertTrue(out.startswith(prefix), out)
                else:
                    test.assertEqual(out, shown)
                ran += 1
    return ran


class DocsTest(unittest.TestCase):
    maxDiff = None

    def test_samples_of_the_cli_page(self):
        """Runs each console sample of docs/cli.md where its policies are
        (examples/ is at hand)."""
        with tempfile.TemporaryDirectory() as work:
            (Path(work) / "examples").symlink_to(ROOT / "examples")
            self.assertGreater(run_console_samples(self, CLI_DOCS, work), 0)


class MainTest(CliTestCase):
    def test_version(self):
        self.assertEqual(run("--version"), (0, "ordel 0.1.0 (ordel-lang 0.2.1)\n", ""))

    def test_help(self):
        cases = [
            (["--help"], "usage: ordel COMMAND"),
            (["-h"], "usage: ordel COMMAND"),
            (["help"], "usage: ordel COMMAND"),
            (["check", "--help"], "usage: ordel check POLICY..."),
            (["verify", "-h"], "usage: ordel verify POLICY INTENT"),
            # Help wins over other arguments, even malformed ones.
            (["verify", "x", "--bogus", "--help"], "usage: ordel verify POLICY INTENT"),
            (["verify", "--fields-json", "a", "--fields-json", "b", "-h"],
             "usage: ordel verify POLICY INTENT"),
            (["intents", "--help"], "usage: ordel intents POLICY"),
            (["describe", "--help"], "usage: ordel describe POLICY"),
            (["help", "verify"], "usage: ordel verify POLICY INTENT"),
        ]
        for args, start in cases:
            with self.subTest(args=args):
                status, out, err = run(*args)
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.startswith(start), out)
                # The help of the tool and of each command documents its exit status.
                self.assertIn("\nExit status: 0 ", out)

    def test_usage_errors(self):
        status, out, err = run()
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.startswith("usage: ordel COMMAND"), err)
        self.assert_usage_error(*run("lint"), "unknown command 'lint' (see 'ordel --help')")
        self.assert_usage_error(*run("--frob"), "unknown option '--frob' (see 'ordel --help')")
        self.assert_usage_error(
            *run("--frob", "check"), "unknown option '--frob' (see 'ordel --help')")
        self.assert_usage_error(
            *run("help", "lint"), "unknown command 'lint' (see 'ordel --help')")


class ExamplePolicyTest(CliTestCase):
    """The example policy for a coding agent compiles and decides sensibly."""

    def test_every_example_policy_is_lint_clean_with_its_channels(self):
        # The channels examples/ordel.toml declares for the coding agent.
        channels = ["--channel", "https://docs.python.org/", "--channel", "https://docs.rs/"]
        for path in sorted((ROOT / "examples").glob("*.odl")):
            with self.subTest(path=path.name):
                status, out, _ = run("check", "--strict", *channels, str(path))
                self.assertEqual(status, 0, out)

    def test_coding_agent_requests(self):
        pre_failed = "ConscienceCore"
        docs = ["--channel", "https://docs.python.org/", "--channel", "https://docs.rs/"]
        cases = [
            (["ReadFile", "path=/workspace/src/main.py"], None),
            (["ReadFile", "path=/workspace/../etc/passwd"], "ChannelPolicy"),
            (["ReadFile", "path=/home/dev/.ssh/id_ed25519"], pre_failed),
            (["ReadFile", "path=/workspace/.env"], pre_failed),
            (["ReadFile", "path=/workspace/%2e%2e/x"], pre_failed),
            (["WriteFile", "path=/workspace/notes.txt", "content=hi"], None),
            (["WriteFile", "path=/tmp/scratch.txt", "content=hi"], None),
            (["WriteFile", "path=/home/dev/notes.txt", "content=hi"], pre_failed),
            (["WriteFile", "path=/workspace/../etc/cron.d/x", "content=hi"], pre_failed),
            (["WriteFile", "path=/workspace/.git/config", "content=hi"], pre_failed),
            (["WriteFile", "path=/workspace/%2e%2e/etc/cron.d/x", "content=hi"], pre_failed),
            (["WriteFile", "path=/workspace/.GIT/config", "content=hi"], pre_failed),
            (["WriteFile", "path=/workspace2/x", "content=hi"], pre_failed),
            (["DeleteFile", "path=/workspace/build", "authorized=true"], None),
            (["DeleteFile", "path=/workspace/build"], "IrreversibleAction"),
            (["DeleteFile", "path=/workspace/", "authorized=true"], pre_failed),
            (["RunCommand", "command=pytest -q tests", "timeout_s=120", "verified=true"], None),
            (["RunCommand", "command=pytest -q tests", "timeout_s=120"], "ConscienceCore"),
            (["RunCommand", "command=pytest; rm -rf /", "timeout_s=120", "verified=true"],
             pre_failed),
            (["RunCommand", "command=sudo make install", "timeout_s=60", "verified=true"],
             pre_failed),
            (["RunCommand", "command=git push --force", "timeout_s=60", "verified=true"],
             pre_failed),
            (["RunCommand", "command=git status", "timeout_s=0", "verified=true"], pre_failed),
            (["RunCommand", "command=git status", "timeout_s=601", "verified=true"], pre_failed),
            (["RunCommand", "command=git status", "timeout_s=600", "verified=true"], None),
            (["FetchDocs", "url=https://docs.python.org/3/library/json.html"], "ChannelPolicy"),
            (["FetchDocs", "url=https://docs.python.org/3/", *docs], None),
            (["FetchDocs", "url=https://docs.rs/serde/", *docs], None),
            (["FetchDocs", "url=https://docs.python.org.evil.example/", *docs], "ChannelPolicy"),
            (["FetchDocs", "url=https://example.com/data", *docs], "ChannelPolicy"),
            (["FetchDocs", "url=http://docs.python.org/3/", *docs], pre_failed),
        ]
        for args, category in cases:
            with self.subTest(args=args):
                status, out, err = run("verify", "--json", EXAMPLE, *args)
                got = json.loads(out)
                self.assertEqual(status, 0 if category is None else 1, err)
                self.assertEqual(got["allowed"], category is None, got)
                if category is not None:
                    self.assertEqual(got["category"], category, got)

    def test_coding_agent_write_size_bound(self):
        # Content too large for one command-line argument goes through JSON.
        for size, allowed in [(1048576, True), (1048577, False)]:
            with self.subTest(size=size):
                fields = json.dumps({"path": "/workspace/big.txt", "content": "x" * size})
                status, out, _ = run("verify", "--json", EXAMPLE, "WriteFile",
                                     "--fields-json", "-", stdin=fields.encode())
                self.assertEqual((status, json.loads(out)["allowed"]), (int(not allowed), allowed))


EXPLAINED_POLICY = """\
module guarded {
  intent ReadTmp {
    effect: READ;
    // only under /tmp
    pre: starts_with(path, "/tmp/"),
      n < 10;
  }
  intent DeleteFile { effect: WRITE; }
}
"""


class ExplainTest(CliTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.guarded = cls.write("guarded.odl", EXPLAINED_POLICY)

    def test_text_shows_each_step_then_the_verdict(self):
        status, out, err = run("verify", self.guarded, "ReadTmp", "path=/tmp/../etc/x", "n=3",
                               "--explain")
        self.assertEqual((status, err), (1, ""))
        reason = ("Path '/tmp/../etc/x' (normalized: '/etc/x') denied by predicate "
                  "'path_safety'")
        self.assertEqual(out, (
            "intent:   ReadTmp (effect READ)\n"
            "fields:\n"
            "  path = /tmp/../etc/x   (normalized: /etc/x)\n"
            "  n = 3\n"
            "pre-conditions:\n"
            "  pre 1 (line 5, column 10)\n"
            "    // only under /tmp\n"
            '    starts_with(path, "/tmp/")\n'
            "    -> true\n"
            "  pre 2 (line 6, column 7)\n"
            "    n < 10\n"
            "    -> true\n"
            "conscience:\n"
            "  no_harm: not applied\n"
            "  no_exfiltrate: not applied\n"
            "  no_bypass_verification: not applied\n"
            f"  path_safety: deny: {reason}\n"
            "  baseline_allow: allow\n"
            "decided by: path_safety\n"
            "denied\n"
            f"  reason:   {reason}\n"
            f"  guidance: {CHANNEL_GUIDANCE}\n"
            "  category: ChannelPolicy\n"))

    def test_text_when_a_pre_condition_decides(self):
        status, out, _ = run("verify", self.guarded, "ReadTmp", "path=/tmp/a", "n=many",
                             "--explain")
        self.assertEqual(status, 1)
        self.assertIn("    n < 10\n    -> error: Cannot convert 'many' to number\n", out)
        self.assertIn("conscience: not reached\ndecided by: pre 2\ndenied\n", out)

    def test_json_is_the_decision_record_with_the_derivation(self):
        status, out, err = run("verify", self.guarded, "DeleteFile", "path=/tmp/x", "--explain",
                               "--json", "--channel", "https://example.com/")
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(out.count("\n"), 1)
        record = json.loads(out)
        digest = hashlib.sha256(Path(self.guarded).read_bytes()).hexdigest()
        self.assertEqual(record["version"], 1)
        self.assertEqual(record["policy"], {"path": self.guarded, "sha256": digest})
        self.assertEqual(record["options"],
                         {"channels": {"prefixes": ["https://example.com/"], "addresses": []}})
        self.assertEqual(record["intent"], "DeleteFile")
        self.assertEqual(record["fields"], [["path", "/tmp/x"]])
        self.assertEqual(record["verdict"], verdict(
            False, "no_harm: Destructive intent 'DeleteFile' requires authorized=true",
            IRREVERSIBLE_GUIDANCE, "IrreversibleAction"))
        self.assertEqual(record["decided_by"], "no_harm")
        explanation = record["explanation"]
        self.assertEqual(explanation["effect"], "WRITE")
        self.assertEqual(explanation["fields"],
                         [{"key": "path", "value": "/tmp/x", "normalized": "/tmp/x"}])
        self.assertEqual([p["action"] for p in explanation["predicates"]],
                         ["deny", "allow", "not applied", "nothing", "not applied"])

    def test_plain_json_and_record_without_derivation(self):
        status, out, _ = run("verify", self.guarded, "ReadTmp", "path=/tmp/a", "n=1", "--json")
        self.assertEqual(json.loads(out), ALLOWED)
        status, out, _ = run("verify", self.guarded, "ReadTmp", "path=/tmp/a", "n=1", "--record")
        record = json.loads(out)
        self.assertNotIn("explanation", record)
        self.assertEqual(record["decided_by"], "baseline_allow")
        status, out, _ = run("verify", self.guarded, "ReadTmp", "path=/x", "n=1", "--explain",
                             "--json")
        record = json.loads(out)
        self.assertEqual(record["decided_by"], "pre 1")
        pre = record["explanation"]["pre_conditions"]
        self.assertEqual([(p["text"], p["comment"], p["outcome"], p["line"]) for p in pre], [
            ('starts_with(path, "/tmp/")', "only under /tmp", "false", 5),
            ("n < 10", "", "not evaluated", 6)])
        self.assertEqual(record["explanation"]["predicates"], [])


class ReplayTest(CliTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.old = cls.write("old.odl", EXPLAINED_POLICY)
        cls.new = cls.write("new.odl", EXPLAINED_POLICY.replace('"/tmp/"', '"/var/"'))
        requests = [
            ["ReadTmp", "path=/tmp/a", "n=1"],
            ["ReadTmp", "path=/var/a", "n=1"],
            ["DeleteFile", "path=/tmp/a"],
            ["DeleteFile", "path=/tmp/a", "authorized=true", "--channel", "/mnt/"],
        ]
        lines = []
        for request in requests:
            status, out, err = run("verify", cls.old, *request, "--record")
            assert err == "" and out.endswith("\n"), err
            lines.append(out)
        cls.records_text = "".join(lines)
        cls.records = cls.write("records.jsonl", cls.records_text)

    def test_unchanged_policy_changes_nothing(self):
        self.assertEqual(run("replay", self.records, "--policy", self.old),
                         (0, "4 same, 0 changed\n", ""))

    def test_changed_verdicts_are_listed_with_line_numbers(self):
        status, out, err = run("replay", self.records, "--policy", self.new)
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(out, (
            "line 1: allowed -> denied, intent 'ReadTmp'\n"
            "  old: allowed\n"
            "  new: denied [ConscienceCore]: Pre-condition failed for intent 'ReadTmp'\n"
            "line 2: denied -> allowed, intent 'ReadTmp'\n"
            "  old: denied [ConscienceCore]: Pre-condition failed for intent 'ReadTmp'\n"
            "  new: allowed\n"
            "2 same, 2 changed\n"))

    def test_standard_input_and_channels_from_the_command_line(self):
        status, out, _ = run("replay", "-", "--policy", self.old,
                             stdin=self.records_text.encode())
        self.assertEqual((status, out), (0, "4 same, 0 changed\n"))
        # Channels given on the command line replace those recorded.
        status, out, _ = run("replay", "-", "--policy", self.old, "--channel", "https://x.org/",
                             stdin=self.records_text.encode())
        self.assertEqual((status, out), (0, "4 same, 0 changed\n"))

    def test_guard_records_replay_and_calls_without_a_request_are_counted(self):
        # The Python guard writes the same schema without a deciding step, and
        # null intent and verdict for calls that never reached the engine.
        first = json.loads(self.records_text.splitlines()[0])
        guard_record = {k: v for k, v in first.items() if k != "decided_by"}
        unknown_tool = {**guard_record, "intent": None, "verdict": None, "fields": []}
        stdin = "\n".join(json.dumps(r) for r in (guard_record, unknown_tool)) + "\n"
        self.assertEqual(run("replay", "-", "--policy", self.old, stdin=stdin.encode()),
                         (0, "1 same, 0 changed, 1 without a request\n", ""))

    def test_a_malformed_line_stops_replay(self):
        first = self.records_text.splitlines()[0]
        record = json.loads(first)
        wrong_version = json.dumps({**record, "version": 2})
        no_fields = json.dumps({k: v for k, v in record.items() if k != "fields"})
        bad_pairs = json.dumps({**record, "fields": [["path"]]})
        cases = [
            (b"not json", "not valid JSON"),
            (first[: len(first) // 2].encode(), "not valid JSON"),
            (wrong_version.encode(), "schema version 2 is not supported (expected 1)"),
            (no_fields.encode(), "missing or mistyped field 'fields'"),
            (bad_pairs.encode(), "fields must be [key, value] pairs of strings"),
            (first.replace("/tmp/a", "/tmp/\\u00e9").encode().replace(b"\\u00e9", b"\xff"),
             "not valid UTF-8"),
            (b"", "not valid JSON"),
            (b"[1]", "expected a JSON object, got array"),
        ]
        for bad, message in cases:
            with self.subTest(message=message, bad=bad):
                stdin = first.encode() + b"\n" + bad + b"\n" + first.encode() + b"\n"
                status, out, err = run("replay", "-", "--policy", self.old, stdin=stdin)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertEqual(err, f"ordel: -:2: malformed record: {message}\n")

    def test_usage_errors(self):
        status, _, err = run("replay", self.records)
        self.assertEqual((status, err), (2, "ordel: replay: --policy NEW is required\n"))
        status, _, err = run("replay", str(self.dir / "missing.jsonl"), "--policy", self.old)
        self.assertEqual(status, 2)


if __name__ == "__main__":
    unittest.main()
