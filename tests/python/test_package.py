"""The ordel package: Engine, fields_from_args, Guard and ordel.toml."""

from __future__ import annotations

import asyncio
import hashlib
import inspect
import json
import logging
import shutil
from pathlib import Path
from typing import Any

import pytest

ordel = pytest.importorskip("ordel")

ROOT = Path(__file__).resolve().parents[2]
POLICY = ROOT / "examples" / "coding_agent.odl"
DOCS = "https://docs.python.org/"


@pytest.fixture(scope="module")
def engine() -> Any:
    return ordel.Engine.from_file(POLICY, channels=[DOCS])


# ---- Engine ------------------------------------------------------------------


def test_engine_verifies_with_the_declared_channels(engine):
    allowed = engine.verify("FetchDocs", {"url": DOCS + "3/"})
    assert allowed == ordel.Verdict(True, None, allowed.guidance, "ChannelPolicy")
    assert allowed.to_dict() == {"allowed": True, "reason": None,
                                 "guidance": allowed.guidance, "category": "ChannelPolicy"}
    denied = engine.verify("FetchDocs", {"url": "https://docs.rs/"})
    assert not denied and denied.reason and denied.category == "ChannelPolicy"
    # The same policy without channels denies every URL, as ordel_py does.
    bare = ordel.Engine.from_file(POLICY)
    assert not bare.verify("FetchDocs", {"url": DOCS + "3/"})
    exact = ordel.Engine.from_file(POLICY, addresses=[DOCS + "3/"])
    assert exact.verify("FetchDocs", {"url": DOCS + "3/"})
    assert not exact.verify("FetchDocs", {"url": DOCS + "3/x"})


def test_engine_describes_its_policy(engine):
    data = POLICY.read_bytes()
    assert engine.digest == hashlib.sha256(data).hexdigest()
    assert engine.path == str(POLICY)
    assert engine.intents() == ["DeleteFile", "FetchDocs", "ReadFile", "RunCommand", "WriteFile"]
    from_text = ordel.Engine.from_source(data.decode())
    assert from_text.digest == engine.digest and from_text.path is None
    assert engine.source.to_dict()["channels"] == {"prefixes": [DOCS], "addresses": []}


def test_verdicts_match_ordel_py(engine):
    reference = ordel.OrdelEngine.from_file(str(POLICY))
    for intent, fields in [("ReadFile", {"path": "/etc/passwd"}),
                           ("ReadFile", {"path": "/workspace/a"}),
                           ("DeleteFile", {"path": "/workspace/b"}),
                           ("WriteFile", {"path": "/srv/x", "content": "x"})]:
        ours, theirs = engine.verify(intent, fields), reference.verify(intent, fields)
        assert (ours.allowed, ours.reason, ours.guidance, ours.category) == (
            theirs.allowed, theirs.reason, theirs.guidance, theirs.category)


def test_ordel_engine_is_ordel_py_engine():
    import ordel_py

    assert ordel.OrdelEngine is ordel_py.OrdelEngine
    assert set(ordel.__all__) <= set(dir(ordel))


@pytest.mark.parametrize("channels, addresses, refused", [
    (["https://docs.python.org"], [], "docs.python.org"),
    (["/mnt/share"], [], "/mnt/share"),
    ([""], [], ""),
    ([], [""], ""),
])
def test_refused_channels_raise_value_error(channels, addresses, refused):
    with pytest.raises(ValueError) as raised:
        ordel.Engine.from_source("module m {}", channels=channels, addresses=addresses)
    assert not isinstance(raised.value, ordel.PolicyError)
    assert refused in str(raised.value)


@pytest.mark.parametrize("bad", ["https://docs.rs/", b"x", [1]])
def test_channels_must_be_texts(bad):
    with pytest.raises(TypeError):
        ordel.Engine.from_source("module m {}", channels=bad)


