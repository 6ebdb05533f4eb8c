"""Tests of `ordel init --from-mcp`, run as a subprocess.

Standard library only:
    python3 tests/cli/test_init.py -v
The binary is $ORDEL_CLI, by default build/tools/ordel/ordel in the checkout.
"""

import json
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CLI = os.environ.get("ORDEL_CLI", str(ROOT / "build" / "tools" / "ordel" / "ordel"))
FIXTURE = Path(__file__).resolve().parent / "fixtures" / "mcp_tools_list.json"


def run(*args, stdin=b"", cwd=None):
    done = subprocess.run([CLI, *args], input=stdin, capture_output=True, timeout=60, cwd=cwd)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


class InitTestCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = Path(self._dir.name)
        self.out = self.dir / "out"

    def tearDown(self):
        self._dir.cleanup()

    def init(self, *args, source=str(FIXTURE), stdin=b""):
        return run("init", "--from-mcp", source, "--out", str(self.out), *args, stdin=stdin)


class FromFixtureTest(InitTestCase):
    def setUp(self):
        super().setUp()
        status, self.report, err = self.init("--server", "fs")
        self.assertEqual(status, 0, err)
        self.policy = self.out / "policy.odl"
        self.config = self.out / "ordel.toml"

    def hook(self, tool, tool_input):
        event = {"tool_name": tool, "tool_input": tool_input, "cwd": "/srv/work"}
        status, out, err = run("hook", "claude-code", "--config", str(self.config),
                               stdin=json.dumps(event).encode())
        self.assertEqual(status, 0, err)
        if not out:
            return "allow"
        return json.loads(out)["hookSpecificOutput"]["permissionDecision"]

    def test_an_intent_per_tool_with_review_marks(self):
        status, out, _ = run("intents", "--json", str(self.policy))
        self.assertEqual(status, 0)
        self.assertEqual(
            sorted(intent["name"] for intent in json.loads(out)),
            sorted(["ReadFile", "WriteFile", "DeleteFile", "SearchIssues", "Fetch", "RunCommand",
                    "Ping"]),
        )
        text = self.policy.read_text()
        self.assertEqual(text.count("// review: effect "), 7)
        self.assertIn("effect READ, guessed from the annotation readOnlyHint", text)
        self.assertIn("effect NETWORK, guessed from a URL argument", text)
        # A description cannot silence a lint.
        self.assertNotIn("ordel-allow", text)
        # Approval flags are never inputs.
        self.assertNotIn("authorized:", text)

    def test_the_remaining_lints_are_the_reported_ones(self):
        self.assertIn("1 lint remains", self.report)
        self.assertIn("network-undeclared", self.report)
        self.assertIn("why it remains: ", self.report)
        status, _, _ = run("check", "--strict", str(self.policy))
        self.assertEqual(status, 1)
        status, out, _ = run("check", "--strict", "--channel", "https://docs.rs/",
                             str(self.policy))
        self.assertEqual(status, 0, out)

    def test_the_bindings_decide_calls_through_the_hook(self):
        cases = [
            ("mcp__fs__read_file", {"path": "notes.txt"}, "allow"),
            ("mcp__fs__delete-file", {"path": "/srv/work/old.txt"}, "ask"),
            ("mcp__fs__delete-file", {"path": "/srv/work/" + "x" * 2000}, "deny"),
            ("mcp__fs__searchIssues", {"query": "bug", "state": "open", "per_page": 50,
                                       "match": True, "sort-by": "created"}, "allow"),
            ("mcp__fs__searchIssues", {"query": "bug", "state": "merged", "per_page": 50}, "deny"),
            ("mcp__fs__searchIssues", {"query": "bug", "state": "open", "per_page": 500}, "deny"),
            ("mcp__fs__ping", {}, "allow"),
            ("read_file", {"path": "/srv/work/a"}, "deny"),
        ]
        for tool, tool_input, decided in cases:
            with self.subTest(tool=tool, input=str(tool_input)[:60]):
                self.assertEqual(self.hook(tool, tool_input), decided)

    def test_plain_names_without_a_server(self):
        status, _, err = self.init("--force")
        self.assertEqual(status, 0, err)
        text = self.config.read_text()
        self.assertIn('[tools."read_file"]', text)
        self.assertNotIn("mcp__", text)

    def test_existing_files_are_kept_without_force(self):
        before = self.policy.read_text()
        self.config.write_text("# mine\n")
        status, out, err = self.init("--server", "fs")
        self.assertEqual((status, out), (2, ""))
        self.assertIn("exists (use --force to overwrite it)", err)
        self.assertEqual(self.config.read_text(), "# mine\n")
        self.assertEqual(self.policy.read_text(), before)
        status, _, err = self.init("--server", "fs", "--force")
        self.assertEqual(status, 0, err)
        self.assertNotEqual(self.config.read_text(), "# mine\n")


class BadInputTest(InitTestCase):
    def tool(self, name, **extra):
        return {"name": name, "inputSchema": {"type": "object", "properties": {}}, **extra}

    def test_bad_input_is_an_error_and_writes_nothing(self):
        listing = lambda *tools: json.dumps({"tools": list(tools)}).encode()
        cases = [
            (b"", "is not valid JSON"),
            (b"{tools", "is not valid JSON"),
            (b'{"tools": ["\xff"]}', "is not valid UTF-8"),
            (b"[]", 'has no "tools" array'),
            (b'{"result": {}}', 'has no "tools" array'),
            (b'{"tools": {}}', 'has no "tools" array'),
            (listing(), "lists no tools"),
            (listing("read"), "tools[0] must be an object, not string"),
            (listing({"description": "x"}), "tools[0] has no name"),
            (listing(self.tool("read file")), "tool name 'read file' is not"),
            (listing(self.tool("")), "tool name '' is not"),
            (listing(self.tool("a" * 129)), "is not 1 to 128"),
            (listing(self.tool("read"), self.tool("read")), "the tool 'read' is listed twice"),
            (listing(self.tool("get_file"), self.tool("get-file")),
             "would both be the intent 'GetFile'"),
            (listing({"name": "t", "inputSchema": {"properties": {"": {"type": "string"}}}}),
             "has an argument without a name"),
            (listing({"name": "t", "inputSchema": {"properties": {
                "a-b": {"type": "string"}, "a_b": {"type": "string"}}}}),
             "two arguments are both named 'a_b'"),
        ]
        for data, message in cases:
            with self.subTest(message=message, data=data[:50]):
                status, out, err = self.init(source="-", stdin=data)
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.startswith("ordel: "), err)
                self.assertIn(message, err)
                self.assertFalse(self.out.exists())

    def test_bad_server_names_and_usage(self):
        status, _, err = self.init("--server", "my server")
        self.assertEqual(status, 2)
        self.assertIn("--server: 'my server' is not", err)
        status, _, err = run("init")
        self.assertEqual(status, 2)
        self.assertIn("--from-mcp", err)
        self.assertFalse(self.out.exists())

    def test_unreadable_input(self):
        status, _, err = self.init(source=str(self.dir / "missing.json"))
        self.assertEqual(status, 2)
        self.assertIn("cannot read", err)


if __name__ == "__main__":
    unittest.main()
