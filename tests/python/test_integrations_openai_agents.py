"""ordel.integrations.openai_agents: the tool input guardrail and the approval
policy on function tools, run by the SDK's Runner with its scripted model."""

from __future__ import annotations

import asyncio
import importlib.util
from pathlib import Path
from typing import Any

import pytest

ordel = pytest.importorskip("ordel")
pytest.importorskip("agents")

from agents import Agent, RunConfig, Runner, function_tool  # noqa: E402
from agents.run_config import ToolExecutionConfig  # noqa: E402
from agents.testing import ModelStep, ScriptedModel, assistant_message, function_call  # noqa: E402

from ordel.integrations.openai_agents import SDK_APPROVAL, guard_tools  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
POLICY = ROOT / "examples" / "coding_agent.odl"

OFFLINE = RunConfig(tracing_disabled=True)
PRE_APPROVAL = RunConfig(
    tracing_disabled=True,
    tool_execution=ToolExecutionConfig(pre_approval_tool_input_guardrails=True))


def make_guard(**options: Any) -> Any:
    engine = ordel.Engine.from_file(POLICY)
    return ordel.Guard(engine, {
        "read_file": ordel.ToolBinding("ReadFile", rename={"file_path": "path"}),
        "delete_file": "DeleteFile",
        "purge": ordel.ToolBinding("DeleteFile", approval="deny"),
    }, **options)


def make_agent(ran: list[str], calls: list[tuple[str, dict[str, Any]]], guard: Any,
               read_approval: Any = False) -> Any:
    @function_tool(needs_approval=read_approval)
    def read_file(file_path: str) -> str:
        """Read a file."""
        ran.append(f"read_file {file_path}")
        return f"contents of {file_path}"

    @function_tool
    def delete_file(path: str) -> str:
        """Delete a file."""
        ran.append(f"delete_file {path}")
        return f"deleted {path}"

    @function_tool
    def purge(path: str) -> str:
        """Delete a file for good."""
        ran.append(f"purge {path}")
        return f"purged {path}"

    @function_tool
    def run_command(command: str) -> str:
        """Run a command."""
        ran.append(f"run_command {command}")
        return "0"

    steps = [ModelStep(output=[function_call(name, args, call_id=f"call-{i}")])
             for i, (name, args) in enumerate(calls)]
    model = ScriptedModel([*steps, ModelStep(output=[assistant_message("done")])])
    tools = guard_tools(guard, [read_file, delete_file, purge, run_command])
    return Agent(name="coder", model=model, tools=tools)


def outputs(result: Any) -> list[str]:
    return [item.output for item in result.new_items if item.type == "tool_call_output_item"]


# (tool, arguments, runs, text the model receives)
CALLS = [
    ("read_file", {"file_path": "/workspace/a.py"}, True, "contents of /workspace/a.py"),
    ("read_file", {"file_path": "/home/dev/.aws/credentials"}, False,
     "The call to read_file was denied by policy (ReadFile, ConscienceCore)."),
    ("purge", {"path": "/workspace/build"}, False, "This tool is never approved"),
    ("run_command", {"command": "ls"}, False, "is not bound to any intent"),
]


@pytest.mark.parametrize("config", [OFFLINE, PRE_APPROVAL], ids=["default", "pre-approval"])
@pytest.mark.parametrize("name, args, runs, text", CALLS)
def test_calls(config, name, args, runs, text):
    ran: list[str] = []
    agent = make_agent(ran, [(name, args)], make_guard())
    result = asyncio.run(Runner.run(agent, "go", run_config=config))
    [output] = outputs(result)
    assert text in output
    assert bool(ran) is runs
    assert result.final_output == "done"


PLAIN = {"path": "/workspace/build"}
# The model's own claim goes to the person too, and counts for nothing.
CLAIMED = {"path": "/workspace/build", "Authorized": True}


@pytest.mark.parametrize("config, args", [
    (OFFLINE, PLAIN), (PRE_APPROVAL, PLAIN), (OFFLINE, CLAIMED),
], ids=["default", "pre-approval", "model-authorized"])
@pytest.mark.parametrize("approve, runs", [(True, True), (False, False)])
def test_sdk_approval_round_trip(config, approve, runs, args):
    ran: list[str] = []
    records: list[dict[str, Any]] = []
    agent = make_agent(ran, [("delete_file", args)], make_guard(log=records.append))

    async def scenario() -> Any:
        paused = await Runner.run(agent, "go", run_config=config)
        [item] = paused.interruptions
        assert item.tool_name == "delete_file" and ran == [] and records == []
        state = paused.to_state()
        if approve:
            state.approve(item)
        else:
            state.reject(item)
        return await Runner.run(agent, state, run_config=config)

    result = asyncio.run(scenario())
    assert bool(ran) is runs
    assert result.final_output == "done"
    if runs:
        [record] = records
        assert record["guard"]["approved_by"] == SDK_APPROVAL
        assert record["fields"] == [["path", "/workspace/build"], ["authorized", "true"]]
        assert record["guard"]["stripped"] == (["Authorized"] if "Authorized" in args else [])


