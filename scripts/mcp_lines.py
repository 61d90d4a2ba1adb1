"""zorvik-mcp driven over its standard input and output by the try scripts beside this file, a JSON line each way.

    server = mcp_lines.Server("build/bin/zorvik-mcp", home)   # home: a temporary folder of the script's own
    server.initialize("try-something")                       # optional: the server answers tools without it
    answer = server.request("tools/call", {"name": "find_objects", "arguments": {...}})
    server.close()

The server's folders (config, cache, data) go under `home`; ZORVIK_MODEL_DIR defaults to build/test-models/tiny and
the engine runs on the CPU. Answers are kept by id, so that a script can send several requests and read the answers
in any order; a server that ends while an answer is awaited ends the script.
"""
import json
import os
import subprocess
import sys


class Server:
    def __init__(self, command, home):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "ZORVIK_MODEL_DIR": os.environ.get("ZORVIK_MODEL_DIR", os.path.abspath("build/test-models/tiny")),
            "ZORVIK_CPU": "1",
        }
        self.process = subprocess.Popen([command], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.next_id = 0
        self.answers = {}

    def send(self, message):
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()

    def ask(self, method, params):
        """Sends a request without waiting for its answer; returns its id."""
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        return self.next_id

    def call(self, name, arguments):
        """Sends a tools/call without waiting for its answer; returns its id."""
        return self.ask("tools/call", {"name": name, "arguments": arguments})

    def wait_for(self, wanted):
        """The answer with id `wanted`, read from the server's lines as they come."""
        while wanted not in self.answers:
            line = self.process.stdout.readline()
            if not line:
                sys.exit("zorvik-mcp ended")
            answer = json.loads(line)
            if "id" in answer:
                self.answers[answer["id"]] = answer
        return self.answers[wanted]

    def request(self, method, params):
        return self.wait_for(self.ask(method, params))

    def initialize(self, client_name):
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": client_name, "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def close(self):
        self.process.stdin.close()
        self.process.wait()
