#!/bin/bash
# Tries zorvik-mcp's path arguments from outside, as a client could send them: a NUL inside a path, relative and
# missing photos, a folder as output, a folder the server may not write into, an index past the objects found.
# Prints each call's answer and whether the files in the scratch folder changed.
#
#     scripts/try-mcp-paths.sh [build folder] [zorvik-mcp]
#
# The build folder (default: build) gives the stand-in networks and the test photo, and the server unless another
# zorvik-mcp is named (with libonnxruntime.so.1 beside it). A call unanswered for 300 s is reported as a hang.
set -eu
build=$(cd "${1:-build}" && pwd)
server=${2:-$build/bin/zorvik-mcp}
patience=300
scene=$build/app/worker/fixtures/scene.png
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
cp "$scene" "$work/photo.png"
printf 'a photo that must stay as it is\n' > "$work/victim.jpg"
mkdir "$work/as-folder.png" "$work/shut"
chmod 555 "$work/shut"
before=$(cd "$work" && find . -type f -exec sha256sum {} + | sort)

call() {  # tool name, arguments (JSON)
    printf '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"%s","arguments":%s}}\n' "$n" "$1" "$2"
    n=$((n + 1))
}
n=2
answers=$work/answers
: > "$answers"
{
    printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"try","version":"0"}}}'
    printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}'
    call erase_objects "{\"image\":\"$work/photo.png\",\"prompt\":\"person\",\"output\":\"$work/victim.jpg\\u0000_erased.png\"}"
    call cut_out_objects "{\"image\":\"$work/photo.png\",\"prompt\":\"person\",\"output\":\"$work/victim.jpg\\u0000_cutout.png\"}"
    call find_objects "{\"image\":\"$work/photo.png\\u0000.jpg\",\"prompt\":\"person\"}"
    call erase_in_images "{\"images\":[\"$work/photo.png\\u0000.jpg\"],\"prompt\":\"person\"}"
    call erase_in_images "{\"images\":[\"$work/photo.png\"],\"prompt\":\"person\",\"output_dir\":\"$work/out\\u0000x\"}"
    call erase_objects '{"image":"photos/cat.jpg","prompt":"cat"}'
    call cut_out_objects '{"image":"cat.jpg","prompt":"cat"}'
    call erase_objects "{\"image\":\"$work/gone/cat.jpg\",\"prompt\":\"cat\"}"
    call cut_out_objects "{\"image\":\"$work/photo.png\",\"prompt\":\"person on a\",\"output\":\"$work/as-folder.png\",\"separate\":true}"
    call erase_objects "{\"image\":\"$work/photo.png\",\"prompt\":\"person\",\"output\":\"$work/shut/out.png\"}"
    call erase_objects "{\"image\":\"$work/photo.png\",\"prompt\":\"person\",\"indices\":[7]}"
    # The server ends at the end of its input, calls in flight or not: hold it open until every call is answered,
    # or until no answer has come for `patience` seconds (a server that hangs on a call).
    seen=0 quiet=0
    while [ "$seen" -lt $((n - 1)) ] && [ "$quiet" -lt $((patience * 5)) ]; do
        sleep 0.2
        now=$(wc -l < "$answers")
        if [ "$now" = "$seen" ]; then quiet=$((quiet + 1)); else seen=$now quiet=0; fi
    done
    [ "$seen" -ge $((n - 1)) ] || echo "no answer for $patience s after call $seen: the server hangs" >&2
} | if [ "$(id -u)" = 0 ]; then
    # Root may write anywhere: the folder test needs another user.
    cp "$server" "$(dirname "$server")/libonnxruntime.so.1" "$work/"
    chown -R 65534:65534 "$work"
    ZORVIK_MODEL_DIR="$build/test-models/tiny" ZORVIK_CPU=1 HOME="$work" XDG_CACHE_HOME="$work/cache" \
        setpriv --reuid=65534 --regid=65534 --clear-groups "$work/zorvik-mcp" >> "$answers"
else
    ZORVIK_MODEL_DIR="$build/test-models/tiny" ZORVIK_CPU=1 XDG_CACHE_HOME="$work/cache" "$server" >> "$answers"
fi
# Each answer's id and its text (or error), one a line, NUL shown as \0.
python3 -c '
import json, sys
for line in list(open(sys.argv[1]))[1:]:
    m = json.loads(line)
    said = m["result"]["content"][0]["text"] if "result" in m else "error %d: %s" % (m["error"]["code"], m["error"]["message"])
    print(m["id"], said.replace("\0", "\\0"))
' "$answers"
rm "$answers"
rm -f "$work/zorvik-mcp" "$work/libonnxruntime.so.1"
after=$(cd "$work" && find . -type f -not -path './cache/*' -exec sha256sum {} + | sort)
if [ "$before" = "$after" ]; then echo "files: untouched"; else echo "files: CHANGED"; diff <(echo "$before") <(echo "$after") || true; fi
