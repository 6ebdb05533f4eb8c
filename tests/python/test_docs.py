"""Every fenced block of every page under docs/ is run or checked, so the
documentation cannot drift from the tool.

A block's info string names its language; an HTML comment on the line just
before the fence, `<!-- docs-test: ... -->`, says what else to expect:

| language  | what happens |
|-----------|--------------|
| `odl`     | compiled and linted with `ordel check --format json`: it must compile without findings, unless annotated `expect-error=Kind` (the first error's kind) or `lint=a,b` (findings of exactly these lints, each at least once). `channel=PREFIX` declares a channel to the lints. A `text` block right after a `lint=` block is the first finding's message and `help:` line. |
| `console` | each `$ COMMAND` (continued over lines ending in `\\` or `|`) runs in bash; the lines up to the next `$` are its output, standard error included, compared exactly. An output whose last line is `…` only has to start with the lines before it. |
| `python`  | run, in page order, in one namespace per page; a `text` block right after it is what it prints, otherwise it prints nothing. |
| `c`       | compiled as C99 with warnings as errors against include/ordel/ordel.h and libordel.so, then run; it must exit with status 0. A `text` block right after it is what it prints. |
| `json`, `toml` | parsed. |
| `text`    | plain text (or an output, see above). |

Every page runs in its own scratch directory holding copies of the files in
examples/; a block with `title="NAME"` in its info string is also written
there under NAME before the page's later blocks run. Annotations:

- `fragment`: part of a larger policy or program, shown for reading;
- `not-run: WHY`: a command that cannot run here (installs, CI set-up);
- `expect-error=Kind`, `lint=a,b`, `channel=PREFIX`: as above.

Any other language, and any block without a language, fails unless it is
annotated `fragment` or `not-run`.
"""

from __future__ import annotations

import contextlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
PAGES = sorted(DOCS.rglob("*.md"))

FENCE = re.compile(r"^(?P<indent> *)(?P<fence>```+)(?P<info>.*)$")
ANNOTATION = re.compile(r"^\s*<!--\s*docs-test:(?P<body>.*?)-->\s*$")
TITLE = re.compile(r'title="(?P<title>[^"]+)"')
KNOWN = {"odl", "console", "python", "c", "json", "toml", "text"}
ELLIPSIS = "…"


@dataclass
class Block:
    page: Path
    line: int  # of the opening fence, from 1
    language: str
    title: str | None
    code: str
    notes: dict[str, str] = field(default_factory=dict)

    def where(self) -> str:
        return f"{self.page.relative_to(ROOT)}:{self.line}"


def parse_notes(body: str) -> dict[str, str]:
    body = body.strip()
    if body.startswith("not-run:"):
        return {"not-run": body.removeprefix("not-run:").strip()}
    notes = {}
    for word in body.split():
        key, _, value = word.partition("=")
        if key not in {"fragment", "expect-error", "lint", "channel"}:
            raise ValueError(f"unknown docs-test annotation {word!r}")
        notes[key] = value
    return notes


def blocks_of(page: Path) -> list[Block]:
    lines = page.read_text(encoding="utf-8").splitlines()
    blocks: list[Block] = []
    index = 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        if not opening:
            index += 1
            continue
        indent, fence, info = opening["indent"], opening["fence"], opening["info"].strip()
        body: list[str] = []
        end = index + 1
        while end < len(lines) and lines[end].strip() != fence:
            body.append(lines[end].removeprefix(indent))
            end += 1
        assert end < len(lines), f"{page}:{index + 1}: unclosed code block"
        previous = lines[index - 1] if index > 0 else ""
        annotation = ANNOTATION.match(previous)
        title = TITLE.search(info)
        blocks.append(Block(
            page=page,
            line=index + 1,
            language=info.split()[0] if info else "",
            title=title["title"] if title else None,
            code="\n".join(body) + "\n" if body else "",
            notes=parse_notes(annotation["body"]) if annotation else {},
        ))
        index = end + 1
    return blocks


