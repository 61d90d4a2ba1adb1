// Ways to talk to zorvik-mcp in the tests: the MCP TypeScript SDK client over stdio, and a raw line client for
// what the SDK never sends (old protocol versions, broken lines, end of input).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

// The environment a test starts the server with: its settings, cache and data in the test's own folder `home`, the
// stand-in networks, the processor only; `extra` adds or replaces variables.
export function serverEnvironment(home, extra = {}) {
    return {
        PATH: process.env.PATH,
        HOME: home,
        XDG_CONFIG_HOME: path.join(home, 'config'),
        XDG_CACHE_HOME: path.join(home, 'cache'),
        XDG_DATA_HOME: path.join(home, 'data'),
        ZORVIK_MODEL_DIR: path.join(process.env.ZORVIK_TEST_MODELS_DIR, 'tiny'),
        ZORVIK_CPU: '1',
        ...extra,
    };
}

// Every test's time limit in milliseconds (ZORVIK_TEST_TIMEOUT, in seconds, which ctest gives every test). A wait of
// the tests' own never ends before it: on a loaded machine a 12-megapixel erase takes minutes, and ctest's limit is
// the one backstop for a hang.
export const testLimitMs = (() => {
    const seconds = Number(process.env.ZORVIK_TEST_TIMEOUT);
    if (!(seconds > 0)) throw new Error('ZORVIK_TEST_TIMEOUT (seconds) is not set: run the tests through ctest');
    return seconds * 1000;
})();

// How long a test waits for a server to end once told to. Ending takes the server a few milliseconds of its own
// (and at most the 250 ms it gives a message being written): even on a machine busy many times over it ends within
// seconds, while a server that waits on something that never comes fails the test in minutes, not at ctest's limit.
export const endLimitMs = 120_000;

// Answers what `promise` settles with, or rejects with `what` once `ms` have passed.
export async function within(promise, ms, what) {
    let timer;
    const late = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what}: not within ${ms / 1000} s`)), ms);
    });
    try {
        return await Promise.race([promise, late]);
    } finally {
        clearTimeout(timer);
    }
}

// The SDK client with the tests' one request option: its own default gives up on a request after 60 s. Every request
// (connect's initialize, each callTool) goes through request(); a call's own options (a signal, a progress handler)
// are added to it.
export class TestClient extends Client {
    constructor() {
        super({ name: 'zorvik-tests', version: '1.0.0' });
    }

    request(request, resultSchema, options) {
        return super.request(request, resultSchema, { ...options, timeout: options?.timeout ?? testLimitMs });
    }
}

// Starts `command` through the SDK and completes initialize; answers the connected client and its stderr text.
export async function connectClient(command, args, env) {
    const transport = new StdioClientTransport({ command, args, env, stderr: 'pipe' });
    const stderr = [];
    transport.stderr?.on('data', (chunk) => stderr.push(chunk));
    const client = new TestClient();
    await client.connect(transport);
    return { client, transport, stderr: () => Buffer.concat(stderr).toString() };
}

// The server as a child process spoken to line by line. `next()` answers the next message it writes. `options`
// go to spawn (a uid and gid to run it as, for one); `args` are the command's (the server's, when the command is
// one that starts it, such as unshare).
export class RawServer {
    constructor(command, env, options = {}, args = []) {
        this.child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe'], ...options });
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

    // Waits for what the server promises, as long as the test may take: on a loaded machine a line of hundreds of
    // megabytes or the engine's first load can take minutes.
    async next(timeoutMs = testLimitMs) {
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

// The server with its standard output on a named pipe in `folder`, which the test reads like a client until
// stopReading(). From then on the test keeps the pipe open and full: every message the server writes waits for room
// that never comes, as with a client that stops reading.
export class StallingServer {
    constructor(command, env, folder) {
        const fifo = path.join(folder, 'stdout');
        execFileSync('mkfifo', [fifo]);
        // The test's end reads without blocking and can fill the pipe; the server's end is opened apart, so that
        // the server's writes still block.
        this.pipe = fs.openSync(fifo, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
        const serverEnd = fs.openSync(fifo, fs.constants.O_WRONLY);
        this.child = spawn(command, [], { env, stdio: ['pipe', serverEnd, 'pipe'] });
        fs.closeSync(serverEnd);
        this.child.stderr.resume();
        this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
        this.buffer = Buffer.alloc(0);
    }

    send(message) {
        this.child.stdin.write(JSON.stringify(message) + '\n');
    }

    // Answers the next message the server writes; waits for it as long as it takes.
    async next() {
        const chunk = Buffer.alloc(65536);
        for (let end; (end = this.buffer.indexOf(10)) < 0;) {
            try {
                const n = fs.readSync(this.pipe, chunk);
                this.buffer = Buffer.concat([this.buffer, chunk.subarray(0, n)]);
            } catch (error) {
                if (error.code !== 'EAGAIN') throw error;
                await new Promise((resolve) => setTimeout(resolve, 2));
            }
        }
        const end = this.buffer.indexOf(10);
        const line = this.buffer.subarray(0, end).toString();
        this.buffer = this.buffer.subarray(end + 1);
        return JSON.parse(line);
    }

    async request(id, method, params) {
        this.send({ jsonrpc: '2.0', id, method, params });
        return this.next();
    }

    // Fills the pipe to the brim, whatever its size.
    stopReading() {
        const filler = Buffer.alloc(65536, 0x20);
        for (;;) {
            try {
                fs.writeSync(this.pipe, filler);
            } catch (error) {
                if (error.code === 'EAGAIN') return;
                throw error;
            }
        }
    }

    // The bytes the server has read so far, from files and its input alike (/proc/<pid>/io); null where the
    // system does not say.
    bytesRead() {
        try {
            return Number(/^rchar: (\d+)$/m.exec(fs.readFileSync(`/proc/${this.child.pid}/io`, 'latin1'))[1]);
        } catch {
            return null;
        }
    }

    close() {
        this.child.kill('SIGKILL');
        fs.closeSync(this.pipe);
    }
}
