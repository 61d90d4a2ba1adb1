// Ways to talk to zorvik-mcp in the tests: the MCP TypeScript SDK client over stdio, and a raw line client for
// what the SDK never sends (old protocol versions, broken lines, end of input).
import { spawn } from 'node:child_process';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

// Starts `command` through the SDK and completes initialize; answers the connected client and its stderr text.
export async function connectClient(command, args, env) {
    const transport = new StdioClientTransport({ command, args, env, stderr: 'pipe' });
    const stderr = [];
    transport.stderr?.on('data', (chunk) => stderr.push(chunk));
    const client = new Client({ name: 'zorvik-tests', version: '1.0.0' });
    await client.connect(transport);
    return { client, transport, stderr: () => Buffer.concat(stderr).toString() };
}

// The server as a child process spoken to line by line. `next()` answers the next message it writes. `options`
// go to spawn (a uid and gid to run it as, for one).
export class RawServer {
    constructor(command, env, options = {}) {
        this.child = spawn(command, [], { env, stdio: ['pipe', 'pipe', 'pipe'], ...options });
        this.buffer = '';
        this.messages = [];
        this.waiters = [];
        this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
        this.child.stdout.on('data', (chunk) => {
            this.buffer += chunk;
            let end;
            while ((end = this.buffer.indexOf('\n')) >= 0) {
                const line = this.buffer.slice(0, end);
                this.buffer = this.buffer.slice(end + 1);
                this.messages.push(JSON.parse(line));  // anything but JSON on stdout fails the test here
                this.waiters.shift()?.();
            }
        });
        this.child.stderr.resume();
    }

    send(message) {
        this.child.stdin.write((typeof message === 'string' ? message : JSON.stringify(message)) + '\n');
    }

    // Waits for what the server promises; the time limit only turns a hang into an error, since on a loaded
    // machine a line of hundreds of megabytes or the engine's first load can take minutes.
    async next(timeoutMs = 600000) {
        while (this.messages.length === 0) {
            await new Promise((resolve, reject) => {
                const timer = setTimeout(() => reject(new Error('no message from the server')), timeoutMs);
                this.waiters.push(() => { clearTimeout(timer); resolve(); });
            });
        }
        return this.messages.shift();
    }

    async request(id, method, params) {
        this.send({ jsonrpc: '2.0', id, method, params });
        return this.next();
    }

    // Closes standard input; answers the exit and the milliseconds it took.
    async endInput() {
        const start = Date.now();
        this.child.stdin.end();
        const exit = await this.exited;
        return { ...exit, ms: Date.now() - start };
    }

    kill() {
        this.child.kill('SIGKILL');
    }
}
