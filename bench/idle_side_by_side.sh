#!/usr/bin/env bash
# idle_bench before and after a change, side by side on one machine: builds idle_bench (and the
# launcher it runs) in a worktree of the base commit and in this tree, then runs them in turn,
# before, after, before, after..., so that the machine's load falls on both alike. Prints each
# run's figures per screen, its memory lines and its ratio lines; the whole outputs stay in
# build/side-by-side/.
#
# Usage: bench/idle_side_by_side.sh [BASE [RUNS [ROUNDS [SECONDS]]]]
#   BASE     the commit before the change (default: main)
#   RUNS     whole runs of each (default 2)
#   ROUNDS, SECONDS   idle_bench's own arguments (defaults 7 and 5)
# VORN_BASE_TREE names the base worktree (default: this tree's folder with "-base" added); it is
# made when missing and moved to BASE otherwise. Needs what idle_bench needs (chromium, Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
base=${1:-main}
runs=${2:-2}
rounds=${3:-7}
seconds=${4:-5}
base_tree=${VORN_BASE_TREE:-$here-base}

commit=$(git rev-parse --verify "$base^{commit}")
if [ -d "$base_tree" ]; then
  git -C "$base_tree" checkout -q --detach "$commit"
else
  git worktree add -q --detach "$base_tree" "$commit"
fi

build() {
  local tree=$1
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$tree")}
  local launcher=()
  command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  mkdir -p "$tree/build"
  cmake -S "$tree" -B "$tree/build/rel" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON "${launcher[@]}" \
    > "$tree/build/rel.configure.log" 2>&1 || { cat "$tree/build/rel.configure.log"; exit 1; }
  cmake --build "$tree/build/rel" --target idle_bench > /dev/null
}
echo "== building before ($(git -C "$base_tree" log -1 --format='%h %s' | cut -c1-80))"
build "$base_tree"
echo "== building after ($(git log -1 --format='%h %s' | cut -c1-80)$(git diff --quiet HEAD || echo ', with uncommitted changes'))"
build "$here"

out=$here/build/side-by-side
mkdir -p "$out"
# The lines that matter from one run's output.
figures() {
  sed -n '/^memory per screen/,/^$/p' "$1"
  grep -E '^(idle_cpu_percent|memory_[a-z_]+|ratio [a-z_]+) ' "$1"
}
for ((n = 1; n <= runs; n++)); do
  for side in before after; do
    tree=$here
    [ $side = before ] && tree=$base_tree
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/idle-side-XXXXXX")
    file=$out/$side-$n.txt
    echo "== $side, run $n"
    status=0
    TMPDIR=$tmp "$tree/build/rel/bench/idle_bench" "$rounds" "$seconds" > "$file" 2>&1 || status=$?
    rm -rf "$tmp"
    figures "$file"
    [ $status -eq 0 ] || echo "(idle_bench exited with $status; see $file)"
  done
done