def ordel_tool() -> str:
    """The tool next to this interpreter (a wheel installs it there), else
    $ORDEL_CLI, else the one on PATH."""
    beside = Path(sys.executable).parent / "ordel"
    if beside.is_file():
        return str(beside)
    if os.environ.get("ORDEL_CLI"):
        return os.environ["ORDEL_CLI"]
    found = shutil.which("ordel")
    if not found:
        pytest.fail("the ordel tool is neither installed beside Python, nor $ORDEL_CLI, nor on PATH")
    return found


def shell_env(tool: str) -> dict[str, str]:
    env = dict(os.environ)
    bin_dir = Path(tool).resolve().parent
    env["PATH"] = f"{bin_dir}{os.pathsep}{Path(sys.executable).parent}{os.pathsep}{env['PATH']}"
    env["LC_ALL"] = "C.UTF-8"
    return env


def scratch_dir(tmp_path: Path) -> Path:
    shutil.copytree(ROOT / "examples", tmp_path / "examples")
    return tmp_path


# ---- The kinds of block -----------------------------------------------------


def check_odl(block: Block, following: Block | None, workdir: Path, tool: str) -> None:
    name = block.title or "sample.odl"
    path = workdir / name
    if not block.title:
        path.write_text(block.code, encoding="utf-8")
    channels = ["--channel", block.notes["channel"]] if "channel" in block.notes else []
    run = subprocess.run([tool, "check", "--format", "json", *channels, name], cwd=workdir,
                         capture_output=True, text=True, env=shell_env(tool))
    assert run.returncode in (0, 1), f"{block.where()}: ordel check failed: {run.stderr}"
    report = json.loads(run.stdout)["files"][0]
    error = report["error"]
    expected_error = block.notes.get("expect-error")
    if expected_error:
        assert error is not None, f"{block.where()}: compiles, expected {expected_error}"
        assert error["kind"] == expected_error, f"{block.where()}: {error}"
        return
    assert error is None, f"{block.where()}: does not compile: {error}"
    lints = {finding["lint"] for finding in report["findings"]}
    expected = {name for name in block.notes.get("lint", "").split(",") if name}
    assert lints == expected, f"{block.where()}: findings {report['findings']}"
    if expected and following is not None and following.language == "text" \
            and following.title is None and not following.notes:
        first = report["findings"][0]
        shown = first["message"] + "\n"
        if first["help"]:
            shown += "help: " + first["help"] + "\n"
        assert following.code == shown, f"{following.where()}: the finding reads\n{shown}"


def console_steps(block: Block) -> list[tuple[str, str]]:
    """(command, expected output) pairs of a console transcript."""
    steps: list[tuple[str, list[str]]] = []
    lines = block.code.splitlines()
    index = 0
    while index < len(lines):
        line = lines[index]
        assert line.startswith("$ "), f"{block.where()}: output before the first `$ ` line"
        command = [line[2:]]
        while command[-1].endswith(("\\", "|")) and index + 1 < len(lines):
            index += 1
            command.append(lines[index])
        index += 1
        output = []
        while index < len(lines) and not lines[index].startswith("$ "):
            output.append(lines[index])
            index += 1
        steps.append(("\n".join(command), output))
    return [(command, "".join(line + "\n" for line in output)) for command, output in steps]


def run_console(block: Block, workdir: Path, tool: str) -> None:
    for command, expected in console_steps(block):
        run = subprocess.run(["bash", "-c", command], cwd=workdir, env=shell_env(tool),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if expected.endswith(ELLIPSIS + "\n"):
            head = expected.removesuffix(ELLIPSIS + "\n")
            assert run.stdout.startswith(head), \
                f"{block.where()}: `{command}` printed\n{run.stdout}"
        else:
            assert run.stdout == expected, f"{block.where()}: `{command}` printed\n{run.stdout}"


def run_python(block: Block, following: Block | None, namespace: dict[str, object]) -> None:
    pytest.importorskip("ordel")
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(block.code, block.where(), "exec"), namespace)
    expected = following.code if following and following.language == "text" else ""
    assert out.getvalue() == expected, f"{block.where()}: printed\n{out.getvalue()}"