# (source, kind, line, marker: the text at the reported column). Columns
# count characters, as Python indexes a str; tabs stay under the caret.
POLICY_ERRORS = [
    ("module m {\n  intent A { takes: x: String; pre: x == ; }\n}\n",
     "UnexpectedToken", 2, "; }"),
    ("module m {\n  // é, ü\n\tintent A { pre: \"ééé\" $ 1; }\n}\n", "UnexpectedChar", 3, " 1;"),
    ("module m {\n  fn f() {\n    let größe: bool = zz;\n  }\n}\n", "UndefinedVariable", 3,
     "zz;"),
    ("module m {\r\n  intent A { effect READ; }\r\n}\r\n", "ExpectedToken", 2, "READ;"),
    ("module m {", "ExpectedToken", 1, ""),
]


@pytest.mark.parametrize("source, kind, line, marker", POLICY_ERRORS)
def test_policy_errors_point_at_the_source(tmp_path, source, kind, line, marker):
    path = tmp_path / "bad.odl"
    path.write_bytes(source.encode())
    with pytest.raises(ordel.PolicyError) as raised:
        ordel.Engine.from_file(path)
    error = raised.value
    assert isinstance(error, ValueError)
    source_line = source.split("\n")[line - 1].removesuffix("\r")
    column = source_line.index(marker) + 1 if marker else len(source_line) + 1
    assert (error.kind, error.path, error.line, error.column) == (kind, str(path), line, column)
    text = str(error).splitlines()
    assert text[0] == f"{path}:{line}:{column}: error[{kind}]: {error.message}"
    assert text[2] == f"{line} | {source_line}"
    caret = text[3].split("| ", 1)[1]
    assert caret == "".join(c if c == "\t" else " " for c in source_line[: column - 1]) + "^"
    with pytest.raises(ordel.PolicyError) as from_text:
        ordel.Engine.from_source(source)
    assert from_text.value.path is None and str(from_text.value).startswith("<source>:")


def test_unreadable_policy_is_a_policy_error(tmp_path):
    with pytest.raises(ordel.PolicyError) as raised:
        ordel.Engine.from_file(tmp_path / "missing.odl")
    assert raised.value.kind == "HaltUnknown" and raised.value.line is None
    assert "Failed to read policy file" in str(raised.value)


def test_unknown_intent_and_bad_fields(engine):
    with pytest.raises(ordel.UnknownIntent) as raised:
        engine.verify("Nope", {})
    assert isinstance(raised.value, LookupError) and raised.value.intent == "Nope"
    with pytest.raises(ValueError):
        engine.verify("ReadFile", {"path": 1})


# ---- explain, lint, coverage ---------------------------------------------------

EXPLAINED = [
    # intent, fields, decided_by, the outcomes of the pre-conditions
    ("ReadFile", {"path": "/workspace/a.py"}, "baseline_allow", None),
    ("ReadFile", {"path": "/workspace/../etc/passwd"}, "path_safety", None),
    ("ReadFile", {"path": ""}, "pre 1", ["false"] + ["not evaluated"] * 6),
    ("RunCommand", {"command": "ls", "timeout_s": "x"}, "pre 1", ["error"]),
]


@pytest.mark.parametrize("intent, fields, decided_by, outcomes", EXPLAINED)
def test_explain_agrees_with_verify_and_names_the_step(engine, intent, fields, decided_by,
                                                       outcomes):
    decision = engine.explain(intent, fields)
    assert decision.verdict == engine.verify(intent, fields)
    assert bool(decision) == decision.verdict.allowed
    assert decision.decided_by == decided_by
    assert [field.key for field in decision.fields] == list(fields)
    if outcomes is not None:
        assert [step.outcome for step in decision.pre_conditions][:len(outcomes)] == outcomes
        assert decision.predicates == ()  # a pre-condition decided; the conscience did not run
    else:
        assert [step.name for step in decision.predicates][-1] == "baseline_allow"
    for step in decision.pre_conditions:
        assert (step.error is not None) == (step.outcome == "error")


