#!/bin/sh
# Runs support_test's full-disk cases in a chroot whose root is a plain folder, not a mount, as
# scripts/check-fresh-debian.sh makes one, and fails when any of them skips or fails: mounting their small disks
# must not depend on / being a mount point. The chroot lives in a mount namespace of its own, so its mounts end with
# it. Needs root (mounts, loop devices); skips (status 77) without it.
# usage: file_io_in_chroot.sh <support_test binary>
set -eu
test_binary=$(readlink -f "$1")
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "skipped: needs root and unshare"
    exit 77
fi
# Already in such a chroot (the fresh-Debian check runs the suite in one), support_test's own full-disk cases run
# here as they are, and a namespace with private mounts cannot be made the way this script makes it.
if ! mountpoint -q /; then
    echo "skipped: / is no mount point here, so support_test's full-disk cases already run in such a root"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf --one-file-system "$work"' EXIT

# shellcheck disable=SC2016 # expanded by the inner shell
unshare --mount --propagation private sh -eu -c '
    root=$1/root test_binary=$2
    mkdir "$root" "$root/scratch" "$root/run"
    for dir in usr etc dev proc sys bin sbin lib lib32 lib64 libx32; do
        if [ -L "/$dir" ]; then
            cp -P "/$dir" "$root/$dir"
        elif [ -d "/$dir" ]; then
            mkdir "$root/$dir"
            mount --rbind "/$dir" "$root/$dir"
        fi
    done
    mount -t tmpfs tmpfs "$root/run"
    binaries=$(dirname "$test_binary")
    mkdir -p "$root$binaries"
    mount --bind "$binaries" "$root$binaries"
    # The scratch folder lies on the file system of the chroot folder itself, which no mount inside shows.
    TMPDIR=/scratch chroot "$root" "$test_binary" \
        --gtest_filter="WriteFileReplacing.Full*:WriteFileReplacing.RoomFor*"
' sh "$work" "$test_binary" >"$work/out.txt" 2>&1 || status=$?
cat "$work/out.txt"
if [ "${status:-0}" -ne 0 ]; then
    echo "FAILED: the full-disk cases failed in the chroot (status $status)"
    exit 1
fi
if grep -q '^\[  SKIPPED \]' "$work/out.txt" || ! grep -q '^\[  PASSED  \] 3 tests' "$work/out.txt"; then
    echo "FAILED: the three full-disk cases did not all run in the chroot"
    exit 1
fi
