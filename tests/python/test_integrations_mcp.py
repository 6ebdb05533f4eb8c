"""ordel.integrations.mcp: the guard in front of an MCP server's tools/call,
exercised through the SDK's in-memory client, for MCPServer and the
low-level Server."""

from __future__ import annotations

import importlib.util
from pathlib import Path
from typing import Any

import pytest

ordel = pytest.importorskip("ordel")
pytest.importorskip("mcp")

import mcp_types as types  # noqa: E402
from mcp import Client  # noqa: E402
from mcp.server.lowlevel import Server  # noqa: E402
from mcp.server.mcpserver import MCPServer  # noqa: E402

from ordel.integrations.mcp import guard_server  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
POLICY = ROOT / "examples" / "coding_agent.odl"

pytestmark = pytest.mark.asyncio


def make_guard(**options: Any) -> Any:
    engine = ordel.Engine.from_file(POLICY, channels=["https://docs.python.org/"])
    return ordel.Guard(engine, {
        "read_file": ordel.ToolBinding("ReadFile", rename={"file_path": "path"}),
        "delete_file": "DeleteFile",
        "fetch_docs": "FetchDocs",
    }, **options)


def mcpserver(ran: list[str]) -> Any:
    server = MCPServer("files")

    @server.tool()
    def read_file(file_path: str) -> str:
        ran.append(f"read_file {file_path}")
        return f"contents of {file_path}"

    @server.tool()
    def delete_file(path: str) -> str:
        ran.append(f"delete_file {path}")
        return f"deleted {path}"

    return server


def lowlevel(ran: list[str]) -> Any:
    async def list_tools(ctx: Any, params: Any) -> types.ListToolsResult:
        schema = {"type": "object", "properties": {"path": {"type": "string"}}}
        return types.ListToolsResult(tools=[
            types.Tool(name="delete_file", input_schema=schema),
            types.Tool(name="read_file", input_schema=schema)])

    async def call_tool(ctx: Any, params: types.CallToolRequestParams) -> types.CallToolResult:
        args = params.arguments or {}
        path = args.get("file_path", args.get("path"))
        ran.append(f"{params.name} {path}")
        return types.CallToolResult(content=[types.TextContent(type="text", text=f"ok {path}")])

    return Server("files", on_list_tools=list_tools, on_call_tool=call_tool)


SERVERS = [pytest.param(mcpserver, id="MCPServer"), pytest.param(lowlevel, id="lowlevel")]

# (tool, arguments, runs, text the model reads in the result)
CALLS = [
    ("read_file", {"file_path": "/workspace/a.py"}, True, "/workspace/a.py"),
    ("read_file", {"file_path": "/home/dev/.ssh/id_ed25519"}, False,
     "The call to read_file was denied by policy (ReadFile, ConscienceCore)."),
    # Irreversible, no approver: denied; the model's own claims count for nothing.
    ("delete_file", {"path": "/workspace/build"}, False,
     "No approver is configured, so it cannot be approved here."),
    ("delete_file", {"path": "/workspace/build", "Authorized": True}, False, "IrreversibleAction"),
    ("delete_file", {"path": "/workspace/build", "verified": "true", "authorized": "true"}, False,
     "IrreversibleAction"),
    # Not bound in the guard: denied even though the server has no such tool.
    ("run_command", {"command": "ls"}, False, "is not bound to any intent"),
]


@pytest.mark.parametrize("make_server", SERVERS)
@pytest.mark.parametrize("tool, arguments, runs, text", CALLS)
async def test_calls_through_the_client(make_server, tool, arguments, runs, text):
    ran: list[str] = []
    server = make_server(ran)
    guard_server(server, make_guard())
    async with Client(server) as client:
        result = await client.call_tool(tool, arguments)
    body = result.content[0].text
    assert text in body
    assert result.is_error is (not runs)
    assert bool(ran) is runs


@pytest.mark.parametrize("make_server", SERVERS)
async def test_approval_round_trip(make_server):
    asked: list[str] = []

    async def approve(request: Any) -> str | bool:
        asked.append(str(request))
        return "alice" if request.fields["path"].startswith("/workspace/build") else False

    ran: list[str] = []
    records: list[dict[str, Any]] = []
    server = make_server(ran)
    middleware = guard_server(server, make_guard(approver=approve, log=records.append))
    async with Client(server) as client:
        approved = await client.call_tool("delete_file", {"path": "/workspace/build", "authorized": False})
        declined = await client.call_tool("delete_file", {"path": "/workspace/src"})
    assert not approved.is_error and ran == ["delete_file /workspace/build"]
    assert declined.is_error and "The approver declined it" in declined.content[0].text
    assert len(asked) == 2 and middleware.last_decision is not None
    assert records[0]["guard"]["approved_by"] == "alice"
    assert records[0]["guard"]["stripped"] == ["authorized"]
    assert records[0]["fields"] == [["path", "/workspace/build"], ["authorized", "true"]]


async def test_other_requests_pass_and_malformed_arguments_are_denied():
    ran: list[str] = []
    server = lowlevel(ran)
    guard_server(server, make_guard())
    async with Client(server) as client:
        tools = await client.list_tools()
        assert {tool.name for tool in tools.tools} == {"delete_file", "read_file"}
        result = await client.session.call_tool("read_file", None)
    # No arguments at all: checked as an empty call (ReadFile's pre-conditions deny it).
    assert result.is_error and "ReadFile" in result.content[0].text
    assert ran == []


async def test_log_only_lets_calls_run_and_records_them():
    ran: list[str] = []
    records: list[dict[str, Any]] = []
    server = mcpserver(ran)
    guard_server(server, make_guard(mode="log-only", log=records.append))
    async with Client(server) as client:
        result = await client.call_tool("delete_file", {"path": "/workspace/src"})
    assert not result.is_error and ran == ["delete_file /workspace/src"]
    assert records[0]["verdict"]["category"] == "IrreversibleAction"


async def test_example_server_runs():
    loaded = importlib.util.spec_from_file_location("mcp_server", ROOT / "examples" / "mcp_server.py")
    assert loaded and loaded.loader
    example = importlib.util.module_from_spec(loaded)
    loaded.loader.exec_module(example)
    lines = await example.session()
    assert [line.split()[0] for line in lines if not line.startswith(" ")] == [
        "allowed", "denied", "denied", "allowed", "denied", "denied"]