def test_explained_path_fields_show_their_normalized_reading():
    engine = ordel.Engine.from_source(
        "module m { intent ReadFile { takes: path: String; effect: READ; } }")
    decision = engine.explain("ReadFile", {"path": "/tmp/%2E%2E/ETC/shadow"})
    assert decision.fields[0].normalized == "/etc/shadow"
    denial = [step for step in decision.predicates if step.action == "deny"]
    assert [step.name for step in denial] == ["path_safety"]
    assert denial[0].reason == decision.verdict.reason


def test_explained_records_replay_the_same(engine, tmp_path):
    import subprocess
    import sys

    records = tmp_path / "decisions.jsonl"
    with records.open("w") as out:
        for intent, fields, _, _ in EXPLAINED:
            record = engine.explain(intent, fields).to_record()
            assert record["decided_by"] and record["explanation"]["pre_conditions"]
            out.write(json.dumps(record) + "\n")
    tool = shutil.which("ordel", path=str(Path(sys.executable).parent))
    if tool is None:
        pytest.skip("the ordel tool is not installed beside this interpreter")
    replay = subprocess.run([tool, "replay", str(records), "--policy", str(POLICY),
                             "--channel", DOCS], capture_output=True, text=True)
    assert replay.returncode == 0, replay.stderr
    assert replay.stdout.splitlines()[-1].startswith(f"{len(EXPLAINED)} same")


def test_explain_raises_as_verify_does(engine):
    with pytest.raises(ordel.UnknownIntent):
        engine.explain("Nope", {})
    with pytest.raises(ValueError):
        engine.explain("ReadFile", {"path": 1})


MISTAKEN = """module m {
  intent WriteFile {
    takes: path: String;
    effect: write;
    pre: "starts_with(path, /workspace/)";
  }
}
"""
CORRECTED = """module m {
  intent WriteFile {
    takes: path: String;
    effect: WRITE;
    pre: within(path, "/workspace");
  }
}
"""


def test_lint_reports_what_check_reports():
    findings = ordel.Engine.from_source(MISTAKEN).lint()
    assert [(f.lint, f.line) for f in findings] == [("unknown-effect", 4),
                                                    ("constant-precondition", 5)]
    assert all(f.message and f.help for f in findings)
    assert str(findings[0]).startswith("4:13: warning[unknown-effect]: ")
    assert ordel.Engine.from_source(CORRECTED).lint() == []


def test_lint_counts_declared_channels():
    fetch = ('module m { intent Fetch { takes: url: String; effect: NETWORK; '
             'pre: matches(url, "^https://"); } }')
    assert [f.lint for f in ordel.Engine.from_source(fetch).lint()] == ["network-undeclared"]
    assert ordel.Engine.from_source(fetch, channels=[DOCS]).lint() == []


def test_coverage_says_what_each_intent_enforces():
    coverage = {c.name: c for c in ordel.Engine.from_source(MISTAKEN).coverage()}
    assert coverage["WriteFile"].effect == "NOOP"
    assert coverage["WriteFile"].effect_written == "write"
    assert list(coverage["WriteFile"].predicates) == ["baseline_allow"]
    fixed = ordel.Engine.from_source(CORRECTED).coverage()[0]
    assert fixed.effect == "WRITE" and fixed.preconditions == 1
    assert fixed.predicates["path_safety"] == ("path",)
    assert fixed.uncovered_fields == ()



# ---- fields_from_args ----------------------------------------------------------

FIELDS = [
    ({"s": "text", "e": ""}, {"s": "text", "e": ""}),
    ({"t": True, "f": False}, {"t": "true", "f": "false"}),
    ({"i": 60, "n": -3, "big": 2**70}, {"i": "60", "n": "-3", "big": str(2**70)}),
    ({"x": 1.5, "y": 1e100, "z": -0.0}, {"x": "1.5", "y": "1e+100", "z": "-0.0"}),
    ({"gone": None, "kept": "k"}, {"kept": "k"}),
    ({"b": "é".encode()}, {"b": "é"}),
    ({"l": [1, "a", None, True], "t": ("x",), "d": {"k": [1.5], "é": "ü"}},
     {"l": '[1,"a",null,true]', "t": '["x"]', "d": '{"k":[1.5],"é":"ü"}'}),
]


