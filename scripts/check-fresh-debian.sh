#!/usr/bin/env bash
# Tries the README's promise the way a new user meets it: a minimal Debian tree made fresh from Debian's archive,
# with only make and git added, this repository's current commit cloned into it, and `make test` run inside it.
# Then it reports the result and removes the tree.
#
#   scripts/check-fresh-debian.sh [bookworm|trixie] [make arguments, e.g. JOBS=4]
#
# The release is Debian 12 (bookworm, the default) or Debian 13 (trixie).
# Downloads about 0.9 GB (0.86 GB measured for Debian 12, 0.95 GB for 13) and runs the whole suite, so it is not
# part of CI: run it whenever the set-up changes.
# Needs root (or sudo) for debootstrap, chroot and the mounts. The tree goes under $TMPDIR (default /var/tmp);
# MIRROR overrides the Debian mirror, which is otherwise the one this machine's apt uses. ZORVIK_CLIP_VOCAB names
# the CLIP vocabulary to copy in, when it is not in ../shared/clip/ beside the repository.
set -euo pipefail
# One block, read whole before it runs: the script takes long enough that someone may edit it meanwhile.
{

top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env "$0" "$@"
fi

say() { echo "check-fresh-debian: $*"; }

release=bookworm
case "${1:-}" in
    bookworm | trixie) release=$1; shift ;;
    *=* | '') ;;
    *) say "unknown release '$1': bookworm (Debian 12) or trixie (Debian 13)"; exit 2 ;;
esac
case "$release" in
    bookworm) debian="Debian 12" ;;
    trixie) debian="Debian 13" ;;
esac

commit=$(git -C "$top" rev-parse HEAD)
if ! git -C "$top" diff --quiet HEAD; then
    say "uncommitted changes are left out: the check runs commit $commit"
fi

if ! command -v debootstrap >/dev/null; then
    say "installing debootstrap"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

# The mirror this machine's apt already reaches: the first entry for the main archive (not security, not a
# third-party repository).
mirror=${MIRROR:-}
if [ -z "$mirror" ]; then
    mirror=$( { grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{ for (i = 2; i <= NF; i++) print $i }'
                grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
                    sed -E 's/^deb +(\[[^]]*\] +)?//' | awk '{ print $1 }'
              } | grep -E '/debian/?$' | head -n 1 || true)
fi
if [ -z "$mirror" ]; then
    say "no Debian mirror found in this machine's apt sources; give one as MIRROR=..."
    exit 2
fi

tree=$(mktemp -d "${TMPDIR:-/var/tmp}/zorvik-fresh-debian.XXXXXX")
# It becomes /: the system users inside (apt's, the session bus's) must be able to enter it.
chmod 755 "$tree"
mounts=()

# Whatever happens (failure, Ctrl-C), nothing stays mounted and the tree goes away. Processes still running
# inside the tree (a test's display server, a session bus) would keep /dev busy, so they are ended first.
cleanup() {
    local status=$? pid root
    set +e
    for pid in $(ls /proc | grep -E '^[0-9]+$'); do
        root=$(readlink "/proc/$pid/root" 2>/dev/null) || continue
        [ "$root" = "$tree" ] && kill -KILL "$pid" 2>/dev/null
    done
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        umount -R "${mounts[i]}" 2>/dev/null || umount -R -l "${mounts[i]}"
    done
    # The host's /tmp is on the same file system as the tree maybe, so --one-file-system alone would not stop
    # rm at a mount that is still there.
    if grep -q " $tree/" /proc/mounts; then
        say "something is still mounted under $tree; leaving the tree in place"
    else
        rm -rf --one-file-system "$tree"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "debootstrap $release ($debian) from $mirror into $tree"
debootstrap --variant=minbase --include=make,git "$release" "$tree" "$mirror"

# The package clients inside (apt, git, curl, npm, node) trust exactly what this machine trusts, so the check
# also works behind a proxy with its own authority.
host_ca=/etc/ssl/certs/ca-certificates.crt
tree_ca=/etc/ssl/host-ca-bundle.crt
mkdir -p "$tree/etc/ssl"
cp "$host_ca" "$tree$tree_ca"
echo "Acquire::https::CAInfo \"$tree_ca\";" >"$tree/etc/apt/apt.conf.d/99host-ca"
cp /etc/resolv.conf "$tree/etc/resolv.conf"

say "cloning commit $commit"
git clone --quiet --no-local "$top" "$tree/srv/zorvik"
git -C "$tree/srv/zorvik" checkout --quiet --detach "$commit"
# The CLIP vocabulary is not kept in the repository: where this machine has it (beside the repository, or where
# ZORVIK_CLIP_VOCAB says), it goes beside the clone; otherwise the build downloads it.
vocab=${ZORVIK_CLIP_VOCAB:-$top/../shared/clip/bpe_simple_vocab_16e6.txt.gz}
if [ -f "$vocab" ]; then
    mkdir -p "$tree/srv/shared/clip"
    cp "$vocab" "$tree/srv/shared/clip/"
fi

mount -t proc proc "$tree/proc"
mounts+=("$tree/proc")
# /tmp is the host's too: X servers take display numbers through lock files there, while their sockets are shared
# with the host anyway (the abstract ones live in the network namespace). With a /tmp of its own, a window test
# inside would pick a display that a window test outside is using.
for fs in sys dev tmp; do
    mount --rbind "/$fs" "$tree/$fs"
    mounts+=("$tree/$fs")
    # A slave copy: unmounting it later must not take the host's own sub-mounts (/dev/pts, ...) with it.
    mount --make-rslave "$tree/$fs"
done

env_inside=(
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}"
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    SSL_CERT_FILE="$tree_ca" CURL_CA_BUNDLE="$tree_ca" GIT_SSL_CAINFO="$tree_ca"
    NODE_EXTRA_CA_CERTS="$tree_ca" npm_config_cafile="$tree_ca"
)
for var in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    [ -n "${!var:-}" ] && env_inside+=("$var=${!var}")
done

say "make test $* inside the tree"
started=$(date +%s)
set +e
chroot "$tree" /usr/bin/env -i "${env_inside[@]}" make -C /srv/zorvik test "$@"
result=$?
set -e
minutes=$(( ($(date +%s) - started + 59) / 60 ))
if [ "$result" -eq 0 ]; then
    say "PASSED: make test on a fresh $debian at commit $commit (${minutes} min)"
else
    say "FAILED: make test exited with $result on a fresh $debian at commit $commit (${minutes} min)"
fi
exit "$result"
}
