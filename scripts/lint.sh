#!/usr/bin/env bash
# Keeps the C++ sources in the repo's style.
#   scripts/lint.sh                 every tracked .cpp/.h against .clang-format (a few seconds)
#   scripts/lint.sh --fix           formats them in place instead
#   scripts/lint.sh --tidy [BUILD]  also runs .clang-tidy's checks over the product's and the
#                                   tools' sources, with BUILD's compile commands (default
#                                   build/linux; configure the linux preset first). Slow: about
#                                   6 s of processor time per file.
# Exits non-zero when a file is not formatted or a check fails.
set -uo pipefail
cd "$(dirname "$0")/.."

fix=false
tidy_build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --fix) fix=true ;;
    --tidy) tidy_build="${2:-build/linux}"; [ $# -gt 1 ] && shift ;;
    *) echo "usage: scripts/lint.sh [--fix] [--tidy [BUILD_DIR]]" >&2; exit 64 ;;
  esac
  shift
done

mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ ${#files[@]} -eq 0 ]; then
  echo "lint: no C++ files found (run it inside the git checkout)" >&2
  exit 1
fi

status=0
if $fix; then
  clang-format -i "${files[@]}"
  echo "lint: formatted ${#files[@]} files"
else
  unformatted=$(clang-format --dry-run "${files[@]}" 2>&1 | grep -E '^[^ ]+:[0-9]+:[0-9]+: warning' | cut -d: -f1 | sort -u)
  if [ -n "$unformatted" ]; then
    echo "lint: not formatted as .clang-format says (scripts/lint.sh --fix formats them):"
    sed 's/^/  /' <<<"$unformatted"
    status=1
  else
    echo "lint: ${#files[@]} files formatted"
  fi
fi

if [ -n "$tidy_build" ]; then
  if [ ! -f "$tidy_build/compile_commands.json" ]; then
    echo "lint: $tidy_build/compile_commands.json is missing; configure that build first (cmake --preset linux)" >&2
    exit 1
  fi
  mapfile -t sources < <(git ls-files 'app/*.cpp' 'ui/*.cpp' 'package/*.cpp' 'protocol/*.cpp' \
    'transport/*.cpp' 'discovery/*.cpp' 'platform/*.cpp' 'tools/*.cpp' | grep -v '_win32\.cpp$')
  if ! printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$tidy_build" --quiet 2>/dev/null; then
    echo "lint: clang-tidy found problems (above)"
    status=1
  else
    echo "lint: clang-tidy clean over ${#sources[@]} files"
  fi
fi
exit $status