@pytest.mark.parametrize("args, fields", FIELDS)
def test_fields_from_args(args, fields):
    assert ordel.fields_from_args(args) == fields


@pytest.mark.parametrize("args, error", [
    ({"nan": float("nan")}, ValueError),
    ({"inf": float("inf")}, ValueError),
    ({"nested": [float("-inf")]}, ValueError),
    ({"raw": b"\xff\xfe"}, ValueError),
    ({"obj": object()}, TypeError),
    ({"set": {1, 2}}, TypeError),
    ({"inner": [b"bytes"]}, TypeError),
])
def test_fields_from_args_errors_name_the_key(args, error):
    with pytest.raises(error) as raised:
        ordel.fields_from_args(args)
    assert repr(next(iter(args))) in str(raised.value)


# ---- Guard ---------------------------------------------------------------------

BINDINGS = {
    "read": ordel.ToolBinding("ReadFile", rename={"file_path": "path"}, paths=("path",)),
    "write": ordel.ToolBinding("WriteFile", set={"content": "fixed"}),
    "rm": ordel.ToolBinding("DeleteFile", paths=("path",)),
    "rm_never": ordel.ToolBinding("DeleteFile", approval="deny"),
    "run": ordel.ToolBinding("RunCommand", verified=True),
    "run_unvetted": "RunCommand",
    "fetch": "FetchDocs",
}


@pytest.fixture
def guard(engine):
    return ordel.Guard(engine, BINDINGS)


# (tool, args, cwd, allowed, fields verified (None: not reached), stripped)
CHECKS = [
    ("read", {"file_path": "/workspace/a.py"}, None, True, {"path": "/workspace/a.py"}, ()),
    ("read", {"file_path": "src/a.py"}, "/workspace", True, {"path": "/workspace/src/a.py"}, ()),
    ("read", {"file_path": "./src/../a.py"}, "/workspace/", True, {"path": "/workspace/a.py"}, ()),
    # Resolution never climbs above the root.
    ("read", {"file_path": "../../../../etc/passwd"}, "/workspace", False,
     {"path": "/etc/passwd"}, ()),
    # An absolute path reaches the policy as sent; its own rules normalize it.
    ("read", {"file_path": "/workspace/../etc/passwd"}, "/tmp", False,
     {"path": "/workspace/../etc/passwd"}, ()),
    ("read", {"file_path": "a.py"}, None, False, None, ()),
    ("read", {"file_path": "a.py"}, "workspace", False, None, ()),
    ("read", {"file_path": ["/a"]}, None, False, None, ()),
    ("read", {"file_path": "/a", "path": "/b"}, None, False, None, ()),
    ("write", {"path": "/tmp/o", "content": "model's"}, None, True,
     {"path": "/tmp/o", "content": "fixed"}, ()),
    ("run", {"command": "make", "timeout_s": 10}, None, True,
     {"command": "make", "timeout_s": "10", "verified": "true"}, ()),
    # The model's claims are removed whatever their case; only the binding vets.
    ("run_unvetted", {"command": "make", "timeout_s": 10, "verified": True, "VERIFIED": 1},
     None, False, {"command": "make", "timeout_s": "10"}, ("verified", "VERIFIED")),
    ("rm", {"path": "/workspace/b", "Authorized": True}, None, False, {"path": "/workspace/b"},
     ("Authorized",)),
    ("run", {"command": "make", "timeout_s": float("nan")}, None, False, None, ()),
    ("run", {"command": "make", "timeout_s": object()}, None, False, None, ()),
    ("run", {"command": "make\ud800", "timeout_s": 1}, None, False, None, ()),
    ("fetch", {"url": DOCS}, None, True, {"url": DOCS}, ()),
    ("fetch", {"url": "https://paste.example/"}, None, False, {"url": "https://paste.example/"},
     ()),
]


