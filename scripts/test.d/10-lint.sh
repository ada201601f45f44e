#!/usr/bin/env bash
# C++ style and static checks: clang-format over every C++ file (it takes seconds), clang-tidy
# over the C++ sources changed since QNL_LINT_BASE (default: the branch point from origin/main,
# or the last commit on main itself), with the compile commands of the Release build.
set -euo pipefail
root="${QNL_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
build="${QNL_BUILD:-$root/build}"
cd "$root"

cxx_files() { grep -E '\.(cpp|h|cc)$' | grep -vE '(^|/)(node_modules|build[^/]*)/' || true; }

echo "clang-format: checking every C++ file"
git ls-files | cxx_files | xargs -r clang-format --dry-run --Werror

base="${QNL_LINT_BASE:-}"
if [ -z "$base" ]; then
  if git rev-parse -q --verify origin/main >/dev/null &&
     [ "$(git merge-base HEAD origin/main)" != "$(git rev-parse HEAD)" ]; then
    base=$(git merge-base HEAD origin/main)
  elif git rev-parse -q --verify HEAD~1 >/dev/null; then
    base=HEAD~1
  else
    echo "clang-tidy: no earlier commit to compare with; nothing to check"
    exit 0
  fi
fi

# Sources only: a changed header is checked through the sources that include it.
mapfile -t changed < <({ git diff --name-only --diff-filter=d "$base" --; git ls-files --others --exclude-standard; } |
  sort -u | grep -E '\.(cpp|cc)$' | grep -E '^(src|backend|tests|bench|fuzz|tools)/' || true)
checkable=()
for f in "${changed[@]}"; do
  # clang 14 cannot parse libtorch 1.13's headers as C++20 (std::vector of an incomplete
  # c10::IValue), so sources that include them, directly or through the engine's torch
  # headers, are left to the compiler's warnings.
  grep -qE '#include [<"](torch/|engine/(llama_net|adapter_io|language_model_impl)\.h)' "$f" && continue
  grep -q "\"file\": \"$root/$f\"" "$build/compile_commands.json" && checkable+=("$f")
done
if ((${#checkable[@]} == 0)); then
  echo "clang-tidy: no changed C++ source since $(git rev-parse --short "$base")"
  exit 0
fi
echo "clang-tidy: ${#checkable[@]} changed source(s) since $(git rev-parse --short "$base")"
# clang-tidy counts the warnings it suppressed in system headers; only findings are shown.
log=$(mktemp)
status=0
printf '%s\n' "${checkable[@]}" |
  xargs -r -P"$(nproc)" -n1 clang-tidy -p "$build" --quiet >"$log" 2>&1 || status=$?
grep -vE '^[0-9]+ warnings? generated\.$' "$log" || true
rm -f "$log"
exit "$status"
