// zorvik-mcp when memory runs short, tried from outside: for each tool and each long-lived thread (the tool runner
// and the worker), every allocation the thread makes for one call is failed in turn (libzorvik-fail-alloc.so,
// preloaded, re-armed by a signal before each call), one round per allocation, many rounds per server. Every line
// the server writes is read until it ends, and the checks are: the server did not abort, every request got exactly
// one answer, the requests around the failed one were served as usual, and the files are what the answer says (a
// success wrote its output, an error left the old file as it was and wrote nothing new). A round that goes wrong
// retires its server, so that the next round starts on a fresh one.
//
// Environment: ZORVIK_MCP_BIN, ZORVIK_FAIL_ALLOC_LIB, ZORVIK_TEST_MODELS_DIR, ZORVIK_SCENE_PNG (as server.test.mjs).
// The reading thread is swept the same way on a tools/list, a tools/call and an initialize line (ZORVIK_OOM_ONLY=reader
// or reader:tools/list narrows to it).
// By hand: ZORVIK_OOM_ONLY=worker:erase_objects (a thread, a tool, or both) narrows the sweep, ZORVIK_OOM_JOBS sets how
// many servers run at once, ZORVIK_OOM_N=first-last sweeps those allocations only, and ZORVIK_OOM_KEEP=1 keeps the
// scratch folder of each failing run (with the server's stderr and the report, whose call stack says where the refused
// allocation was).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, it } from 'node:test';
import { serverEnvironment } from './mcp_client.mjs';

const bin = process.env.ZORVIK_MCP_BIN;
const preload = process.env.ZORVIK_FAIL_ALLOC_LIB;
const scene = process.env.ZORVIK_SCENE_PNG;
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-mcp-oom-'));
const only = process.env.ZORVIK_OOM_ONLY ?? '';
const jobs = Number(process.env.ZORVIK_OOM_JOBS ?? Math.max(1, Math.min(4, os.availableParallelism() >> 1)));
const keep = process.env.ZORVIK_OOM_KEEP === '1';
const armSignal = os.constants.signals.SIGUSR2;
let nServers = 0;

// The calls swept. Each writes into the round's folder `dir` (which holds photo.png and an old out.png) and says
// what its success must have written.
const tools = {
    find_objects: { args: (dir) => ({ image: path.join(dir, 'photo.png'), prompt: 'person' }), writes: () => [] },
    erase_objects: {
        args: (dir) => ({ image: path.join(dir, 'photo.png'), prompt: 'person', output: path.join(dir, 'out.png') }),
        writes: (dir, structured) => {
            assert.equal(structured.output, path.join(dir, 'out.png'));
            return [structured.output];
        },
    },
    // A link to the photo holds the default name: the result takes the next number and the photo stays as it is.
    'erase_objects to a default name': {
        name: 'erase_objects',
        prepare: (dir) => fs.symlinkSync(path.join(dir, 'photo.png'), path.join(dir, 'photo_erased.png')),
        args: (dir) => ({ image: path.join(dir, 'photo.png'), prompt: 'person' }),
        writes: (dir, structured) => {
            assert.equal(structured.output, path.join(dir, 'photo_erased_2.png'));
            return [structured.output];
        },
    },
    cut_out_objects: {
        args: (dir) => ({ image: path.join(dir, 'photo.png'), prompt: 'person', output: path.join(dir, 'out.png') }),
        writes: (dir, structured) => {
            assert.deepEqual(structured.outputs, [path.join(dir, 'out.png')]);
            return structured.outputs;
        },
    },
    erase_in_images: {
        args: (dir) => ({ images: [path.join(dir, 'photo.png')], prompt: 'person', output_dir: path.join(dir, 'batch') }),
        writes: (dir, structured) => {
            assert.equal(structured.files.length, 1);
            const file = structured.files[0];
            return file.output === null ? [] : [file.output];
        },
    },
};

const oldOutput = Buffer.from('the old output, which an error leaves as it was\n');

