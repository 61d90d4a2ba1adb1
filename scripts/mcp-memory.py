#!/usr/bin/env python3
"""How much memory zorvik-mcp's calls need, fresh and after other calls, measured from outside the process.

Runs the real server on a list of tool calls and prints, per call, its answer and its peaks: the resident peak
(VmHWM, reset before each call through /proc/<pid>/clear_refs) and the address space the process has ever held
(VmPeak, which only grows). With --cap it runs the calls under an address-space cap (prlimit --as, in bytes); with
--min-cap it searches for the smallest cap (to 16 MiB) under which every call of the list succeeds.

    scripts/mcp-memory.py --bin build/bin/zorvik-mcp --models build/test-models/tiny \\
        erase:/tmp/p/a.jpg erase:/tmp/p/a.jpg find:/tmp/p/b.png batch:/tmp/p/a.jpg
    scripts/mcp-memory.py ... --min-cap erase:/tmp/p/b.png erase:/tmp/p/a.jpg

A call is find:<photo>, erase:<photo> (erase_objects with the prompt, output in a scratch folder) or
batch:<photo>[,<photo>...] (erase_in_images into a scratch folder). The prompt is "person" unless --prompt says.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

MIB = 1024 * 1024


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Server:
    def __init__(self, args, scratch, cap):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": scratch,
            "XDG_CONFIG_HOME": os.path.join(scratch, "config"),
            "XDG_CACHE_HOME": os.path.join(scratch, "cache"),
            "XDG_DATA_HOME": os.path.join(scratch, "data"),
            "ZORVIK_MODEL_DIR": os.path.abspath(args.models),
            "ZORVIK_CPU": "1",
        }
        env.update(dict(kv.split("=", 1) for kv in args.env))
        command = [os.path.abspath(args.bin)]
        if cap:
            command = ["prlimit", f"--as={cap}", "--"] + command
        self.child = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL if not args.stderr else None)
        self.next_id = 1
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "mcp-memory", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.child.stdin.write((json.dumps(message) + "\n").encode())
        self.child.stdin.flush()

    def request(self, method, params):
        ident = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": ident, "method": method, "params": params})
        while True:
            line = self.child.stdout.readline()
            if not line:
                raise RuntimeError(f"the server ended (status {self.child.wait()})")
            message = json.loads(line)
            if message.get("id") == ident:
                return message

    def call(self, name, arguments):
        answer = self.request("tools/call", {"name": name, "arguments": arguments})
        result = answer.get("result", {})
        text = result.get("content", [{}])[0].get("text", json.dumps(answer.get("error")))
        if result.get("isError") or "error" in answer:
            return False, text
        if name == "erase_in_images":
            files = json.loads(text)["files"]
            errors = [f["error"] for f in files if f["error"]]
            return not errors, "; ".join(errors) or f"{len(files)} written"
        return True, text[:60]

    def close(self):
        self.child.stdin.close()
        self.child.wait()


def call_arguments(kind, target, prompt, out_dir):
    if kind == "find":
        return "find_objects", {"image": target, "prompt": prompt}
    if kind == "erase":
        stem = os.path.splitext(os.path.basename(target))[0]
        return "erase_objects", {"image": target, "prompt": prompt,
                                 "output": os.path.join(out_dir, f"{stem}_erased.png")}
    if kind == "batch":
        return "erase_in_images", {"images": target.split(","), "prompt": prompt, "output_dir": out_dir}
    sys.exit(f"unknown call {kind}")


def run(args, cap, quiet=False):
    """Runs every call in one server; answers whether all succeeded."""
    with tempfile.TemporaryDirectory(prefix="mcp-memory-") as scratch:
        out_dir = os.path.join(scratch, "out")
        os.mkdir(out_dir)
        server = Server(args, scratch, cap)
        pid = server.child.pid
        all_ok = True
        try:
            for spec in args.calls:
                kind, target = spec.split(":", 1)
                name, arguments = call_arguments(kind, target, args.prompt, out_dir)
                if not cap:
                    with open(f"/proc/{pid}/clear_refs", "w") as f:
                        f.write("5")  # resets VmHWM to the resident size now
                ok, text = server.call(name, arguments)
                all_ok = all_ok and ok
                if not quiet:
                    peaks = ""
                    if not cap:
                        peaks = (f"peak resident {status_kib(pid, 'VmHWM') / 1024:7.0f} MiB  "
                                 f"address space ever {status_kib(pid, 'VmPeak') / 1024:7.0f} MiB, "
                                 f"after {status_kib(pid, 'VmSize') / 1024:7.0f} MiB  ")
                    print(f"{spec:60.60s} {peaks}{'ok' if ok else 'FAILED: ' + text}")
        except RuntimeError as e:
            all_ok = False
            if not quiet:
                print(f"  {e}")
        finally:
            if server.child.poll() is None:
                server.close()
        return all_ok


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default="build/bin/zorvik-mcp")
    parser.add_argument("--models", default="build/test-models/tiny")
    parser.add_argument("--prompt", default="person")
    parser.add_argument("--cap", type=int, help="address-space cap in bytes (prlimit --as)")
    parser.add_argument("--min-cap", action="store_true", help="search the smallest cap under which all succeed")
    parser.add_argument("--env", action="append", default=[], help="NAME=VALUE for the server")
    parser.add_argument("--stderr", action="store_true", help="show the server's standard error")
    parser.add_argument("calls", nargs="+")
    args = parser.parse_args()
    if args.min_cap:
        low, high = 256 * MIB, 4096 * MIB  # fails, succeeds
        if not run(args, high, quiet=True):
            sys.exit("the calls fail even under 4 GiB")
        while high - low > 16 * MIB:
            middle = (low + high) // 2 // MIB * MIB
            if run(args, middle, quiet=True):
                high = middle
            else:
                low = middle
        print(f"smallest cap: {high // MIB} MiB ({high} bytes)")
        return
    sys.exit(0 if run(args, args.cap) else 1)


if __name__ == "__main__":
    main()