@pytest.mark.parametrize("tool, args, cwd, allowed, fields, stripped", CHECKS)
def test_check(guard, tool, args, cwd, allowed, fields, stripped):
    decision = guard.check(tool, args, cwd=cwd)
    assert decision.allowed is allowed and bool(decision) is allowed
    assert decision.stripped == stripped
    assert decision.intent == guard.tools[tool].intent
    if fields is None:
        assert decision.verdict is None and decision.fields == {}
    else:
        assert dict(decision.fields) == fields
        assert decision.verdict is not None and decision.verdict.allowed is allowed
    if allowed:
        assert decision.message == ""
    else:
        assert decision.message.startswith("The call to") or decision.verdict is None
        assert tool in decision.message or decision.verdict is None
        assert decision.message


def test_denial_message_says_what_why_and_instead(guard):
    decision = guard.check("fetch", {"url": "https://paste.example/"})
    assert decision.message.splitlines() == [
        "The call to fetch was denied by policy (FetchDocs, ChannelPolicy).",
        f"Why: {decision.verdict.reason}",
        f"Guidance: {decision.verdict.guidance}",
        f"Allowed destinations: {DOCS}...",
    ]
    bare = ordel.Guard(ordel.Engine.from_file(POLICY), {"fetch": "FetchDocs"})
    assert bare.check("fetch", {"url": DOCS}).message.endswith(
        "Allowed destinations: none are declared for this agent.")


@pytest.mark.parametrize("tool, args", [
    ("read", None),
    ("read", ["file_path"]),
    (["read"], {}),
    ("read", {1: "/workspace/a"}),
])
def test_malformed_calls_are_denied(guard, tool, args):
    decision = guard.check(tool, args)
    assert not decision.allowed and decision.verdict is None and decision.message


@pytest.mark.parametrize("unknown_tool, allowed", [("deny", False), ("allow", True)])
def test_unknown_tools(engine, unknown_tool, allowed):
    guard = ordel.Guard(engine, {"read": "ReadFile"}, unknown_tool=unknown_tool)
    decision = guard.check("rm_rf", {"path": "/", "authorized": True})
    assert decision.allowed is allowed
    assert decision.verdict is None and decision.intent is None and decision.stripped == ()
    if not allowed:
        assert "'rm_rf' is not bound" in decision.message and "read" in decision.message


@pytest.mark.parametrize("kwargs, error", [
    ({"mode": "audit"}, ValueError),
    ({"unknown_tool": "ask"}, ValueError),
])
def test_guard_refuses_bad_options(engine, kwargs, error):
    with pytest.raises(error):
        ordel.Guard(engine, {}, **kwargs)


def test_guard_refuses_intents_the_policy_lacks(engine):
    with pytest.raises(ordel.UnknownIntent):
        ordel.Guard(engine, {"x": "Nope"})
    with pytest.raises(ValueError):
        ordel.ToolBinding("ReadFile", rename={"a": "Authorized"})
    with pytest.raises(ValueError):
        ordel.ToolBinding("ReadFile", approval="maybe")  # type: ignore[arg-type]


# ---- Approvals -----------------------------------------------------------------


class Approver:
    def __init__(self, answer: Any) -> None:
        self.answer = answer
        self.asked: list[Any] = []

    def __call__(self, request: Any) -> Any:
        self.asked.append(request)
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


# (answer, allowed, approved_by)
ANSWERS = [
    (True, True, "approver"),
    ("alice", True, "alice"),
    (1, True, "approver"),
    (False, False, None),
    (None, False, None),
    ("", False, None),
    (RuntimeError("approval service down"), False, None),
]


@pytest.mark.parametrize("answer, allowed, approved_by", ANSWERS)
def test_irreversible_denials_go_to_the_approver(engine, answer, allowed, approved_by):
    approver = Approver(answer)
    guard = ordel.Guard(engine, BINDINGS, approver=approver)
    decision = guard.check("rm", {"path": "/workspace/b", "authorized": True})
    (request,) = approver.asked
    assert (request.tool, request.intent) == ("rm", "DeleteFile")
    assert dict(request.fields) == {"path": "/workspace/b"}  # the model's claim is gone
    assert request.verdict.category == "IrreversibleAction" and "rm" in str(request)
    assert decision.allowed is allowed and decision.approved_by == approved_by
    assert decision.stripped == ("authorized",)
    if allowed:
        assert dict(decision.fields) == {"path": "/workspace/b", "authorized": "true"}
    else:
        assert decision.verdict.category == "IrreversibleAction"
        assert "authorized" not in decision.fields
    if isinstance(answer, BaseException):
        assert "approval service down" in decision.message


