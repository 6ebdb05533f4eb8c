"""Every sample of docs/python.md runs, in order, in one namespace; a
```text block right after a sample is what the sample prints."""

import contextlib
import io
import re
import shutil
from pathlib import Path

import pytest

pytest.importorskip("ordel")

ROOT = Path(__file__).resolve().parents[2]
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def test_python_md_samples_run(tmp_path, monkeypatch):
    (tmp_path / "examples").mkdir()
    for name in ("coding_agent.odl", "ordel.toml"):
        shutil.copy(ROOT / "examples" / name, tmp_path / "examples" / name)
    monkeypatch.chdir(tmp_path)
    blocks = BLOCK.findall((ROOT / "docs" / "python.md").read_text(encoding="utf-8"))
    namespace: dict[str, object] = {}
    ran = 0
    for index, (language, code) in enumerate(blocks):
        if language != "python":
            continue
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code, f"docs/python.md sample {ran + 1}", "exec"), namespace)
        ran += 1
        following = blocks[index + 1] if index + 1 < len(blocks) else ("", "")
        if following[0] == "text":
            assert out.getvalue() == following[1]
        else:
            assert out.getvalue() == ""
    assert ran
