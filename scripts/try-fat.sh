#!/bin/bash
# Tries how the program writes files on a real FAT file system: no links, no unnamed files, no modes of its own, and
# a rename over a file that removes the old one a moment before the new one takes its name. A FAT image is mounted
# through FUSE (fusefat), so the kernel needs no FAT driver, and every try below keeps its scratch on it:
#   - files replaced by eight writers at once, new files under free names by eight racing writers, and writers
#     killed mid-write (support_new_file_test's cases that need no links);
#   - the window's batch and zorvik-mcp writing into one folder at once (scripts/try-two-writers.sh).
#
#     scripts/try-fat.sh [build folder]          # default: build
#
# Needs root (FUSE mounts), fusefat and dosfstools (apt-get install fusefat dosfstools), and what the tries need
# (xvfb-run, dbus-run-session). Exit status 1 when a try failed. (fusefat 1.0 itself spins, never answering, when a
# file is cut short and written again in place, as scripts/try-changed-photo.py does: that try is not made here.)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
for tool in fusefat mkfs.vfat fusermount; do
    command -v "$tool" >/dev/null || { echo "try-fat: $tool is missing (apt-get install fusefat dosfstools)"; exit 2; }
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-try-fat.XXXXXX")
mounted=
finish() {
    [ -z "$mounted" ] || fusermount -u "$scratch/fat" || true
    rm -rf "$scratch"
}
trap finish EXIT
truncate -s 512M "$scratch/fat.img"
mkfs.vfat -F 32 -n ZORVIKTRY "$scratch/fat.img" >/dev/null
mkdir "$scratch/fat"
fusefat -o rw+ "$scratch/fat.img" "$scratch/fat" >/dev/null
mounted=1
mkdir "$scratch/fat/tmp"

failed=0
try() {
    echo "== $1"
    shift
    if "$@"; then echo "-- ok"; else echo "-- FAILED ($?)"; failed=1; fi
}
try "files replaced and new files named, writers racing and killed" env TMPDIR="$scratch/fat/tmp" \
    "$build/bin/support_new_file_test" \
    --gtest_filter='ReplacingAFile.*:NewFile.WritersRacingForTheSameNamesEachGetTheirOwn:NewFile.AKilledWriter*' \
    --gtest_brief=1
try "the window's batch and zorvik-mcp in one folder" "$here/try-two-writers.sh" "$build" 10 "$scratch/fat/tmp"
exit $failed