def test_approval_does_not_override_other_denials(engine):
    approver = Approver("alice")
    guard = ordel.Guard(engine, BINDINGS, approver=approver)
    # Outside the workspace: denied by a pre-condition, never an approval question.
    assert not guard.check("rm", {"path": "/srv/data"})
    assert not guard.check("read", {"file_path": "/etc/shadow"})
    assert approver.asked == []
    # Approved, but the root itself stays denied by the policy.
    decision = guard.check("rm", {"path": "/workspace"})
    assert not decision.allowed


def test_approval_deny_and_no_approver_never_allow(engine):
    approver = Approver(True)
    guard = ordel.Guard(engine, BINDINGS, approver=approver)
    decision = guard.check("rm_never", {"path": "/workspace/b"})
    assert not decision and approver.asked == [] and "never approved" in decision.message
    unattended = ordel.Guard(engine, BINDINGS).check("rm", {"path": "/workspace/b"})
    assert not unattended and "No approver" in unattended.message


@pytest.mark.asyncio
async def test_an_approvers_base_exception_leaves_the_check_unrecorded(engine):
    class AskSomeone(BaseException):
        pass

    records: list[dict[str, Any]] = []
    guard = ordel.Guard(engine, BINDINGS, approver=Approver(AskSomeone()), log=records.append)
    with pytest.raises(AskSomeone):
        guard.check("rm", {"path": "/workspace/b"})
    with pytest.raises(AskSomeone):
        await guard.acheck("rm", {"path": "/workspace/b"})
    assert records == []


def test_with_options_changes_only_the_approver_and_the_log(engine):
    records: list[dict[str, Any]] = []
    guard = ordel.Guard(engine, BINDINGS, log=records.append, unknown_tool="allow")
    approving = guard.with_options(approver=Approver("carol"))
    quiet = approving.with_options(log=None)
    assert approving.engine is engine and approving.tools == guard.tools
    assert approving.unknown_tool == "allow" and guard.approver is None
    # The original keeps its own approver (none) and both keep the log.
    assert not guard.check("rm", {"path": "/workspace/b"})
    assert approving.check("rm", {"path": "/workspace/b"}).approved_by == "carol"
    assert [r["guard"]["approved_by"] for r in records] == [None, "carol"]
    assert quiet.check("rm", {"path": "/workspace/b"}).approved_by == "carol"
    assert len(records) == 2
    assert quiet.with_options(approver=None).approver is None


@pytest.mark.asyncio
async def test_acheck_awaits_an_async_approver(engine):
    asked: list[Any] = []

    async def approve(request: Any) -> str:
        asked.append(request)
        await asyncio.sleep(0)
        return "bob"

    guard = ordel.Guard(engine, BINDINGS, approver=approve)
    decision = await guard.acheck("rm", {"path": "/workspace/b"})
    assert decision.allowed and decision.approved_by == "bob" and len(asked) == 1
    # A sync approver serves acheck too; check() cannot wait for an async one.
    assert (await ordel.Guard(engine, BINDINGS, approver=Approver("c")).acheck(
        "rm", {"path": "/workspace/b"})).approved_by == "c"
    refused = guard.check("rm", {"path": "/workspace/b"})
    assert not refused and "acheck" in refused.message


@pytest.mark.asyncio
async def test_check_and_acheck_agree(guard):
    for tool, args, cwd, *_ in CHECKS:
        assert guard.check(tool, args, cwd=cwd) == await guard.acheck(tool, args, cwd=cwd)


# ---- Log-only and the log ----------------------------------------------------------


