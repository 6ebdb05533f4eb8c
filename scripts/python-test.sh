#!/usr/bin/env bash
# Builds the self-contained wheel (the ordel package and the ordel_py module;
# stable ABI, cp312-abi3, manylinux) once and tests it on every CPython from
# 3.12 on that is found: a venv per version under build/, the wheel with the
# extras of the framework adapters (ordel.integrations), mypy's stubtest
# against ordel_py's shipped stub, mypy --strict on the ordel package, then
# pytest. The awaitable operations are tested on asyncio's own
# loop and on uvloop. CPython 3.12 is required; 3.13 is tested when present.
# The tests include every sample of docs/ (tests/python/test_docs.py; the C
# samples need build/src/ffi/libordel.so, which scripts/test.sh builds
# first). Then the wheel runs with the system's libraries hidden
# (check-wheel.sh), and the documentation site is built with
# `mkdocs build --strict` in its own venv.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/lib/find-python.sh

declare -A pythons=()
for version in 3.12 3.13; do
  if python=$(find_python "$version"); then
    pythons[$version]="$python"
  fi
done
if [[ -z "${pythons[3.12]:-}" ]]; then
  echo "python-test: CPython 3.12 not found (on PATH or under pyenv)" >&2
  exit 1
fi
[[ -n "${pythons[3.13]:-}" ]] || echo "python-test: CPython 3.13 not found; testing 3.12 only"

# The self-contained wheel users install (scripts/build-wheel.sh).
wheel=$(bash scripts/build-wheel.sh --out build/wheels | tail -n 1)
extras=mcp,langchain,openai-agents

for version in 3.12 3.13; do
  python="${pythons[$version]:-}"
  [[ -n "$python" ]] || continue
  venv="build/venv-$version"
  echo "== CPython $version ($python)"
  [[ -x "$venv/bin/python" ]] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet pytest pytest-asyncio mypy uvloop
  # The frameworks of ordel.integrations, as the wheel's extras name them, so
  # the adapters' tests run rather than skip.
  "$venv/bin/python" -m pip install --quiet "$wheel[$extras]"
  "$venv/bin/python" -m pip install --quiet --force-reinstall --no-deps "$wheel"
  "$venv/bin/python" -m mypy.stubtest ordel_py
  "$venv/bin/python" -m mypy --strict --no-incremental python/ordel
  "$venv/bin/python" -m pytest tests/python -q -p no:cacheprovider
done

# The wheel alone suffices: installed into a fresh venv and run with the
# system's ICU, RE2 and libcrypto hidden from the loader.
bash scripts/check-wheel.sh "$wheel"

# The documentation site; any warning (a broken link or anchor, a page
# missing from the nav) fails the build. (Not --quiet: it hides the warnings
# from --strict too.)
docs_venv=build/venv-docs
[[ -x "$docs_venv/bin/python" ]] || "${pythons[3.12]}" -m venv "$docs_venv"
"$docs_venv/bin/python" -m pip install --quiet -r docs/requirements.txt
NO_MKDOCS_2_WARNING=1 "$docs_venv/bin/python" -m mkdocs build --strict --site-dir build/site