// The server's environment: everything it reads lies in this test's own folder.
function environment(extra = {}) {
    return serverEnvironment(home, extra);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One server. The waits have no time limit of their own: ctest's limit is the backstop for a hang, and a server
// that ends ends every wait.
class Server {
    constructor(thread, scratch) {
        this.scratch = scratch;
        fs.mkdirSync(scratch); // before the server starts: the preloaded library opens its report there
        this.report = path.join(scratch, 'report');
        this.nthFile = path.join(scratch, 'nth');
        this.countFile = path.join(scratch, 'count');
        this.child = spawn(bin, [], {
            env: environment({
                LD_PRELOAD: preload,
                ZORVIK_FAIL_ALLOC_THREAD: thread,
                ZORVIK_FAIL_ALLOC_ARM_SIGNAL: String(armSignal),
                ZORVIK_FAIL_ALLOC_NTH_FILE: this.nthFile,
                ZORVIK_FAIL_ALLOC_REPORT: this.report,
                ZORVIK_FAIL_ALLOC_COUNT: this.countFile,
                ZORVIK_FAIL_ALLOC_BACKTRACE: '1',
            }),
            stdio: ['pipe', 'pipe', 'pipe'],
        });
        this.answers = new Map(); // id -> every answer to it, in order
        this.asked = [];
        this.badLines = [];
        this.stderr = '';
        this.changed = () => {};
        this.nextId = 1;
        let buffer = '';
        this.child.stdout.setEncoding('utf8');
        this.child.stdout.on('data', (chunk) => {
            buffer += chunk;
            for (let end; (end = buffer.indexOf('\n')) >= 0; buffer = buffer.slice(end + 1)) {
                const line = buffer.slice(0, end);
                let message;
                try {
                    message = JSON.parse(line);
                } catch {
                    this.badLines.push(line);
                    continue;
                }
                if (message.id === undefined) continue; // progress
                if (!this.answers.has(message.id)) this.answers.set(message.id, []);
                this.answers.get(message.id).push(message);
            }
            this.changed();
        });
        this.child.stderr.setEncoding('utf8');
        this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
        this.child.stdin.on('error', () => {}); // a server that aborted closes its end
        this.exit = new Promise((resolve) => this.child.on('close', (code, signal) => {
            this.ended = { code, signal };
            this.changed();
            resolve(this.ended);
        }));
    }

    send(message) {
        if (message.id !== undefined) this.asked.push(message.id);
        if (!this.ended) this.child.stdin.write(JSON.stringify(message) + '\n');
    }

    request(method, params) {
        const id = this.nextId++;
        this.send({ jsonrpc: '2.0', id, method, params });
        return id;
    }

    call(name, args) {
        return this.request('tools/call', { name, arguments: args });
    }

    // Waits until every id in `wanted` is answered or the server has ended.
    async answered(...wanted) {
        while (!this.ended && !wanted.every((id) => this.answers.has(id))) {
            await new Promise((resolve) => { this.changed = resolve; });
        }
    }

    reportText() {
        return fs.existsSync(this.report) ? fs.readFileSync(this.report, 'utf8') : '';
    }

    // Fails the n-th allocation from now on (none for 0), once the process has taken the signal.
    async arm(n) {
        fs.writeFileSync(this.nthFile, String(n));
        const before = this.reportText().split('armed\n').length;
        this.child.kill(armSignal);
        while (!this.ended && this.reportText().split('armed\n').length === before) await sleep(2);
    }

    counted() {
        return fs.existsSync(this.countFile) ? Number(fs.readFileSync(this.countFile, 'utf8').trim()) : 0;
    }

    // Starts the session and the worker and loads the networks, on a photo of its own.
    async warmUp() {
        const warm = path.join(this.scratch, 'warm.png');
        fs.copyFileSync(scene, warm);
        this.warm = warm;
        const ids = [this.request('initialize', {
            protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'oom', version: '1' } })];
        this.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
        ids.push(this.call('find_objects', { image: warm, prompt: 'person' }));
        await this.answered(...ids);
        return ids;
    }

    async end() {
        this.child.stdin.end();
        return this.exit;
    }
}

const ok = (answer) => answer !== undefined && answer.result !== undefined && answer.result.isError !== true;