def test_log_only_allows_and_records_what_would_be_denied(engine):
    records: list[dict[str, Any]] = []
    approver = Approver(True)
    guard = ordel.Guard(engine, BINDINGS, mode="log-only", log=records.append,
                        approver=approver)
    denied = guard.check("fetch", {"url": "https://paste.example/"})
    assert denied.allowed and denied.verdict is not None and not denied.verdict.allowed
    assert denied.message.startswith("[log-only: would be denied] The call to fetch")
    unknown = guard.check("nope", {})
    assert unknown.allowed and "would be denied" in unknown.message
    # Nothing is approved during a rollout: the approver is not asked.
    assert guard.check("rm", {"path": "/workspace/b"}).allowed and approver.asked == []
    assert [r["guard"]["allowed"] for r in records] == [True, True, True]
    assert records[0]["verdict"]["allowed"] is False and records[0]["guard"]["mode"] == "log-only"


def test_decision_records_go_to_a_jsonl_file(engine, tmp_path):
    log = tmp_path / "decisions.jsonl"
    guard = ordel.Guard(engine, BINDINGS, log=log, approver=Approver("alice"))
    guard.check("read", {"file_path": "/workspace/a.py"})
    guard.check("rm", {"path": "/workspace/b", "verified": True})
    guard.check("nope", {"x": 1})
    first, second, third = (json.loads(line) for line in log.read_text().splitlines())
    assert first == {
        "version": 1,
        "policy": {"path": str(POLICY), "sha256": engine.digest},
        "options": {"channels": {"prefixes": [DOCS], "addresses": []}},
        "intent": "ReadFile",
        "fields": [["path", "/workspace/a.py"]],
        "verdict": engine.verify("ReadFile", {"path": "/workspace/a.py"}).to_dict(),
        "guard": {"tool": "read", "mode": "enforce", "allowed": True, "stripped": [],
                  "approved_by": None, "message": "", "bound": None},
    }
    # The record holds the request that decided: with the host's authorization.
    assert second["fields"] == [["path", "/workspace/b"], ["authorized", "true"]]
    assert second["verdict"]["allowed"] is True
    assert second["guard"]["approved_by"] == "alice"
    assert second["guard"]["stripped"] == ["verified"]
    assert third["intent"] is None and third["verdict"] is None
    assert third["guard"]["allowed"] is False


@pytest.mark.parametrize("mode, allowed", [("enforce", False), ("log-only", True)])
def test_a_decision_that_cannot_be_recorded_is_denied(engine, tmp_path, mode, allowed):
    def broken(record: dict[str, Any]) -> None:
        raise OSError("disk full")

    for log in (broken, tmp_path / "missing-dir" / "log.jsonl"):
        guard = ordel.Guard(engine, BINDINGS, mode=mode, log=log)
        decision = guard.check("read", {"file_path": "/workspace/a.py"})
        assert decision.allowed is allowed
        if not allowed:
            assert "could not be recorded" in decision.message


def test_decisions_go_to_logging_at_debug(guard, caplog):
    with caplog.at_level(logging.DEBUG, logger="ordel"):
        guard.check("read", {"file_path": "/workspace/a.py"})
    (entry,) = [r for r in caplog.records if r.name == "ordel"]
    assert entry.levelno == logging.DEBUG and '"intent": "ReadFile"' in entry.getMessage()


def test_decisions_are_frozen(guard):
    decision = guard.check("read", {"file_path": "/workspace/a.py"})
    assert decision == ordel.GuardDecision(
        True, decision.verdict, "ReadFile", {"path": "/workspace/a.py"}, (), None, "", "read",
        "enforce", guard.engine.source)
    with pytest.raises(AttributeError):
        decision.allowed = False  # type: ignore[misc]
    with pytest.raises(TypeError):
        decision.fields["path"] = "/etc/passwd"  # type: ignore[index]


# ---- The decorator ---------------------------------------------------------------


