"""ordel.integrations.langchain: OrdelMiddleware on an agent made with
create_agent and a scripted fake chat model, sync and async."""

from __future__ import annotations

import asyncio
import importlib.util
from pathlib import Path
from typing import Any

import pytest

ordel = pytest.importorskip("ordel")
pytest.importorskip("langchain")

from langchain.agents import create_agent  # noqa: E402
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel  # noqa: E402
from langchain_core.messages import AIMessage, ToolMessage  # noqa: E402
from langchain_core.tools import tool  # noqa: E402
from langgraph.checkpoint.memory import InMemorySaver  # noqa: E402
from langgraph.types import Command  # noqa: E402

from ordel.integrations.langchain import OrdelMiddleware  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
POLICY = ROOT / "examples" / "coding_agent.odl"


class ScriptedModel(GenericFakeChatModel):
    """The fake chat model, with the tool binding create_agent asks for."""

    def bind_tools(self, tools: Any, **kwargs: Any) -> ScriptedModel:
        return self


def make_guard(**options: Any) -> Any:
    engine = ordel.Engine.from_file(POLICY)
    return ordel.Guard(engine, {
        "read_file": ordel.ToolBinding("ReadFile", rename={"file_path": "path"}),
        "delete_file": "DeleteFile",
    }, **options)


def make_agent(ran: list[str], calls: list[tuple[str, dict[str, Any]]], middleware: Any,
               **options: Any) -> Any:
    @tool
    def read_file(file_path: str) -> str:
        """Read a file."""
        ran.append(f"read_file {file_path}")
        return f"contents of {file_path}"

    @tool
    def delete_file(path: str) -> str:
        """Delete a file."""
        ran.append(f"delete_file {path}")
        return f"deleted {path}"

    script = [AIMessage(content="", tool_calls=[{"name": name, "args": args, "id": f"call-{i}"}])
              for i, (name, args) in enumerate(calls)]
    model = ScriptedModel(messages=iter([*script, AIMessage(content="done")]))
    return create_agent(model, tools=[read_file, delete_file], middleware=[middleware], **options)


def tool_messages(result: dict[str, Any]) -> list[ToolMessage]:
    return [m for m in result["messages"] if isinstance(m, ToolMessage)]


INPUT = {"messages": [{"role": "user", "content": "tidy up"}]}

# (tool, arguments, runs, text of the ToolMessage)
CALLS = [
    ("read_file", {"file_path": "/workspace/a.py"}, True, "contents of /workspace/a.py"),
    ("read_file", {"file_path": "/home/dev/.ssh/id_ed25519"}, False, "(ReadFile, ConscienceCore)"),
    ("delete_file", {"path": "/workspace/build"}, False, "No approver is configured"),
    # The model cannot approve itself.
    ("delete_file", {"path": "/workspace/build", "Authorized": True}, False, "IrreversibleAction"),
    ("delete_file", {"path": "/workspace/build", "authorized": "true", "verified": True}, False,
     "IrreversibleAction"),
    ("run_command", {"command": "ls"}, False, "is not bound to any intent"),
]


@pytest.mark.parametrize("asynchronous", [False, True], ids=["invoke", "ainvoke"])
@pytest.mark.parametrize("name, args, runs, text", CALLS)
def test_calls(asynchronous, name, args, runs, text):
    ran: list[str] = []
    agent = make_agent(ran, [(name, args)], OrdelMiddleware(make_guard()))
    result = asyncio.run(agent.ainvoke(INPUT)) if asynchronous else agent.invoke(INPUT)
    [message] = tool_messages(result)
    assert text in message.content
    assert message.status == ("success" if runs else "error")
    assert bool(ran) is runs
    # The run goes on after a denial: the model answered last.
    assert result["messages"][-1].content == "done"


@pytest.mark.parametrize("asynchronous", [False, True], ids=["invoke", "ainvoke"])
def test_the_guards_approver_answers(asynchronous):
    async def approve_async(request: Any) -> str | bool:
        return approve(request)

    def approve(request: Any) -> str | bool:
        return "alice" if request.fields["path"] == "/workspace/build" else False

    ran: list[str] = []
    records: list[dict[str, Any]] = []
    guard = make_guard(approver=approve_async if asynchronous else approve, log=records.append)
    agent = make_agent(ran, [("delete_file", {"path": "/workspace/build"}),
                             ("delete_file", {"path": "/workspace/src"})], OrdelMiddleware(guard))
    result = asyncio.run(agent.ainvoke(INPUT)) if asynchronous else agent.invoke(INPUT)
    approved, declined = tool_messages(result)
    assert approved.status == "success" and ran == ["delete_file /workspace/build"]
    assert declined.status == "error" and "The approver declined it" in declined.content
    assert [r["guard"]["approved_by"] for r in records] == ["alice", None]