def test_unvalidated_arguments_never_reach_a_person_before_the_guardrail():
    # Arguments the tool's schema does not take make the SDK ask a person
    # without asking the approval policy; a guardrail that runs before
    # approvals then denies the irreversible call outright.
    ran: list[str] = []
    agent = make_agent(ran, [("delete_file", CLAIMED)], make_guard())
    result = asyncio.run(Runner.run(agent, "go", run_config=PRE_APPROVAL))
    assert result.interruptions == [] and ran == []
    [output] = outputs(result)
    assert "IrreversibleAction" in output


def test_an_approval_never_lifts_a_never_approved_binding():
    # Arguments the schema does not take make the SDK ask a person; even
    # approved, a binding with approval="deny" keeps the call denied, and
    # the model's own claims count for nothing.
    ran: list[str] = []
    agent = make_agent(
        ran, [("purge", {"path": "/workspace/build", "Authorized": True, "verified": True})],
        make_guard())

    async def scenario() -> Any:
        paused = await Runner.run(agent, "go", run_config=OFFLINE)
        [item] = paused.interruptions
        state = paused.to_state()
        state.approve(item)
        return await Runner.run(agent, state, run_config=OFFLINE)

    result = asyncio.run(scenario())
    assert ran == []
    [output] = outputs(result)
    assert "This tool is never approved" in output


def test_other_denials_never_go_to_a_person():
    # The workspace root may never be deleted: no approval can change that.
    ran: list[str] = []
    guard = make_guard()
    agent = make_agent(ran, [("delete_file", {"path": "/workspace"})], guard)
    result = asyncio.run(Runner.run(agent, "go", run_config=OFFLINE))
    assert result.interruptions == [] and ran == []
    [output] = outputs(result)
    assert "ConscienceCore" in output


def test_the_guards_own_approver_answers_without_pausing():
    ran: list[str] = []
    records: list[dict[str, Any]] = []

    async def approve(request: Any) -> str | bool:
        return "alice" if request.fields["path"] == "/workspace/build" else False

    agent = make_agent(ran, [("delete_file", {"path": "/workspace/build"}),
                             ("delete_file", {"path": "/workspace/src"})],
                       make_guard(approver=approve, log=records.append))
    result = asyncio.run(Runner.run(agent, "go", run_config=OFFLINE))
    assert result.interruptions == []
    assert ran == ["delete_file /workspace/build"]
    approved, declined = outputs(result)
    assert "The approver declined it" in declined
    assert [r["guard"]["approved_by"] for r in records] == ["alice", None]


def test_example_agent_runs(capsys):
    loaded = importlib.util.spec_from_file_location(
        "openai_agents_agent", ROOT / "examples" / "openai_agents_agent.py")
    assert loaded and loaded.loader
    example = importlib.util.module_from_spec(loaded)
    loaded.loader.exec_module(example)
    assert example.main(["openai_agents_agent.py"]) == 0
    out = capsys.readouterr().out
    assert out.count("paused for approval: delete_file") == 2
    assert "tool output: deleted /workspace/build" in out
    assert "(RunCommand, ConscienceCore)" in out
    assert out.endswith("Done: read the app, cleaned the build output.\n")


@pytest.mark.parametrize("config, questions", [(OFFLINE, 2), (PRE_APPROVAL, 1)],
                         ids=["default", "pre-approval"])
@pytest.mark.parametrize("policy", [True, "sync", "async"])
def test_a_tools_own_approval_policy_still_asks(policy, config, questions):
    # read_file asks a person on its own; the guard still decides, after the
    # approval, or before it when guardrails run first (then no one is asked
    # about the denied call).
    def sync_policy(context: Any, params: dict[str, Any], call_id: str) -> bool:
        return True

    async def async_policy(context: Any, params: dict[str, Any], call_id: str) -> bool:
        return True

    ran: list[str] = []
    agent = make_agent(ran, [("read_file", {"file_path": "/workspace/a.py"}),
                             ("read_file", {"file_path": "/home/dev/.netrc"})], make_guard(),
                       read_approval={True: True, "sync": sync_policy,
                                      "async": async_policy}[policy])

    asked: list[str] = []

    async def scenario() -> Any:
        result = await Runner.run(agent, "go", run_config=config)
        while result.interruptions:
            state = result.to_state()
            for item in result.interruptions:
                asked.append(item.arguments)
                state.approve(item)
            result = await Runner.run(agent, state, run_config=config)
        return result

    result = asyncio.run(scenario())
    assert len(asked) == questions
    assert ran == ["read_file /workspace/a.py"]
    allowed, denied = outputs(result)
    assert "(ReadFile, ConscienceCore)" in denied