// One round on a running server: the n-th allocation of the thread during the target call refused (none for 0),
// a call queued behind it, then a ping and a call sent after both were answered. Answers the ids it asked and what
// is wrong with the answers and the files (as sentences; the server's end is judged later).
async function round(server, tool, n) {
    const dir = path.join(server.scratch, `round-${n}`);
    fs.mkdirSync(dir);
    fs.copyFileSync(scene, path.join(dir, 'photo.png'));
    fs.writeFileSync(path.join(dir, 'out.png'), oldOutput);
    fs.mkdirSync(path.join(dir, 'batch'));
    const reportBefore = server.reportText().length;
    await server.arm(n);
    tools[tool].prepare?.(dir);
    const target = server.call(tools[tool].name ?? tool, tools[tool].args(dir));
    const queued = n === 0 ? null : server.call('find_objects', { image: server.warm, prompt: 'person' });
    await server.answered(target, ...(queued === null ? [] : [queued]));
    const counted = server.counted();
    const ids = [target, queued];
    if (n !== 0) {
        ids.push(server.request('ping', {}), server.call('find_objects', { image: server.warm, prompt: 'person' }));
        await server.answered(...ids.slice(2));
    }
    const asked = ids.filter((id) => id !== null);
    const found = [];
    if (!server.ended) {
        // One refused allocation costs the call it fell in at most (the target, or the queued call when the target
        // made fewer allocations this time): the others are served as usual.
        const failed = asked.filter((id) => server.answers.get(id)?.length === 1 && !ok(server.answers.get(id)[0]));
        for (const id of failed) {
            if (![target, queued].includes(id) || failed.length > 1) {
                found.push(`request ${id} failed: ${JSON.stringify(server.answers.get(id)[0])}`);
            }
        }
        found.push(...fileFaults(tool, dir, server.answers.get(target)?.[0]));
    }
    const report = server.reportText().slice(reportBefore);
    return { n, asked, found, counted, fired: /^failed /m.test(report), report };
}

// What is wrong with the files after the target's answer: a success wrote its output, an error left the old file
// as it was and wrote nothing new.
function fileFaults(tool, dir, answer) {
    const found = [];
    if (answer === undefined) return found;
    let written = [];
    if (ok(answer)) {
        try {
            written = tools[tool].writes(dir, answer.result.structuredContent);
        } catch (error) {
            found.push(`the success answer does not say what it wrote: ${error.message}`);
        }
        for (const file of written) {
            if (!fs.existsSync(file) || fs.readFileSync(file).subarray(1, 4).toString() !== 'PNG') {
                found.push(`the answer says ${file} was written, but it is not a PNG there`);
            }
        }
    }
    const out = path.join(dir, 'out.png');
    if (!written.includes(out) && !fs.readFileSync(out).equals(oldOutput)) {
        found.push(`out.png was changed, but the answer is ${JSON.stringify(answer.result ?? answer.error)}`);
    }
    const batch = fs.readdirSync(path.join(dir, 'batch')).map((name) => path.join(dir, 'batch', name));
    const numbered = fs.readdirSync(dir).filter((name) => /^photo_erased_\d+\.png$/.test(name))
        .map((name) => path.join(dir, name));
    const stray = [...batch, ...numbered].filter((file) => !written.includes(file));
    const photo = fs.readFileSync(path.join(dir, 'photo.png'));
    if (!photo.equals(fs.readFileSync(scene))) found.push('the photo was replaced');
    if (stray.length > 0) found.push(`files written that the answer does not name: ${stray.join(', ')}`);
    return found;
}

// What is wrong with a server's life as a whole: how it ended, and whether each request got exactly one answer
// (a second one may come late, after its round was judged).
function serverFaults(server) {
    const found = [];
    const { ended } = server;
    if (ended.code !== 0 || ended.signal !== null) found.push(`the server ended with ${JSON.stringify(ended)}`);
    if (/terminate called/.test(server.stderr)) found.push('the server called terminate');
    if (server.badLines.length > 0) found.push(`lines that are not JSON: ${server.badLines.join(' | ')}`);
    for (const id of server.asked) {
        const got = server.answers.get(id) ?? [];
        if (got.length !== 1) found.push(`request ${id} got ${got.length} answers: ${JSON.stringify(got)}`);
    }
    for (const id of server.answers.keys()) {
        if (!server.asked.includes(id)) found.push(`an answer to ${id}, which was never asked`);
    }
    return found;
}

