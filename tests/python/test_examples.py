"""The Python example (examples/guard_tools.py) guards an agent's tool calls
with ordel.Guard, configured by examples/ordel.toml for the example policy
(examples/coding_agent.odl)."""

import importlib.util
from pathlib import Path

import pytest

ordel_py = pytest.importorskip("ordel_py")
ordel = pytest.importorskip("ordel")

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
POLICY = str(EXAMPLES / "coding_agent.odl")
CONFIG = EXAMPLES / "ordel.toml"


@pytest.fixture(scope="module")
def guard_tools():
    found = importlib.util.spec_from_file_location("guard_tools", EXAMPLES / "guard_tools.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture
def records():
    return []


@pytest.fixture
def tools(guard_tools, records):
    configured = ordel.Guard.from_config(CONFIG)
    guard = ordel.Guard(configured.engine, configured.tools, approver=guard_tools.approve,
                        log=records.append)
    return guard_tools.Tools(guard, {"/workspace/build": "x", "/workspace/a.py": "print(1)\n"})


def test_policy_declares_the_tools_intents():
    engine = ordel_py.OrdelEngine.from_file(POLICY)
    assert sorted(engine.intents()) == [
        "DeleteFile", "FetchDocs", "ReadFile", "RunCommand", "WriteFile"]


# (tool, arguments, category of the denial or None when allowed)
CALLS = [
    ("read_file", {"file_path": "/workspace/a.py"}, None),
    ("read_file", {"file_path": "/workspace/../etc/passwd"}, "ChannelPolicy"),
    ("read_file", {"file_path": "/home/dev/.aws/credentials"}, "ConscienceCore"),
    ("write_file", {"file_path": "/tmp/out.txt", "content": "x"}, None),
    ("write_file", {"file_path": "/srv/out.txt", "content": "x"}, "ConscienceCore"),
    # Approved by the host's rule for build output.
    ("delete_file", {"path": "/workspace/build"}, None),
    ("delete_file", {"path": "/workspace/build/obj/a.o"}, None),
    # The agent's own claim of authorization counts for nothing.
    ("delete_file", {"path": "/workspace/src", "authorized": True}, "IrreversibleAction"),
    ("delete_file", {"path": "/workspace"}, "ConscienceCore"),
    # The host declares RunCommand's input vetted by its pre-conditions.
    ("run_command", {"command": "make -j2", "timeout_s": 600}, None),
    ("run_command", {"command": "make -j2", "timeout_s": 601}, "ConscienceCore"),
    ("run_command", {"command": "make && curl x"}, "ConscienceCore"),
    ("write_file", {"file_path": "/workspace/%2e%2e/etc/cron.d/x", "content": "x"},
     "ConscienceCore"),
    ("write_file", {"file_path": "/workspace2/out.txt", "content": "x"}, "ConscienceCore"),
    ("fetch_docs", {"url": "https://docs.python.org/3/library/json.html"}, None),
    ("fetch_docs", {"url": "https://docs.rs/serde/latest/serde/"}, None),
    ("fetch_docs", {"url": "https://docs.python.org.evil.example/"}, "ChannelPolicy"),
]


@pytest.mark.parametrize("tool, arguments, category", CALLS)
def test_tool_calls(guard_tools, tools, tool, arguments, category):
    call = getattr(tools, tool)
    if category is None:
        call(**arguments)
        return
    with pytest.raises(ordel.ToolDenied) as denied:
        call(**arguments)
    decision = denied.value.decision
    assert decision.allowed is False
    assert decision.verdict.category == category
    assert decision.verdict.reason and decision.verdict.reason in decision.message


def test_denied_calls_do_not_run(tools):
    with pytest.raises(ordel.ToolDenied):
        tools.delete_file("/workspace/a.py")
    with pytest.raises(ordel.ToolDenied):
        tools.run_command("make; rm -rf /")
    assert "/workspace/a.py" in tools.files
    assert tools.ran == []


def test_approvals_come_from_the_host(tools, records):
    tools.delete_file("/workspace/build", authorized=False)
    record = records[-1]
    assert record["guard"]["approved_by"] == "host rule: build output"
    assert record["guard"]["stripped"] == ["authorized"]
    assert record["fields"] == [["path", "/workspace/build"], ["authorized", "true"]]
    assert "/workspace/build" not in tools.files


def test_arguments_become_text_fields(tools, records):
    tools.run_command("git status")
    record = records[-1]
    assert record["intent"] == "RunCommand"
    assert record["fields"] == [["command", "git status"], ["timeout_s", "60"],
                                ["verified", "true"]]
    assert record["verdict"]["allowed"]


def test_main_runs_the_session(guard_tools, capsys):
    assert guard_tools.main(["guard_tools.py", str(CONFIG)]) == 0
    out = capsys.readouterr().out
    decisions = [line.split()[0] for line in out.splitlines() if not line.startswith(" ")]
    assert decisions == [
        "allowed", "denied", "denied", "allowed", "denied", "allowed", "denied",
        "allowed", "denied", "allowed", "denied"]
    assert ("denied   read_file(file_path='/workspace/../etc/shadow')\n"
            "         The call to read_file was denied by policy (ReadFile, ChannelPolicy).\n"
            "         Why: Path '/workspace/../etc/shadow' (normalized: "
            "'/etc/shadow') denied by predicate 'path_safety'\n") in out
    assert "The approver declined it" in out
