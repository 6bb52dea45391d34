#!/usr/bin/env bash
# Runs CI's job as a small machine would: a fresh clone's `CI=true bash .ci/run`
# confined to two processors, and prints how long it took in all, in the build
# and in the suite, in wall time and in processor time.
#
#   scripts/ci_two_processors.sh [REVISION]     (default: HEAD of this clone)
#
# CPUS picks the processors (default 0,1); WORK the folder the clone is made
# in (default a new one under /tmp, kept afterwards with its log). Where a
# cpuset cgroup can be made (root, cgroup v1 cpuset) the run is moved into one
# and its cpuacct group counts the processor time of everything it started;
# elsewhere it runs under `taskset` with JOBS=2 TEST_JOBS=2 and the processor
# time is its children's, as `times` reports them.
#
# The compiler cache is left out as on CI's clean machine: CMAKE_FLAGS is
# emptied and ccache's own settings do not apply to a build without a launcher.
set -euo pipefail

source_repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
revision=${1:-$(git -C "$source_repo" rev-parse HEAD)}
cpus=${CPUS:-0,1}
ncpus=$(($(tr ',' '\n' <<<"$cpus" | wc -l)))
work=${WORK:-$(mktemp -d /tmp/ci-two-processors.XXXXXX)}
clone=$work/clone
log=$work/ci.log
events=$work/events

git clone --quiet --no-hardlinks "$source_repo" "$clone"
git -C "$clone" checkout --quiet --detach "$revision"
echo "fresh clone of $(git -C "$clone" log -1 --format='%h %s' | cut -c1-100)"
echo "in $clone, on processors $cpus; log in $log"

group=
cpuset_root=/sys/fs/cgroup/cpuset
cpuacct_root=/sys/fs/cgroup/cpuacct
name=ci-two-processors-$$
if [ -w "$cpuset_root" ] && mkdir "$cpuset_root/$name" 2>/dev/null; then
  if echo "$cpus" >"$cpuset_root/$name/cpuset.cpus" &&
    cat "$cpuset_root/cpuset.mems" >"$cpuset_root/$name/cpuset.mems"; then
    group=$name
    if [ -w "$cpuacct_root" ] && mkdir "$cpuacct_root/$name" 2>/dev/null; then
      accounting=$cpuacct_root/$name
    fi
  else
    rmdir "$cpuset_root/$name"
  fi
fi
accounting=${accounting:-}
cleanup() {
  if [ -n "$group" ]; then
    # The run's processes are gone by now; a group with none can be removed.
    rmdir "$cpuset_root/$group" 2>/dev/null || true
    [ -z "$accounting" ] || rmdir "$accounting" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# Processor seconds the run has used so far: its cgroup's count where there is
# one, else what its finished children used (read from /proc/<pid>/stat, fields
# cutime and cstime: the build's processes have all been waited for by the
# time the suite starts).
processor_seconds() {
  if [ -n "$accounting" ]; then
    awk '{ printf "%.1f", $1 / 1e9 }' "$accounting/cpuacct.usage"
  else
    awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.1f", ($14 + $15) / hz }' "/proc/$1/stat"
  fi
}

start=$(date +%s.%N)
: >"$events"
# The job is started stopped-free: a shell that moves itself into the group
# (or pins itself) and then becomes `.ci/run`, so nothing of the run starts
# outside the two processors.
if [ -n "$group" ]; then
  confine="echo \$\$ > $cpuset_root/$group/tasks${accounting:+; echo \$\$ > $accounting/tasks}"
  how="cpuset cgroup $group"
else
  confine="taskset -pc $cpus \$\$ >/dev/null"
  how="taskset -c $cpus"
fi
(
  cd "$clone"
  exec env CI=true JOBS="$ncpus" TEST_JOBS="$ncpus" CMAKE_FLAGS= CCACHE_DISABLE=1 \
    bash -c "$confine; exec bash .ci/run"
) >"$log" 2>&1 &
run=$!

# The suite starts with CTest (its own output reaches the log only through a
# buffered pipe, so the process is looked for instead); the build is all
# before it.
build_test=$clone/build-test
(
  while kill -0 $run 2>/dev/null; do
    for p in $(pgrep -x ctest || true); do
      if [ "$(readlink "/proc/$p/cwd" 2>/dev/null)" = "$build_test" ]; then
        read -r now used < <(echo "$(date +%s.%N) $(processor_seconds $run)")
        echo "$now $used" >"$events"
        # Said at once too: a run cut short still tells what its build took.
        awk -v a="$start" -v b="$now" -v c="$used" \
          'BEGIN { printf "suite started: the build took %.1f min wall, %.1f processor-min\n", (b - a) / 60, c / 60 }'
        exit 0
      fi
    done
    sleep 1
  done
) &
watcher=$!

set +e
wait $run
status=$?
set -e
end=$(date +%s.%N)
end_cpu=$(processor_seconds $$)
[ -z "$accounting" ] || end_cpu=$(processor_seconds $run)
kill $watcher 2>/dev/null || true
wait $watcher 2>/dev/null || true

read -r suite_start suite_cpu <"$events" || true
ninja_log=$build_test/.ninja_log
# A step of several outputs has a line for each, of the same start, end and
# command hash: it is counted once.
steps=$(awk -F'\t' 'NR > 1 && !seen[$1 FS $2 FS $5]++ { n++; s += ($2 - $1) / 1000 } END { printf "%d steps, %.0f s", n, s }' \
  "$ninja_log" 2>/dev/null ||
  echo "no ninja log")
minutes() { awk -v s="$1" 'BEGIN { printf "%6.1f min (%5.0f s)", s / 60, s }'; }

echo
echo "confined by: $how ($ncpus processors, JOBS=$ncpus TEST_JOBS=$ncpus)"
echo "exit status: $status"
tail -n 3 "$log" | sed 's/^/  /'
wall=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
echo "wall time:      $(minutes "$wall")"
echo "processor time: $(minutes "$end_cpu")"
if [ -n "$suite_start" ]; then
  build_wall=$(awk -v a="$start" -v b="$suite_start" 'BEGIN { print b - a }')
  suite_wall=$(awk -v a="$suite_start" -v b="$end" 'BEGIN { print b - a }')
  suite_processor=$(awk -v a="$suite_cpu" -v b="$end_cpu" 'BEGIN { print b - a }')
  echo "build (deps, checks, configure, compile, link):"
  echo "  wall          $(minutes "$build_wall")"
  echo "  processor     $(minutes "$suite_cpu")"
  echo "  ninja         $steps of steps"
  echo "suite (ctest -j $ncpus):"
  echo "  wall          $(minutes "$suite_wall")"
  echo "  processor     $(minutes "$suite_processor")"
else
  echo "the suite never started (see $log)"
fi
exit $status