// Sweeps `ns` on servers of its own, one after the other: a server serves round after round until one goes wrong
// (then the next round gets a new server, so that each fault is seen where it happens). Answers the rounds with
// their faults.
async function sweep(thread, tool, ns, play = round) {
    const results = [];
    let server = null;
    const retire = async () => {
        await server.end();
        const lifeFaults = serverFaults(server);
        const mine = results.filter((r) => r.server === server);
        for (const r of mine) {
            const own = lifeFaults.filter((f) => r.asked.some((id) => f.startsWith(`request ${id} `)));
            r.found.push(...own);
        }
        // Faults of the server as a whole belong to the last round it served.
        const general = lifeFaults.filter((f) => !f.startsWith('request '));
        if (general.length > 0 && mine.length > 0) mine[mine.length - 1].found.push(...general);
        if (mine.every((r) => r.found.length === 0) && !keep) fs.rmSync(server.scratch, { recursive: true, force: true });
        server = null;
    };
    for (const n of ns) {
        if (server === null) {
            server = new Server(thread, path.join(home, `server-${++nServers}`));
            const warmIds = await server.warmUp();
            if (!warmIds.every((id) => ok(server.answers.get(id)?.[0]))) {
                throw new Error(`the warm-up failed: ${JSON.stringify([...server.answers.values()])}\n${server.stderr}`);
            }
        }
        const result = { ...(await play(server, tool, n)), server };
        results.push(result);
        if (server.ended || result.found.length > 0) await retire();
    }
    if (server !== null) await retire();
    return results.map(({ server: s, ...r }) => ({ ...r, stderr: s.stderr }));
}

// The lines the reading thread (the process's first thread, named as the program) is swept on: it reads each line,
// answers what needs no engine, and hands calls over to the runner.
const readerThread = path.basename(bin).slice(0, 15);
const readerLines = {
    'tools/list': (server) => server.request('tools/list', {}),
    'tools/call': (server) => server.call('find_objects', { image: server.warm, prompt: 'person' }),
    initialize: (server) => server.request('initialize', {
        protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'oom', version: '1' } }),
};

// The answer the reading thread gives a line it ran out of memory for (or the runner's to a call it could not take).
const outOfMemory = (answer) => (answer.error?.code === -32603 && answer.error.message === 'out of memory') ||
    (answer.result?.isError === true && answer.result.content?.[0]?.text === 'out of memory');

// One round on the reading thread: the n-th allocation it makes for one line refused (none for 0), then a ping and
// a call sent once that line is answered. Each must be answered once, as usual or "out of memory" for the one the
// refusal fell in.
async function readerRound(server, kind, n) {
    const reportBefore = server.reportText().length;
    await server.arm(n);
    const target = readerLines[kind](server);
    await server.answered(target);
    const counted = server.counted();
    const asked = [target];
    if (n !== 0) {
        asked.push(server.request('ping', {}), server.call('find_objects', { image: server.warm, prompt: 'person' }));
        await server.answered(...asked);
    }
    const found = [];
    if (!server.ended) {
        const failed = asked.filter((id) => server.answers.get(id)?.length === 1 && !ok(server.answers.get(id)[0]));
        for (const id of failed) {
            const answer = server.answers.get(id)[0];
            if (!outOfMemory(answer) || failed.length > 1) found.push(`request ${id} failed: ${JSON.stringify(answer)}`);
        }
    }
    const report = server.reportText().slice(reportBefore);
    return { n, asked, found, counted, fired: /^failed /m.test(report), report };
}

// Faults still open, swept and printed but not failing the run, as 'thread:tool': 'what is wrong'.
const stillOpen = {};

// ZORVIK_OOM_SHARD=k/n keeps every n-th sweep from the k-th (1 to n) of the whole list, so that the suite can run
// the sweeps as several tests, each well within its time limit on two processors, at once where there are more.
const [shard, shards] = (process.env.ZORVIK_OOM_SHARD ?? '1/1').split('/').map(Number);
if (!(shards >= 1 && shard >= 1 && shard <= shards)) throw new Error('ZORVIK_OOM_SHARD is k/n, 1 <= k <= n');
const threads = ['mcp-tools', 'worker'];
const allCases = threads.flatMap((thread) => Object.keys(tools).map((tool) => ({ thread, tool })));
const allReaderCases = Object.keys(readerLines);
const inShard = (index) => index % shards === shard - 1;

const cases = allCases.filter((c, index) => inShard(index))
    .filter(({ thread, tool }) => only === '' || only.split(':').every((part) => part === thread || part === tool));

const readerCases = allReaderCases.filter((kind, index) => inShard(allCases.length + index))
    .filter((kind) => only === '' || only.split(':').every((part) => part === 'reader' || part === kind));

