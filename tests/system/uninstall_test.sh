#!/bin/sh
# uninstall_test.sh BUILD SOURCE CMAKE: installs the build tree into a prefix that already holds
# a few folders, runs the uninstall script, and expects the prefix as it was: every file gone,
# and every folder the install made, but none that was there before. The build tree's own
# install records are put back afterwards.
set -eu
build=$1 source=$2 cmake=$3
prefix=$(mktemp -d)
saved=$(mktemp -d)
for record in install_manifest.txt install_dirs_made.txt; do
  if [ -e "$build/$record" ]; then cp -p "$build/$record" "$saved/"; fi
done
restore() {
  rm -f "$build/install_manifest.txt" "$build/install_dirs_made.txt"
  cp -p "$saved"/* "$build/" 2>/dev/null || true
  rm -rf "$prefix" "$saved"
}
trap restore EXIT

mkdir -p "$prefix/bin" "$prefix/share/man"
before=$(cd "$prefix" && find . | sort)
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -type f | wc -l)
[ "$installed" -gt 0 ] || { echo "nothing was installed"; exit 1; }
(cd "$build" && "$cmake" -P "$source/cmake/uninstall.cmake" >/dev/null)
after=$(cd "$prefix" && find . | sort)
if [ "$before" != "$after" ]; then
  echo "the prefix differs after the uninstall (< before, > after):"
  printf '%s\n' "$before" >"$saved/before.list"
  printf '%s\n' "$after" | diff "$saved/before.list" - || true
  rm -f "$saved/before.list"
  exit 1
fi
echo "installed $installed files; the uninstall left the prefix as it was"
