#!/usr/bin/env python3
"""Cancels erase_objects and cut_out_objects calls of zorvik-mcp at several moments and shows what each left.

    scripts/try-mcp-cancel.py [build/bin/zorvik-mcp] [PHOTO] [MS ...]

For each tool and each moment (default 200, 1000 and 3000 ms after the call), a copy of PHOTO (default the tests'
4000 x 3000 JPEG, build/app/mcp-server/fixtures/photo-12mp.jpg) goes into a folder of its own, the call is sent,
and notifications/cancelled follows at that moment; a find_objects sent next is answered once the cancelled call has
ended, since calls are served in order. Printed per call: whether it was answered, and the files it wrote. A call
stopped in time is not answered and writes nothing; one whose cancel came while it wrote is answered with what it
wrote. Anything else is a fault (exit status 1).

ZORVIK_MODEL_DIR defaults to build/test-models/tiny; the program's folders go to a temporary folder.
"""
import json
import os
import shutil
import sys
import tempfile
import time

from mcp_lines import Server


def main():
    args = sys.argv[1:]
    command = args.pop(0) if args and os.path.basename(args[0]).startswith("zorvik-mcp") else "build/bin/zorvik-mcp"
    photo = args.pop(0) if args and not args[0].isdigit() else "build/app/mcp-server/fixtures/photo-12mp.jpg"
    moments = [int(ms) for ms in args] or [200, 1000, 3000]
    home = tempfile.mkdtemp(prefix="try-mcp-cancel-")
    faults = 0
    try:
        server = Server(os.path.abspath(command), home)
        warm = os.path.join(home, "warm.jpg")
        shutil.copyfile(photo, warm)
        # The networks load on the first call: not part of any moment.
        server.wait_for(server.call("find_objects", {"image": warm, "prompt": "person"}))
        for tool in ("erase_objects", "cut_out_objects"):
            for ms in moments:
                folder = os.path.join(home, f"{tool}-{ms}")
                os.mkdir(folder)
                shutil.copyfile(photo, os.path.join(folder, "p.jpg"))
                start = time.monotonic()
                target = server.call(tool, {"image": os.path.join(folder, "p.jpg"), "prompt": "person"})
                time.sleep(ms / 1000)
                server.send({"jsonrpc": "2.0", "method": "notifications/cancelled",
                             "params": {"requestId": target, "reason": "try-mcp-cancel"}})
                server.wait_for(server.call("find_objects", {"image": warm, "prompt": "person"}))
                ended = time.monotonic() - start
                written = sorted(name for name in os.listdir(folder) if name != "p.jpg")
                answer = server.answers.get(target)
                if answer is None:
                    verdict = "stopped" if not written else "FAULT: not answered, yet wrote"
                else:
                    ok = not answer.get("result", {}).get("isError", True)
                    verdict = "written, answered" if ok and written else "FAULT: answered " + json.dumps(answer)[:200]
                faults += verdict.startswith("FAULT")
                print(f"{tool:16} cancelled at {ms:5} ms, over after {ended * 1000:6.0f} ms: {verdict}; "
                      f"files: {', '.join(written) or 'none'}")
        server.close()
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print("no faults" if faults == 0 else f"{faults} faults")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
