# Sourced by the scripts that need CPython. Prints the first interpreter for
# version $1 (for example 3.12) that actually runs: python$1 on PATH, then
# pyenv's version directories (a pyenv shim may exist and still fail).
find_python() {
  local version="$1" candidate
  local candidates=()
  if candidate=$(command -v "python$version" 2>/dev/null); then
    candidates+=("$candidate")
  fi
  local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
  for candidate in "$pyenv_root"/versions/"$version".*/bin/python"$version"; do
    [[ -x "$candidate" ]] && candidates+=("$candidate")
  done
  for candidate in "${candidates[@]}"; do
    if "$candidate" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$version'.split('.'))))" \
        >/dev/null 2>&1; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}
