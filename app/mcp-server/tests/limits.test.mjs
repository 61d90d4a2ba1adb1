// zorvik-mcp under the limits a user's machine may set: every call is answered when the system refuses a thread
// (a cap on the user's processes, RLIMIT_NPROC) or the room for one (a cap on the address space, RLIMIT_AS), an
// answer that fails for want of threads says what could not start, and once the limit is lifted the same server
// serves. Each case runs with the engine's pool at 1, 2, 8 and 32 threads (ZORVIK_THREADS), whatever the machine.
//
// The process cap counts every process and thread of the user: the server runs as a user of its own, one with no
// other process, which needs root (the suite runs as root; elsewhere that part is skipped). Its copy of the server,
// the networks and its home lie in a folder of the system's /tmp that this user can reach.
//
// Environment: ZORVIK_MCP_BIN, ZORVIK_TEST_MODELS_DIR (stand-in networks), ZORVIK_SCENE_PNG (96 x 64; "person" finds
// its bright third).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, it } from 'node:test';
import { RawServer, serverEnvironment } from './mcp_client.mjs';

const bin = process.env.ZORVIK_MCP_BIN;
const scene = process.env.ZORVIK_SCENE_PNG;
const asRoot = process.getuid() === 0;
const pools = [1, 2, 8, 32];
const mib = 1024 * 1024;
// One answer's wait: far beyond a call on the stand-in networks on a busy machine (seconds), far below the test's
// limit, so that a call that is never answered fails this test in minutes.
const answerMs = 180_000;

// Everything the server reads or writes, reachable by any user.
const root = fs.mkdtempSync(path.join(asRoot ? '/tmp' : os.tmpdir(), 'zorvik-mcp-limits-'));
fs.chmodSync(root, 0o755);
after(() => fs.rmSync(root, { recursive: true, force: true }));

const server = path.join(root, 'zorvik-mcp');
fs.copyFileSync(bin, server);
fs.chmodSync(server, 0o755);
fs.copyFileSync(path.join(path.dirname(bin), 'libonnxruntime.so.1'), path.join(root, 'libonnxruntime.so.1'));
const models = path.join(root, 'models');
fs.cpSync(path.join(process.env.ZORVIK_TEST_MODELS_DIR, 'tiny'), models, { recursive: true });
const photo = path.join(root, 'photo.png');
fs.copyFileSync(scene, photo);
fs.chmodSync(photo, 0o644);

// A uid that owns no process now (the first free one from 61000 up): the process cap then counts this server alone.
function freeUid() {
    const owners = new Set();
    for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
        try {
            owners.add(fs.statSync(`/proc/${pid}`).uid);
        } catch {
            // ended meanwhile
        }
    }
    let uid = 61000;
    while (owners.has(uid)) uid++;
    return uid;
}

let nHomes = 0;

// A home of its own for one server, owned by `uid`.
function homeFor(uid) {
    const home = path.join(root, `home-${++nHomes}`);
    fs.mkdirSync(home);
    if (uid !== undefined) fs.chownSync(home, uid, uid);
    return home;
}

// The server started through `prlimit <limits> -- zorvik-mcp`, initialized.
async function startLimited(pool, limits, uid) {
    const home = homeFor(uid);
    const env = serverEnvironment(home, { ZORVIK_MODEL_DIR: models, ZORVIK_THREADS: String(pool) });
    const script = path.join(home, 'run.sh');
    fs.writeFileSync(script, `#!/bin/sh\nexec prlimit ${limits.join(' ')} -- ${server}\n`, { mode: 0o755 });
    const raw = new RawServer(script, env, uid === undefined ? {} : { uid, gid: uid });
    raw.home = home;
    raw.nextId = 1;
    const init = await raw.request(raw.nextId++, 'initialize',
        { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'limits', version: '0' } });
    assert.ok(init.result, `initialize: ${JSON.stringify(init)}`);
    raw.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    return raw;
}

// Calls a tool and answers its result; fails when no answer comes in answerMs.
async function call(raw, name, args, what) {
    raw.send({ jsonrpc: '2.0', id: raw.nextId++, method: 'tools/call', params: { name, arguments: args } });
    const answer = await raw.next(answerMs).catch(() => assert.fail(`${what}: ${name} was not answered`));
    assert.ok(answer.result, `${what}: ${name} answered ${JSON.stringify(answer)}`);
    return answer.result;
}

