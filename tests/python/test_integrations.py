"""ordel.integrations as a package: no framework is imported until an adapter
is, and an adapter without its framework names the extra to install."""

from __future__ import annotations

import subprocess
import sys

import pytest

pytest.importorskip("ordel")

FRAMEWORKS = ("mcp", "mcp_types", "langchain", "langchain_core", "langgraph", "agents")


def run(code: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=False, timeout=120)


def test_importing_ordel_imports_no_framework():
    done = run(
        "import sys, ordel, ordel.integrations\n"
        f"print(sorted(m for m in sys.modules if m.split('.')[0] in {FRAMEWORKS!r}))\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


# (adapter module, the framework module made missing, the extra it names)
ADAPTERS = [
    ("mcp", "mcp", "mcp"),
    ("langchain", "langchain", "langchain"),
    ("openai_agents", "agents", "openai-agents"),
]


@pytest.mark.parametrize("adapter, framework, extra", ADAPTERS)
def test_an_adapter_without_its_framework_names_the_extra(adapter, framework, extra):
    # None in sys.modules makes every import of the framework fail, as when
    # it is not installed.
    done = run(
        f"import sys\nsys.modules[{framework!r}] = None\n"
        "try:\n"
        f"    import ordel.integrations.{adapter}\n"
        "except ImportError as error:\n"
        "    print(error)\n")
    assert done.returncode == 0, done.stderr
    assert f"pip install 'ordel-py[{extra}]'" in done.stdout