# (resume value, runs, approved_by recorded)
ANSWERS = [("bob", True, "bob"), (True, True, "approver"), (False, False, None),
           ("", False, None)]


@pytest.mark.parametrize("asynchronous", [False, True], ids=["invoke", "ainvoke"])
@pytest.mark.parametrize("answer, runs, approved_by", ANSWERS)
def test_interrupt_approval_round_trip(asynchronous, answer, runs, approved_by):
    ran: list[str] = []
    records: list[dict[str, Any]] = []
    guard = make_guard(log=records.append)
    agent = make_agent(
        ran, [("delete_file", {"path": "/workspace/build", "authorized": True})],
        OrdelMiddleware(guard, approve_with_interrupt=True), checkpointer=InMemorySaver())
    config = {"configurable": {"thread_id": "t1"}}

    def run(value: Any) -> Any:
        if asynchronous:
            return asyncio.run(agent.ainvoke(value, config))
        return agent.invoke(value, config)

    paused = run(INPUT)
    [pending] = paused["__interrupt__"]
    assert pending.value["type"] == "ordel_approval"
    assert pending.value["tool"] == "delete_file"
    assert pending.value["fields"] == {"path": "/workspace/build"}
    assert ran == [] and records == []
    result = run(Command(resume=answer))
    [message] = tool_messages(result)
    assert bool(ran) is runs
    assert message.status == ("success" if runs else "error")
    [record] = records
    assert record["guard"]["approved_by"] == approved_by
    assert record["guard"]["stripped"] == ["authorized"]


def test_parallel_irreversible_calls_each_pause_and_resume_by_id():
    ran: list[str] = []
    records: list[dict[str, Any]] = []

    @tool
    def delete_file(path: str) -> str:
        """Delete a file."""
        ran.append(path)
        return f"deleted {path}"

    turn = AIMessage(content="", tool_calls=[
        {"name": "delete_file", "args": {"path": "/workspace/build"}, "id": "a"},
        {"name": "delete_file", "args": {"path": "/workspace/src"}, "id": "b"}])
    agent = create_agent(
        ScriptedModel(messages=iter([turn, AIMessage(content="done")])), tools=[delete_file],
        middleware=[OrdelMiddleware(make_guard(log=records.append), approve_with_interrupt=True)],
        checkpointer=InMemorySaver())
    config = {"configurable": {"thread_id": "t3"}}
    pending = agent.invoke(INPUT, config)["__interrupt__"]
    assert sorted(p.value["fields"]["path"] for p in pending) == [
        "/workspace/build", "/workspace/src"]
    answers = {p.id: "erin" if p.value["fields"]["path"] == "/workspace/build" else False
               for p in pending}
    result = agent.invoke(Command(resume=answers), config)
    assert ran == ["/workspace/build"]
    assert [m.status for m in tool_messages(result)] == ["success", "error"]
    assert sorted(r["guard"]["approved_by"] or "" for r in records) == ["", "erin"]


def test_interrupts_only_for_irreversible_calls():
    ran: list[str] = []
    agent = make_agent(ran, [("read_file", {"file_path": "/workspace/a.py"}),
                             ("delete_file", {"path": "/workspace"})],
                       OrdelMiddleware(make_guard(), approve_with_interrupt=True),
                       checkpointer=InMemorySaver())
    result = agent.invoke(INPUT, {"configurable": {"thread_id": "t2"}})
    assert "__interrupt__" not in result
    read, delete = tool_messages(result)
    assert read.status == "success" and delete.status == "error"
    assert "ConscienceCore" in delete.content


def test_example_agent_runs(capsys):
    loaded = importlib.util.spec_from_file_location(
        "langchain_agent", ROOT / "examples" / "langchain_agent.py")
    assert loaded and loaded.loader
    example = importlib.util.module_from_spec(loaded)
    loaded.loader.exec_module(example)
    assert example.main(["langchain_agent.py"]) == 0
    out = capsys.readouterr().out
    assert "paused for approval: delete_file" in out
    assert out.count("[error]") == 3
