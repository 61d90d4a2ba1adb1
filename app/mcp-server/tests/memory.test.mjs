// A long-lived zorvik-mcp needs no more memory for a call than a fresh one: the same erase repeated, an erase after
// a larger photo's, and erase_in_images after a find and an erase, measured from outside the process.
//
// A call's peak is the server's peak resident size (VmHWM) over the call, reset just before it by writing 5 to
// /proc/<pid>/clear_refs, so that what earlier calls left resident counts as the call's, less the pages of files
// resident after it (the libraries' code, which the system may drop and read again under memory pressure from the
// other tests); the address space is VmPeak, which only grows, so repeating one call must leave it where the first
// left it. Both are the kernel's own counts, not samples.
//
// Environment: ZORVIK_MCP_BIN, ZORVIK_TEST_MODELS_DIR (stand-in networks), ZORVIK_PHOTO_12MP (a 4000 x 3000 JPEG
// with a bright third that "person" finds).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, describe, it } from 'node:test';
import { RawServer, serverEnvironment } from './mcp_client.mjs';

const bin = process.env.ZORVIK_MCP_BIN;
const photo12 = process.env.ZORVIK_PHOTO_12MP;
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-mcp-memory-'));
const outDir = path.join(home, 'out');
fs.mkdirSync(outDir);

// A used server may need this much more than a fresh one for the same call.
const tolerance = 1.10;

// The server's environment: everything it reads lies in this test's own folder.
function environment(extra = {}) {
    return serverEnvironment(home, extra);
}

// A 6000 x 4000 grey PNG (24 megapixels), made here: larger than the 12-megapixel photo in every buffer.
function largeGreyPng(file) {
    const width = 6000;
    const height = 4000;
    const table = Array.from({ length: 256 }, (_, n) => {
        let c = n;
        for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
        return c >>> 0;
    });
    const crc = (bytes) => {
        let c = 0xffffffff;
        for (const b of bytes) c = table[(c ^ b) & 0xff] ^ (c >>> 8);
        return (c ^ 0xffffffff) >>> 0;
    };
    const chunk = (type, data) => {
        const typed = Buffer.concat([Buffer.from(type), data]);
        const head = Buffer.alloc(4);
        head.writeUInt32BE(data.length);
        const sum = Buffer.alloc(4);
        sum.writeUInt32BE(crc(typed));
        return Buffer.concat([head, typed, sum]);
    };
    const header = Buffer.alloc(13);
    header.writeUInt32BE(width, 0);
    header.writeUInt32BE(height, 4);
    header[8] = 8; // bits per sample; colour type 0 (grey), deflate, no filter, no interlace
    const rows = Buffer.alloc((width + 1) * height, 140);
    for (let y = 0; y < height; y++) rows[y * (width + 1)] = 0; // filter type: none
    fs.writeFileSync(file, Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
        chunk('IHDR', header), chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]));
}

// Kibibytes of a field of the server's /proc status.
function statusKib(server, key) {
    const line = fs.readFileSync(`/proc/${server.child.pid}/status`, 'utf8').split('\n')
        .find((l) => l.startsWith(`${key}:`));
    return Number(line.split(/\s+/)[1]);
}

class MeasuredServer {
    constructor() {
        this.server = new RawServer(bin, environment());
        this.nextId = 1;
    }

    async start() {
        const init = await this.server.request(this.nextId++, 'initialize',
            { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'memory', version: '0' } });
        assert.ok(init.result, 'initialized');
        this.server.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
        return this;
    }

    // Calls a tool, which must succeed; answers its peak resident size in KiB and the address space ever held.
    async call(name, args) {
        fs.writeFileSync(`/proc/${this.server.child.pid}/clear_refs`, '5');
        const answer = await this.server.request(this.nextId++, 'tools/call', { name, arguments: args });
        assert.equal(answer.result?.isError, false, `${name}: ${JSON.stringify(answer)}`);
        if (name === 'erase_in_images') {
            const { files } = JSON.parse(answer.result.content[0].text);
            assert.ok(files.every((f) => f.output !== null), `${name}: ${answer.result.content[0].text}`);
        }
        return {
            resident: statusKib(this.server, 'VmHWM') - statusKib(this.server, 'RssFile'),
            addressSpace: statusKib(this.server, 'VmPeak'),
        };
    }

    erase(image, extra = {}) {
        return this.call('erase_objects', { image, prompt: 'person', output: path.join(outDir, 'erased.png'), ...extra });
    }

    async close() {
        await this.server.endInput();
    }
}

const mib = (kib) => `${Math.round(kib / 1024)} MiB`;

function assertWithin(used, fresh, what) {
    assert.ok(used <= fresh * tolerance, `${what}: ${mib(used)} in a used server, ${mib(fresh)} in a fresh one`);
}

describe('zorvik-mcp memory', { timeout: 840000 }, () => {
    const large = path.join(home, 'large.png');
    largeGreyPng(large);
    const largeBox = { box: [1000, 1000, 4000, 3000], prompt: undefined };

    after(() => {
        fs.rmSync(home, { recursive: true, force: true });
    });

    it('erases the same photo again, and after a larger one, within the memory of the first erase', async () => {
        const server = await new MeasuredServer().start();
        try {
            const first = await server.erase(photo12);
            const second = await server.erase(photo12);
            await server.erase(large, largeBox);
            const afterLarge = await server.erase(photo12);
            const again = await server.erase(photo12);
            const sizes = [first, second, afterLarge, again].map((p) => mib(p.resident)).join(', ');
            console.log(`# erase peaks of the 12 MP photo: ${sizes}`);
            assertWithin(second.resident, first.resident, 'the second erase');
            assertWithin(afterLarge.resident, first.resident, 'an erase after a larger photo');
            assertWithin(again.resident, first.resident, 'the erase after that');
            assertWithin(second.addressSpace, first.addressSpace, 'address space after the second erase');
        } finally {
            await server.close();
        }
    });

    it('runs erase_in_images after a find and an erase within the memory of a fresh server', async () => {
        const batch = { images: [photo12], prompt: 'person', output_dir: outDir };
        const fresh = await new MeasuredServer().start();
        let freshPeak;
        try {
            freshPeak = await fresh.call('erase_in_images', batch);
        } finally {
            await fresh.close();
        }
        const used = await new MeasuredServer().start();
        try {
            await used.call('find_objects', { image: photo12, prompt: 'person' });
            const afterFind = await used.call('erase_in_images', batch);
            await used.erase(photo12);
            const afterErase = await used.call('erase_in_images', batch);
            console.log(`# erase_in_images peaks: fresh ${mib(freshPeak.resident)}, after a find ` +
                `${mib(afterFind.resident)}, after an erase ${mib(afterErase.resident)}`);
            assertWithin(afterFind.resident, freshPeak.resident, 'erase_in_images after a find');
            assertWithin(afterErase.resident, freshPeak.resident, 'erase_in_images after an erase');
        } finally {
            await used.close();
        }
    });
});
