#!/usr/bin/env bash
# Proves that a wheel is self-contained: installs it into a fresh venv, then,
# in a private mount namespace where the system's copies of ICU, RE2, abseil,
# libcrypto, toml++, SQLite and hiredis are replaced by empty files (so the
# loader cannot use them), runs `ordel --version`, imports both modules and runs the Python
# tests against the installed wheel (but the documentation's samples, which
# also run the C library of the source tree's build).
#
# Usage: scripts/check-wheel.sh WHEEL   (needs root, or unshare's user
# namespaces, for the mount namespace)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/find-python.sh

wheel="$1"
python=$(find_python 3.12) || { echo "check-wheel: CPython 3.12 not found" >&2; exit 1; }
venv=build/venv-isolated
rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet pytest pytest-asyncio uvloop
"$venv/bin/python" -m pip install --quiet --no-deps "$wheel"

hidden=()
for pattern in libicu libre2 libabsl libcrypto libtomlplusplus libsqlite3 libhiredis; do
  for library in /usr/lib/*-linux-gnu/"$pattern"*.so* /lib/*-linux-gnu/"$pattern"*.so*; do
    [[ -e "$library" && ! -L "$library" ]] && hidden+=("$library")
  done
done
echo "check-wheel: hiding ${#hidden[@]} system libraries"

# Every ELF file the wheel installed loads its libraries from the wheel or
# from the C and C++ runtime, nothing else. (auditwheel moves the tool's
# executable to ordel_py.scripts/ and leaves a launcher in bin/.)
site=$("$venv/bin/python" -c "import sysconfig; print(sysconfig.get_paths()['purelib'])")
runtime='^(libc|libm|libdl|libpthread|librt|libstdc\+\+|libgcc_s)\.so'
checked=0
for file in "$site"/ordel_py*.so "$site"/ordel/*.so "$site"/ordel_py.libs/*.so* "$site"/ordel_py.scripts/*; do
  [[ -e "$file" ]] || continue
  dependencies=$(ldd "$file") || { echo "check-wheel: ldd cannot read $file" >&2; exit 1; }
  checked=$((checked + 1))
  while read -r name arrow location _; do
    [[ "$arrow" == "=>" ]] || continue  # the loader itself, the vDSO, "statically linked"
    [[ "$name" =~ $runtime || "$location" == "$PWD/$venv/"* ]] && continue
    echo "check-wheel: $file loads $name from $location, outside the wheel" >&2
    exit 1
  done <<<"$dependencies"
done
echo "check-wheel: $checked files load only the wheel's libraries and the C/C++ runtime"

# Inside the namespace: hide, then run from the installed wheel only (the
# source tree's python/ is not on the path).
inner='
venv="$1"
shift
for library in "$@"; do
  mount --bind /dev/null "$library"
done
"$venv/bin/ordel" --version
"$venv/bin/python" -c "import ordel, ordel_py; print(\"check-wheel: imported\", ordel.__file__)"
cd tests/python
"../../$venv/bin/python" -m pytest -q -p no:cacheprovider --ignore=test_docs.py .
'
if unshare --mount --propagation private true 2>/dev/null; then
  namespace=(unshare --mount --propagation private)
elif unshare --user --map-root-user --mount --propagation private true 2>/dev/null; then
  namespace=(unshare --user --map-root-user --mount --propagation private)
else
  echo "check-wheel: no mount namespace can be made here (neither as root nor in a user namespace)" >&2
  exit 1
fi
"${namespace[@]}" bash -euo pipefail -c "$inner" check-wheel "$venv" "${hidden[@]}"
echo "check-wheel: the wheel runs without the system's libraries"