describe('zorvik-mcp when an allocation fails', { concurrency: 1 }, () => {
    after(() => {
        if (!keep) fs.rmSync(home, { recursive: true, force: true });
    });

    for (const { thread, tool } of cases) {
        const todo = stillOpen[`${thread}:${tool}`] ?? false;
        it(`${tool}: every allocation of the ${thread} thread in turn`, { todo }, async () => {
            // How many allocations the call makes on the thread, counted in a round where none fails.
            const [counting] = await sweep(thread, tool, [0]);
            assert.deepEqual(counting.found, [], 'the round that counts');
            assert.ok(counting.counted > 0, `the ${thread} thread made no allocation for ${tool}`);
            const [first, last] = (process.env.ZORVIK_OOM_N ?? `1-${counting.counted}`).split('-').map(Number);
            const all = Array.from({ length: last - first + 1 }, (_, k) => first + k);
            // Dealt out in turn, so that each server gets early and late allocations alike.
            const slices = Array.from({ length: jobs }, (_, j) => all.filter((_, k) => k % jobs === j));
            const outcomes = (await Promise.all(slices.map((ns) => sweep(thread, tool, ns)))).flat()
                .sort((x, y) => x.n - y.n);
            const failing = outcomes.filter((o) => o.found.length > 0);
            // A round up to the count asks for an allocation that the call (or the requests after it, when the
            // call made fewer this time) makes, so the preload must have refused it: a round that refused nothing
            // tried nothing, and a sweep of such rounds would pass whatever the server does.
            const unrefused = outcomes.filter((o) => !o.fired && o.n <= counting.counted).map((o) => o.n);
            const summary = `${tool} on ${thread}: ${counting.counted} allocations counted, ` +
                `${outcomes.filter((o) => o.fired).length} refused in turn, ${failing.length} rounds with faults` +
                (failing.length > 0 ? ` (n = ${failing.map((o) => o.n).join(' ')})` : '');
            console.log(summary);
            for (const o of failing) console.log(`  n = ${o.n}: ${o.found.join('; ').slice(0, 400)}`);
            const shown = failing[0];
            assert.equal(failing.length, 0, shown === undefined ? summary
                : `${summary}\nfirst: n = ${shown.n}: ${shown.found.join('; ')}\nreport:\n${shown.report}\n` +
                  `stderr:\n${shown.stderr.slice(-4000)}`);
            assert.deepEqual(unrefused, [], `${summary}\nrounds whose allocation was never refused`);
        });
    }

    for (const kind of readerCases) {
        it(`a ${kind} line: every allocation of the reading thread in turn`, async () => {
            const [counting] = await sweep(readerThread, kind, [0], readerRound);
            assert.deepEqual(counting.found, [], 'the round that counts');
            assert.ok(counting.counted > 0, `the reading thread made no allocation for a ${kind} line`);
            const [first, last] = (process.env.ZORVIK_OOM_N ?? `1-${counting.counted}`).split('-').map(Number);
            const all = Array.from({ length: last - first + 1 }, (_, k) => first + k);
            const slices = Array.from({ length: jobs }, (_, j) => all.filter((_, k) => k % jobs === j));
            const outcomes = (await Promise.all(slices.map((ns) => sweep(readerThread, kind, ns, readerRound))))
                .flat().sort((x, y) => x.n - y.n);
            // Each round refused what it asked for: a round that refused nothing tried nothing.
            const idle = outcomes.filter((o) => !o.fired).map((o) => o.n);
            const failing = outcomes.filter((o) => o.found.length > 0);
            const summary = `a ${kind} line on the reading thread: ${counting.counted} allocations counted, ` +
                `${outcomes.length - idle.length} refused in turn, ${failing.length} rounds with faults` +
                (failing.length > 0 ? ` (n = ${failing.map((o) => o.n).join(' ')})` : '');
            console.log(summary);
            const shown = failing[0];
            assert.equal(failing.length, 0, shown === undefined ? summary
                : `${summary}\nfirst: n = ${shown.n}: ${shown.found.join('; ')}\nreport:\n${shown.report}\n` +
                  `stderr:\n${shown.stderr.slice(-4000)}`);
            assert.deepEqual(idle, [], `rounds that refused nothing: ${summary}`);
        });
    }
});
