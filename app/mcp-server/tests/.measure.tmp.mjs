import fs from 'node:fs';
import { RawServer } from './mcp_client.mjs';
const bin = process.argv[2];
const env = { PATH: process.env.PATH, HOME: '/tmp/mcpb', ZORVIK_CPU: '1' };
const mib = 1 << 20;
const hwm = (s) => Math.round(Number(/VmHWM:\s*(\d+) kB/.exec(fs.readFileSync(`/proc/${s.child.pid}/status`, 'utf8'))[1]) / 1024);
async function answerOrExit(server, ms = 120000) {
    return Promise.race([server.next(ms).then((m) => JSON.stringify(m).slice(0, 140)), server.exited.then((e) => `exited ${JSON.stringify(e)}`)]);
}
for (const [label, build] of [
    ['100,000-deep arrays', () => `{"jsonrpc":"2.0","id":3,"method":"ping","params":{"a":${'['.repeat(100000)}${']'.repeat(100000)}}}`],
    ['100,000-deep objects', () => `{"jsonrpc":"2.0","id":3,"method":"ping","params":{"a":${'{"a":'.repeat(100000)}1${'}'.repeat(100000)}}}`],
]) {
    const s = new RawServer(bin, env);
    const t0 = Date.now();
    s.send(build());
    const a = await answerOrExit(s);
    console.log(`${label}: ${a} after ${Date.now() - t0} ms`);
    s.kill();
}
for (const size of [50, 300]) {
    const s = new RawServer(bin, env);
    await new Promise((r) => setTimeout(r, 200));
    const t0 = Date.now();
    s.child.stdin.write('{"jsonrpc":"2.0","id":3,"method":"ping","params":{"p":"');
    const piece = Buffer.alloc(mib, 'x');
    for (let k = 0; k < size; ++k) s.child.stdin.write(piece);
    s.send('"}}');
    const a = await answerOrExit(s);
    const ms = Date.now() - t0;
    const ping = await s.request(9, 'ping', {}).then(() => 'answers the next ping').catch(() => 'no answer after');
    console.log(`${size} MiB line: ${a} after ${ms} ms, peak memory ${hwm(s)} MiB, ${ping}`);
    s.kill();
}
process.exit(0);