const textOf = (result) => result.content[0].text;

// The find and the erase of the scene's bright third, each answered. `mayFail` names the failures this limit may
// cause (an answer that fails otherwise fails the test); answers whether both succeeded.
async function findAndErase(raw, what, mayFail) {
    const output = path.join(raw.home, 'erased.png');
    let served = true;
    for (const [name, args] of [['find_objects', { image: photo, prompt: 'person' }],
        ['erase_objects', { image: photo, prompt: 'person', output }]]) {
        const result = await call(raw, name, args, what);
        if (result.isError) {
            assert.match(textOf(result), mayFail, `${what}: ${name}`);
            served = false;
        } else if (name === 'erase_objects') {
            assert.equal(result.structuredContent.output, output, `${what}: ${textOf(result)}`);
            assert.ok(fs.statSync(output).size > 0, `${what}: the erased photo is written`);
            fs.rmSync(output);
        } else {
            assert.equal(result.structuredContent.objects.length > 0, true, `${what}: ${textOf(result)}`);
        }
    }
    return served;
}

// Lifts a soft limit of the running server to its hard limit, as the server's own user (`uid`, when it has one): the
// tests leave hard limits as they were, and change no other user's process, since either may need a capability
// that root in a container lacks.
function lift(pid, option, name, uid) {
    const line = fs.readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith(name));
    const hard = line.slice(26).trim().split(/\s+/)[1];
    execFileSync('prlimit', ['--pid', String(pid), `--${option}=${hard}:`], uid === undefined ? {} : { uid, gid: uid });
}

function statusBytes(pid, key) {
    const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${key}:`));
    return Number(line.split(/\s+/)[1]) * 1024;
}

const couldNotStart = /could not start (1 processing thread|\d+ processing threads|the tool runner|the worker): Resource temporarily unavailable \(os error 11\)\.$/;

describe('zorvik-mcp under limits', { timeout: 840_000 }, () => {
    it('answers an erase as its first call under a cap of its address space, and serves once it is lifted', async () => {
        for (const pool of pools) {
            for (const room of [8, 16, 24]) {
                const what = `pool ${pool}, room ${room} MiB`;
                const raw = await startLimited(pool, [], undefined);
                try {
                    const cap = statusBytes(raw.child.pid, 'VmSize') + room * mib;
                    execFileSync('prlimit', ['--pid', String(raw.child.pid), `--as=${cap}:`]);
                    const output = path.join(raw.home, 'first.png');
                    const first = await call(raw, 'erase_objects', { image: photo, prompt: 'person', output }, what);
                    if (first.isError) {
                        assert.match(textOf(first), /out of memory|could not start/, `${what}: ${textOf(first)}`);
                    }
                    lift(raw.child.pid, 'as', 'Max address space');
                    assert.equal(await findAndErase(raw, `${what}, lifted`, /^$/), true, what);
                } finally {
                    raw.kill();
                }
            }
        }
    });

    it('answers every call under a cap on the user\'s processes, says what could not start, and serves once it is lifted',
        { skip: asRoot ? false : 'needs root to run the server as a user with no other process' }, async () => {
            for (const pool of pools) {
                let servedFrom = null;
                for (const nproc of [4, 5, 6, 8, 12, 16, 24, 40, 48]) {
                    const what = `pool ${pool}, nproc ${nproc}`;
                    const uid = freeUid();
                    const raw = await startLimited(pool, [`--nproc=${nproc}:`], uid);
                    try {
                        const served = await findAndErase(raw, what, couldNotStart);
                        if (served) servedFrom ??= nproc;
                        // A limit that held a thread back may lift: the same server then serves.
                        lift(raw.child.pid, 'nproc', 'Max processes', uid);
                        assert.equal(await findAndErase(raw, `${what}, lifted`, /^$/), true, what);
                    } finally {
                        raw.kill();
                    }
                }
                // The main, signal, tool and worker threads, the pool's and a few of a split's: all fit in 48.
                assert.ok(servedFrom !== null && servedFrom <= pool + 16, `pool ${pool} served from nproc ${servedFrom}`);
            }
        });
});
