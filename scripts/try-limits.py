#!/usr/bin/env python3
"""Tries zorvik-mcp from outside under the limits a user's machine may set, and prints every answer.

Two series, each with the engine's pool at the sizes given (ZORVIK_THREADS):
  --nproc  the server runs as a user that owns no other process (a free uid from 61000 up, which needs root) under
           `prlimit --nproc=N`, for each N: a find_objects, then an erase_objects.
  --as     a fresh server's address space is capped at its VmSize and R MiB more (`prlimit --pid`), for each R: an
           erase_objects as its first call, then the cap is lifted and the erase asked again.
A call that is not answered within --wait seconds counts as a hang; the server is then killed.

    scripts/try-limits.py --server build/bin/zorvik-mcp --models build/test-models/tiny \\
        --photo build/app/worker/fixtures/scene.png --pools 1 2 8 32

Everything the server reads and writes is copied into a folder of /tmp that the user can reach, removed at the end.
"""
import argparse
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20


def free_uid():
    owners = set()
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                owners.add(os.stat(f"/proc/{name}").st_uid)
            except FileNotFoundError:
                pass
    uid = 61000
    while uid in owners:
        uid += 1
    return uid


class Server:
    def __init__(self, command, env, uid=None, wait=30.0):
        def become():
            if uid is not None:
                os.setgid(uid)
                os.setgroups([])
                os.setuid(uid)

        self.wait = wait
        self.child = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, preexec_fn=become)
        self.buffer = b""
        self.next_id = 1

    def request(self, method, params):
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        self.next_id += 1
        self.child.stdin.write((json.dumps(message) + "\n").encode())
        self.child.stdin.flush()
        deadline = time.monotonic() + self.wait
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.child.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.child.stdout.fileno(), 65536)
            if not chunk:
                return {"ended": self.child.wait()}
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def start(self):
        return self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                           "clientInfo": {"name": "try-limits", "version": "0"}})

    def call(self, name, arguments):
        started = time.monotonic()
        answer = self.request("tools/call", {"name": name, "arguments": arguments})
        seconds = time.monotonic() - started
        if answer is None:
            return f"HANG (no answer in {self.wait:.0f} s)"
        if "result" not in answer:
            return f"{json.dumps(answer)[:200]} ({seconds:.1f} s)"
        result = answer["result"]
        text = result["content"][0]["text"].replace("\n", " ")
        return f"{'error' if result.get('isError') else 'ok'}: {text[:160]} ({seconds:.1f} s)"

    def kill(self):
        self.child.kill()
        self.child.wait()


def lift(pid, option, name):
    """Raises a soft limit of the process to its hard one, as the process's own user (raising a hard limit, or
    changing another user's process, may need a capability that root in a container lacks)."""
    with open(f"/proc/{pid}/limits") as limits:
        hard = next(line for line in limits if line.startswith(name))[26:].split()[1]
    uid = os.stat(f"/proc/{pid}").st_uid

    def become():
        if uid != os.getuid():
            os.setgid(uid)
            os.setgroups([])
            os.setuid(uid)

    subprocess.run(["prlimit", "--pid", str(pid), f"--{option}={hard}:"], check=True, preexec_fn=become)


def vm_size(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--models", required=True, help="the networks' folder (ZORVIK_MODEL_DIR)")
    parser.add_argument("--photo", required=True)
    parser.add_argument("--pools", type=int, nargs="+", default=[1, 2, 8, 32])
    parser.add_argument("--nproc", type=int, nargs="*", default=[4, 5, 6, 8, 12, 16, 24, 40])
    parser.add_argument("--as-room", type=int, nargs="*", default=[8, 16, 24], help="MiB over the fresh VmSize")
    parser.add_argument("--wait", type=float, default=30.0, help="seconds an answer may take")
    args = parser.parse_args()
    if os.getuid() != 0 and args.nproc:
        sys.exit("--nproc needs root (the server runs as a user with no other process); pass --nproc alone to skip")

    root = tempfile.mkdtemp(prefix="zorvik-try-limits-", dir="/tmp")
    try:
        os.chmod(root, 0o755)
        server = os.path.join(root, "zorvik-mcp")
        shutil.copy(args.server, server)
        shutil.copy(os.path.join(os.path.dirname(os.path.abspath(args.server)), "libonnxruntime.so.1"), root)
        models = os.path.join(root, "models")
        shutil.copytree(args.models, models)
        photo = os.path.join(root, "photo" + os.path.splitext(args.photo)[1])
        shutil.copy(args.photo, photo)
        for dirpath, dirnames, filenames in os.walk(root):
            for name in dirnames:
                os.chmod(os.path.join(dirpath, name), 0o755)
            for name in filenames:
                os.chmod(os.path.join(dirpath, name), 0o755)
        n_homes = 0

        def environment(pool, uid):
            nonlocal n_homes
            n_homes += 1
            home = os.path.join(root, f"home-{n_homes}")
            os.mkdir(home)
            if uid is not None:
                os.chown(home, uid, uid)
            return home, {"PATH": os.environ["PATH"], "HOME": home, "XDG_CONFIG_HOME": f"{home}/config",
                          "XDG_CACHE_HOME": f"{home}/cache", "XDG_DATA_HOME": f"{home}/data",
                          "ZORVIK_MODEL_DIR": models, "ZORVIK_CPU": "1", "ZORVIK_THREADS": str(pool)}

        for pool in args.pools:
            for n in args.nproc:
                uid = free_uid()
                home, env = environment(pool, uid)
                s = Server(["prlimit", f"--nproc={n}:", "--", server], env, uid, args.wait)
                try:
                    s.start()
                    found = s.call("find_objects", {"image": photo, "prompt": "person"})
                    erased = s.call("erase_objects", {"image": photo, "prompt": "person",
                                                      "output": f"{home}/erased.png"})
                    print(f"pool {pool:2} nproc {n:3}  find: {found}\n{'':20} erase: {erased}", flush=True)
                finally:
                    s.kill()
            for room in args.as_room:
                home, env = environment(pool, None)
                s = Server([server], env, None, args.wait)
                try:
                    s.start()
                    cap = vm_size(s.child.pid) + room * MiB
                    subprocess.run(["prlimit", "--pid", str(s.child.pid), f"--as={cap}:"], check=True)
                    first = s.call("erase_objects", {"image": photo, "prompt": "person",
                                                     "output": f"{home}/first.png"})
                    lift(s.child.pid, "as", "Max address space")
                    again = s.call("erase_objects", {"image": photo, "prompt": "person",
                                                     "output": f"{home}/again.png"})
                    print(f"pool {pool:2} as +{room:3} MiB  first erase: {first}\n{'':20} lifted: {again}",
                          flush=True)
                finally:
                    s.kill()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
