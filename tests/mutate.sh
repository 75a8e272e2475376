#!/usr/bin/env bash
# Mutation run: applies single-token faults to the shaders and sources, one at a time, and
# tells which test catches each one. Run it by hand after touching a shader or a formula.
#
#   tests/mutate.sh [LIST.txt ...]      (default: every tests/mutations/*.txt)
#
# A list holds one fault per line, fields separated by one TAB:
#   path<TAB>exact original text<TAB>replacement<TAB>test executables, comma separated
# Lines starting with # and empty lines are skipped. In the two texts \n stands for a line
# break. The original text must occur exactly once in the file; a line where it does not is
# refused (reported, never applied).
#
# The faults are applied in a scratch copy of the checkout (the developer's working tree is
# never touched), built incrementally in its own build directory, and only the named test
# executables are run. Environment: QV_MUTATE_DIR (default build-mutate) holds the copy and
# its build; QV_MUTATE_TIMEOUT (seconds per test executable, default 600).
set -uo pipefail
lists=()
for a in "$@"; do lists+=("$(realpath "$a")"); done
cd "$(dirname "$0")/.."
ROOT=$(pwd)
WORK=${QV_MUTATE_DIR:-$ROOT/build-mutate}
SRC=$WORK/src
BUILD=$WORK/build
LOGS=$WORK/logs
TIMEOUT=${QV_MUTATE_TIMEOUT:-600}
JOBS=${QV_MUTATE_JOBS:-2}

if [ ${#lists[@]} -eq 0 ]; then
    lists=("$ROOT"/tests/mutations/*.txt)
fi

mkdir -p "$SRC" "$BUILD" "$LOGS"

# Bring the scratch copy up to the working tree (tracked and untracked, not ignored):
# only files whose content differs are copied, so the scratch build stays incremental, and
# they take the time of the copy (not their own), so the build sees them as newer than any
# object it made from a fault. Files the tree no longer has go from the copy too: a header
# left behind there would still be found by its includes (and sources by the build's pattern).
sync_copy() {
    local f
    declare -A wanted=()
    while IFS= read -r -d '' f; do
        [ -f "$ROOT/$f" ] || continue
        wanted["$f"]=1
        if ! cmp -s "$ROOT/$f" "$SRC/$f"; then
            mkdir -p "$SRC/$(dirname "$f")"
            cp "$ROOT/$f" "$SRC/$f"
        fi
    done < <(git -C "$ROOT" ls-files -z -c -o --exclude-standard)
    while IFS= read -r -d '' f; do
        f=${f#./}
        [ -n "${wanted[$f]:-}" ] || rm -f "$SRC/$f"
    done < <(cd "$SRC" && find . -type f -print0)
}

echo "mutate: syncing the scratch copy in $SRC"
sync_copy
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$LOGS/configure.log" 2>&1 || {
        echo "mutate: configuring the scratch build failed, see $LOGS/configure.log"
        exit 2
    }
fi

# Every named test must pass on the unchanged copy, or a "caught" would mean nothing.
declare -A baseline=()
for list in "${lists[@]}"; do
    while IFS= read -r line || [ -n "$line" ]; do
        case $line in '' | '#'*) continue ;; esac
        IFS=$'\t' read -r _ _ _ tests _ <<<"$line"
        IFS=',' read -r -a exes <<<"${tests:-}"
        for exe in "${exes[@]}"; do [ -n "$exe" ] && baseline[$exe]=1; done
    done <"$list"
done
echo "mutate: building and running ${!baseline[*]} unchanged"
if ! cmake --build "$BUILD" -j"$JOBS" --target "${!baseline[@]}" >"$LOGS/baseline.log" 2>&1; then
    echo "mutate: the unchanged copy does not build, see $LOGS/baseline.log"
    exit 2
fi
for exe in "${!baseline[@]}"; do
    if ! (cd "$BUILD" && timeout "$TIMEOUT" "./tests/$exe" --gtest_brief=1 >>"$LOGS/baseline.log" 2>&1); then
        echo "mutate: $exe fails without any fault, see $LOGS/baseline.log"
        exit 2
    fi
done

caught=0
survived=0
refused=0
broken=0
n=0
survivors=()

# Counts the exact, non-overlapping occurrences of $2 in $1.
occurrences() {
    local text=$1 needle=$2
    local rest=${text//"$needle"/}
    echo $(((${#text} - ${#rest}) / ${#needle}))
}

for list in "${lists[@]}"; do
    lineNo=0
    while IFS= read -r line || [ -n "$line" ]; do
        lineNo=$((lineNo + 1))
        case $line in '' | '#'*) continue ;; esac
        where="$(basename "$list"):$lineNo"
        IFS=$'\t' read -r path orig repl tests extra <<<"$line"
        if [ -z "${path:-}" ] || [ -z "${orig:-}" ] || [ -z "${tests:-}" ] || [ -n "${extra:-}" ]; then
            echo "REFUSED  $where: needs four TAB-separated fields"
            refused=$((refused + 1))
            continue
        fi
        n=$((n + 1))
        orig=${orig//\\n/$'\n'}
        repl=${repl//\\n/$'\n'}
        target=$SRC/$path
        if [ ! -f "$target" ]; then
            echo "REFUSED  $where: no file $path"
            refused=$((refused + 1))
            continue
        fi
        original=$(cat "$target"; printf x)
        original=${original%x}
        count=$(occurrences "$original" "$orig")
        if [ "$count" -ne 1 ]; then
            echo "REFUSED  $where: '$orig' occurs $count times in $path (must be once)"
            refused=$((refused + 1))
            continue
        fi
        printf '%s' "${original/"$orig"/"$repl"}" >"$target"

        log=$LOGS/fault-$n.log
        IFS=',' read -r -a exes <<<"$tests"
        : >"$log"
        if ! cmake --build "$BUILD" -j"$JOBS" --target "${exes[@]}" >>"$log" 2>&1; then
            printf '%s' "$original" >"$target"
            echo "BROKEN   $where: $path '$orig' -> '$repl' does not build (see $log)"
            broken=$((broken + 1))
            continue
        fi
        by=""
        for exe in "${exes[@]}"; do
            if ! (cd "$BUILD" && timeout "$TIMEOUT" "./tests/$exe" --gtest_brief=1 >>"$log" 2>&1); then
                by=$exe
                break
            fi
        done
        printf '%s' "$original" >"$target"
        if [ -n "$by" ]; then
            # The failing test cases, from the summary gtest prints at the end.
            cases=$(grep -h '^\[  FAILED  \] [A-Za-z]' "$log" | sed 's/^\[  FAILED  \] //; s/ (.*//' | sort -u |
                head -3 | paste -sd, -)
            echo "caught   $where: $path '$orig' -> '$repl' by $by${cases:+ ($cases)}"
            caught=$((caught + 1))
        else
            echo "SURVIVED $where: $path '$orig' -> '$repl' (ran $tests)"
            survived=$((survived + 1))
            survivors+=("$where")
        fi
    done <"$list"
done

echo "mutate: $n faults: $caught caught, $survived survived, $broken did not build, $refused refused"
if [ $survived -gt 0 ]; then
    echo "mutate: survivors: ${survivors[*]}"
fi
[ $survived -eq 0 ] && [ $refused -eq 0 ] && [ $broken -eq 0 ]