def c_library() -> Path | None:
    """libordel.so: $ORDEL_LIBRARY, else the one in build/."""
    named = os.environ.get("ORDEL_LIBRARY")
    candidates = [Path(named)] if named else []
    candidates.append(ROOT / "build" / "src" / "ffi" / "libordel.so")
    return next((path for path in candidates if path.is_file()), None)


def run_c(block: Block, following: Block | None, workdir: Path, library: Path,
          tool: str) -> None:
    source = workdir / (block.title or "sample.c")
    source.write_text(block.code, encoding="utf-8")
    program = source.with_suffix("")
    compiler = os.environ.get("CC", "cc")
    build = subprocess.run(
        [compiler, "-std=c99", "-Wall", "-Wextra", "-Werror", f"-I{ROOT / 'include'}",
         str(source), str(library), f"-Wl,-rpath,{library.parent}", "-o", str(program)],
        capture_output=True, text=True)
    assert build.returncode == 0, f"{block.where()}: does not compile:\n{build.stderr}"
    run = subprocess.run([str(program)], cwd=workdir, capture_output=True, text=True,
                         env=shell_env(tool))
    assert run.returncode == 0, f"{block.where()}: exit status {run.returncode}\n{run.stderr}"
    expected = following.code if following and following.language == "text" else ""
    assert run.stdout == expected, f"{block.where()}: printed\n{run.stdout}"


# ---- The tests ----------------------------------------------------------------


def page_id(page: Path) -> str:
    return str(page.relative_to(DOCS))


def test_every_block_is_known_or_marked():
    for page in PAGES:
        for block in blocks_of(page):
            marked = "fragment" in block.notes or "not-run" in block.notes
            assert block.language in KNOWN or marked, \
                f"{block.where()}: a block of language {block.language or '(none)'!r} " \
                "must be marked <!-- docs-test: fragment --> or <!-- docs-test: not-run: WHY -->"


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_page_samples(page: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    workdir = scratch_dir(tmp_path)
    monkeypatch.chdir(workdir)
    tool = ordel_tool()
    blocks = blocks_of(page)
    namespace: dict[str, object] = {}
    for index, block in enumerate(blocks):
        following = blocks[index + 1] if index + 1 < len(blocks) else None
        if block.title and block.language != "c":
            (workdir / block.title).write_text(block.code, encoding="utf-8")
        if "fragment" in block.notes or "not-run" in block.notes:
            continue
        if block.language == "odl":
            check_odl(block, following, workdir, tool)
        elif block.language == "console":
            run_console(block, workdir, tool)
        elif block.language == "python":
            run_python(block, following, namespace)
        elif block.language == "json":
            json.loads(block.code)
        elif block.language == "toml":
            tomllib.loads(block.code)


C_PAGES = [page for page in PAGES
           if any(b.language == "c" and not b.notes for b in blocks_of(page))]


@pytest.mark.parametrize("page", C_PAGES, ids=page_id)
def test_page_c_programs(page: Path, tmp_path: Path):
    library = c_library()
    if library is None:
        pytest.skip("libordel.so not built: set ORDEL_LIBRARY or build the target `ordel` in build/")
    workdir = scratch_dir(tmp_path)
    tool = ordel_tool()
    blocks = blocks_of(page)
    for index, block in enumerate(blocks):
        if block.title and block.language != "c":
            (workdir / block.title).write_text(block.code, encoding="utf-8")
        if block.language == "c" and not block.notes:
            following = blocks[index + 1] if index + 1 < len(blocks) else None
            run_c(block, following, workdir, library, tool)
