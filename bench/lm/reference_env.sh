#!/usr/bin/env bash
# Makes (once) the reference Python stack's virtual environment and prints its python.
# Debian's python3-torch 1.13 under Debian's python3, with transformers and peft pinned to
# releases that still run on it (requirements-reference.txt). The venv lives outside the
# source tree: $QNL_REF_VENV, else $XDG_CACHE_HOME/quenloft/lm-reference-venv.
# Usage: PY="$(bash bench/lm/reference_env.sh)" && "$PY" bench/lm/interop_check.py ...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
reqs="$here/requirements-reference.txt"
venv="${QNL_REF_VENV:-${XDG_CACHE_HOME:-$HOME/.cache}/quenloft/lm-reference-venv}"

need_apt=()
/usr/bin/python3 -c 'import torch' 2>/dev/null || need_apt+=(python3-torch)
/usr/bin/python3 -c 'import ensurepip' 2>/dev/null || need_apt+=(python3-venv)
if ((${#need_apt[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "reference_env: install ${need_apt[*]} (apt-get install ${need_apt[*]})" >&2
    exit 1
  fi
  echo "reference_env: installing ${need_apt[*]}" >&2
  apt-get install -y "${need_apt[@]}" >&2
fi

# The stamp records which requirements the venv was made from; a changed list remakes it.
stamp="$venv/.qnl-requirements"
if [[ ! -x "$venv/bin/python" ]] || ! cmp -s "$reqs" "$stamp"; then
  echo "reference_env: creating $venv" >&2
  rm -rf "$venv"
  mkdir -p "$(dirname "$venv")"
  /usr/bin/python3 -m venv --system-site-packages "$venv" >&2
  "$venv/bin/pip" install --quiet --no-deps -r "$reqs" >&2
  "$venv/bin/python" -c 'import torch, transformers, peft, safetensors, tokenizers' >&2
  cp "$reqs" "$stamp"
fi
echo "$venv/bin/python"