def test_decorated_function_keeps_its_signature_and_runs_when_allowed(engine):
    guard = ordel.Guard(engine, {})
    ran: list[str] = []

    @guard.tool("RunCommand")
    def run_command(command: str, timeout_s: int = 60) -> int:
        """Runs a command."""
        ran.append(command)
        return 7

    assert run_command.__name__ == "run_command" and run_command.__doc__ == "Runs a command."
    assert str(inspect.signature(run_command)) == (
        "(command: 'str', timeout_s: 'int' = 60) -> 'int'")
    with pytest.raises(ordel.ToolDenied) as denied:
        run_command("make")  # not vetted: the binding is not `verified`
    assert denied.value.decision.fields == {"command": "make", "timeout_s": "60"}
    assert str(denied.value) == denied.value.decision.message
    assert ran == []

    @guard.tool("ReadFile")
    def read_file(path: str, **options: object) -> str:
        return path

    # Keyword arguments collected by **options are fields of their own.
    assert read_file("/workspace/a", verified=True, mode="x") == "/workspace/a"
    with pytest.raises(ordel.ToolDenied) as denied:
        read_file("/etc/shadow", mode="x")
    assert dict(denied.value.decision.fields) == {"path": "/etc/shadow", "mode": "x"}


@pytest.mark.asyncio
async def test_decorated_async_function(engine):
    guard = ordel.Guard(engine, {"fetch": "FetchDocs"}, approver=Approver("x"))

    @guard.tool(name="fetch")
    async def fetch(url: str) -> str:
        return url

    assert inspect.iscoroutinefunction(fetch)
    assert await fetch(DOCS) == DOCS
    with pytest.raises(ordel.ToolDenied) as denied:
        await fetch("https://paste.example/")
    assert denied.value.decision.verdict.category == "ChannelPolicy"


def test_decorator_refuses_conflicting_and_unknown_intents(engine):
    guard = ordel.Guard(engine, {"read": "ReadFile"})
    with pytest.raises(ValueError):
        guard.tool("WriteFile", name="read")(lambda path: path)
    with pytest.raises(ordel.UnknownIntent):
        guard.tool("Nope")(lambda: None)
    guarded = guard.tool(name="unbound")(lambda: None)
    with pytest.raises(ordel.ToolDenied):
        guarded()


# ---- ordel.toml ----------------------------------------------------------------

TOML_CASES = json.loads((ROOT / "tests" / "shared" / "ordel_toml_cases.json").read_text())


@pytest.mark.parametrize("case", TOML_CASES["cases"], ids=lambda case: case["name"])
def test_ordel_toml(tmp_path, case):
    shutil.copy(POLICY, tmp_path / "policy.odl")
    config = tmp_path / "ordel.toml"
    config.write_text(case["toml"], encoding="utf-8")
    if "error" in case:
        with pytest.raises(ordel.ConfigError) as raised:
            ordel.Guard.from_config(config)
        assert isinstance(raised.value, ValueError)
        assert str(raised.value).startswith(f"{config}: ")
        assert case["error"] in str(raised.value)
        return
    guard = ordel.Guard.from_config(config)
    expect = case["expect"]
    assert guard.mode == expect["mode"] and guard.unknown_tool == expect["unknown_tool"]
    source = guard.engine.source
    assert {"prefixes": list(source.prefixes), "addresses": list(source.addresses)} == (
        expect["channels"])
    assert {name: b.to_dict() for name, b in guard.tools.items()} == expect["tools"]
    assert guard.engine.path == str(tmp_path / "policy.odl")
    store = expect["limits"]["store"]
    if store.startswith("sqlite:") and not store.startswith("sqlite:/"):
        store = "sqlite:" + str(tmp_path / store.removeprefix("sqlite:"))
    assert guard.limit_store.name == store
    log = expect["log"]
    if log is not None:
        guard.check("none", {})
        assert (tmp_path / log).exists()


def test_example_config_loads():
    guard = ordel.Guard.from_config(ROOT / "examples" / "ordel.toml")
    assert guard.engine.intents() == sorted(b.intent for b in guard.tools.values())
    assert guard.check("fetch_docs", {"url": DOCS + "3/"}).allowed
