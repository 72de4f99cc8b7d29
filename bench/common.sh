# shellcheck shell=bash disable=SC2154 # $out and $work are the caller's
# Helpers of bench/run and bench/locks, sourced from the repository's root; $out is the
# benchmark's build folder and $work its scratch folder.

# build NAME [CMAKE ARGUMENTS...]: a Release build of the project in $out/NAME.
build() {
  local name=$1
  shift
  echo "building $name" >&2
  cmake -S . -B "$out/$name" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >/dev/null
  cmake --build "$out/$name" -j "$(nproc)" >/dev/null
}

# name MACRO: the trace's name, from its one definition: name EVENT_LOCK -> lock.
name() { sed -n "s/^#define $1 \"\([a-z_]*\)\".*/\1/p" trace/trace_format.h; }

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column() { cut -d' ' -f"$1" "${@:2}"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf (b > 0 && a != "-" ? "%.2f" : "-"), a / b }'; }

# spread VALUES...: how far the values reach, max/min - 1, as "N %" ("-" when one is not positive).
spread() {
  awk -v v="$*" 'BEGIN { n = split(v, a, " "); lo = hi = a[1]; for (i = 2; i <= n; ++i) { if (a[i] < lo) lo = a[i]; if (a[i] > hi) hi = a[i] }
    printf (lo > 0 ? "%.0f %%\n" : "-\n"), (hi / lo - 1) * 100 }'
}
