// zorvik-mcp over stdio on the engine's stand-in networks: version negotiation, the tool list, each tool with the
// files it writes, the errors a client can act on, protocol faults, a cancelled batch and the end of input.
//
// Environment: ZORVIK_MCP_BIN, ZORVIK_TEST_MODELS_DIR (stand-in networks), ZORVIK_SCENE_PNG (96 x 64: bright,
// grey and dark thirds; "person" finds the bright one; scene-portrait.jpg beside it holds the same thirds stored
// sideways with EXIF Orientation 6), ZORVIK_SCENE_P3_JPG (the same scene as a JPEG carrying the colour profile
// ZORVIK_P3_ICC), ZORVIK_PHOTO_12MP (a 4000 x 3000 JPEG for the timings).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, describe, it } from 'node:test';
import { InMemoryTransport } from '@modelcontextprotocol/sdk/inMemory.js';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';
import { connectClient, endLimitMs, RawServer, serverEnvironment, StallingServer, TestClient, testLimitMs, within }
    from './mcp_client.mjs';

const bin = process.env.ZORVIK_MCP_BIN;
const scene = process.env.ZORVIK_SCENE_PNG;
const sceneP3 = process.env.ZORVIK_SCENE_P3_JPG;
const p3Profile = process.env.ZORVIK_P3_ICC;
const photo12 = process.env.ZORVIK_PHOTO_12MP;
const portrait = path.join(path.dirname(scene), 'scene-portrait.jpg');
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-mcp-'));
let nFolders = 0;

// The server's environment: everything it reads lies in this test's own folder.
function environment(extra = {}) {
    return serverEnvironment(home, extra);
}

// A new folder holding copies of `files` ({name: source}); answers its path.
function folderWith(files) {
    const dir = path.join(home, `work-${++nFolders}`);
    fs.mkdirSync(dir);
    for (const [name, source] of Object.entries(files)) fs.copyFileSync(source, path.join(dir, name));
    return dir;
}

// The preview folders of the server with process id `pid` under `previews`: `{pid}-{16 hexadecimal digits}`.
const foldersOf = (previews, pid) => fs.readdirSync(previews).filter((name) => new RegExp(`^${pid}-[0-9a-f]{16}$`).test(name));

const sha = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// Width, height and colour type from a PNG's header.
function pngHeader(file) {
    const bytes = fs.readFileSync(file);
    assert.equal(bytes.subarray(1, 4).toString(), 'PNG', `${file} is a PNG`);
    return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), colourType: bytes[25] };
}

// The colour profile in a PNG's iCCP chunk (name, zero, compression method, zlib stream), or null.
function pngProfile(file) {
    const bytes = fs.readFileSync(file);
    for (let at = 8; at + 8 <= bytes.length;) {
        const length = bytes.readUInt32BE(at);
        const data = bytes.subarray(at + 8, at + 8 + length);
        const type = bytes.subarray(at + 4, at + 8).toString();
        if (type === 'iCCP') return zlib.inflateSync(data.subarray(data.indexOf(0) + 2));
        at += 12 + length;
    }
    return null;
}

const textOf = (result) => result.content[0].text;

const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
});

// One PNG chunk: length, type, data and CRC.
function pngChunk(type, data) {
    const typed = Buffer.concat([Buffer.from(type), data]);
    let c = 0xffffffff;
    for (const b of typed) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE((c ^ 0xffffffff) >>> 0);
    return Buffer.concat([length, typed, sum]);
}

// A mid-grey 8-bit grey PNG of any size (a full-page screenshot, say), made here rather than shipped; with `bytes`,
// a text chunk before its end makes the file that long.
function greyPng(width, height, bytes = 0) {
    const header = Buffer.alloc(13);
    header.writeUInt32BE(width, 0);
    header.writeUInt32BE(height, 4);
    header[8] = 8; // bits per sample; colour type 0 (grey), deflate, no filter, no interlace
    const rows = Buffer.alloc((width + 1) * height, 128);
    for (let y = 0; y < height; y++) rows[y * (width + 1)] = 0; // filter type: none
    const head = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
        pngChunk('IHDR', header), pngChunk('IDAT', zlib.deflateSync(rows))]);
    const end = pngChunk('IEND', Buffer.alloc(0));
    if (bytes === 0) return Buffer.concat([head, end]);
    const padding = bytes - head.length - end.length - 12 - 4;
    assert.ok(padding >= 0, `a ${width} x ${height} PNG fits in ${bytes} bytes`);
    return Buffer.concat([head, pngChunk('tEXt', Buffer.from(`pad\0${' '.repeat(padding)}`)), end]);
}

describe("the tests' MCP client", () => {
    it('waits for connect and for a call for as long as a test may run', async (t) => {
        // A server that answers each request just before the limit, on a clock of the test's own.
        t.mock.timers.enable({ apis: ['setTimeout'] });
        const [clientSide, serverSide] = InMemoryTransport.createLinkedPair();
        const requests = [];
        serverSide.onmessage = (message) => requests.push(message);
        const settle = () => new Promise((resolve) => setImmediate(resolve));
        const answeredLate = async (pending, method, result) => {
            await settle();
            const request = requests.find((r) => r.method === method);
            assert.ok(request, `${method} was sent`);
            t.mock.timers.tick(testLimitMs - 1);
            await settle();
            await serverSide.send({ jsonrpc: '2.0', id: request.id, result });
            return pending;
        };
        const client = new TestClient();
        await answeredLate(client.connect(clientSide), 'initialize', { protocolVersion: LATEST_PROTOCOL_VERSION,
            capabilities: { tools: {} }, serverInfo: { name: 'late', version: '1' } });
        const call = await answeredLate(client.callTool({ name: 'find_objects', arguments: {} }), 'tools/call',
            { content: [{ type: 'text', text: 'late' }], isError: false });
        assert.equal(textOf(call), 'late');
        await client.close();
    });
});

// The suite's time limit only turns a hang into a report naming the test that hung, a minute before ctest would end
// the whole run: on a loaded machine the suite takes several times its 45 s.
describe('zorvik-mcp', { timeout: testLimitMs - 60000 }, () => {
    let mcp;

    before(async () => {
        mcp = await connectClient(bin, [], environment());
    });

    after(async () => {
        await mcp?.client.close();
        fs.rmSync(home, { recursive: true, force: true });
    });

    it('negotiates the protocol version and offers tools only', async () => {
        // The SDK asks for a newer version than ours: the server answers its own, which the SDK accepts.
        assert.equal(mcp.client.getServerVersion().name, 'zorvik-mcp');
        assert.deepEqual(Object.keys(mcp.client.getServerCapabilities()), ['tools']);

        const cases = [
            ['2025-06-18', '2025-06-18', true],
            ['2025-03-26', '2025-03-26', false],
            ['2024-11-05', '2024-11-05', false],
            ['2099-01-01', '2025-06-18', true],
        ];
        const server = new RawServer(bin, environment());
        try {
            for (const [asked, answered, hasOutputSchema] of cases) {
                const init = await server.request(1, 'initialize',
                    { protocolVersion: asked, capabilities: {}, clientInfo: { name: 'raw', version: '0' } });
                assert.equal(init.result.protocolVersion, answered, asked);
                const list = await server.request(2, 'tools/list', {});
                assert.equal(list.result.tools.every((t) => 'outputSchema' in t), hasOutputSchema, asked);
                // Structured results only where the version has them.
                const found = await server.request(3, 'tools/call',
                    { name: 'find_objects', arguments: { image: scene, prompt: 'person' } });
                assert.equal(found.result.isError, false, asked);
                assert.equal('structuredContent' in found.result, hasOutputSchema, asked);
                assert.equal(JSON.parse(found.result.content[0].text).width, 96, asked);
            }
        } finally {
            server.kill();
        }
    });

    it('lists the four tools with input and output schemas', async () => {
        const { tools } = await mcp.client.listTools();
        assert.deepEqual(tools.map((t) => t.name).sort(),
            ['cut_out_objects', 'erase_in_images', 'erase_objects', 'find_objects']);
        for (const t of tools) {
            assert.equal(t.inputSchema.type, 'object', t.name);
            assert.equal(t.outputSchema.type, 'object', t.name);
            assert.ok(t.description.length > 40, t.name);
        }
        const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
        assert.deepEqual(byName.find_objects.inputSchema.required, ['image']);
        assert.deepEqual(byName.erase_in_images.inputSchema.required, ['images', 'prompt']);
        assert.deepEqual(Object.keys(byName.cut_out_objects.inputSchema.properties).sort(),
            ['box', 'image', 'indices', 'output', 'prompt', 'separate']);
    });

    it('finds objects by prompt, by box, and by both, in pixels', async () => {
        const cases = [
            // [arguments, number found, box of the first (left, top, right, bottom)]
            [{ prompt: 'person' }, 1, [0, 0, 32, 64]],
            [{ prompt: 'person on a' }, 3, [0, 0, 32, 64]],
            [{ box: [40, 8, 80, 40] }, 1, [40, 8, 80, 40]],
            [{ box: [40, 8, 80, 40], prompt: 'person' }, 1, [40, 8, 80, 40]],
        ];
        for (const [args, n, box] of cases) {
            const result = await mcp.client.callTool({ name: 'find_objects', arguments: { image: scene, ...args } });
            const label = JSON.stringify(args);
            assert.equal(result.isError, false, label);
            const { width, height, objects } = result.structuredContent;
            assert.deepEqual([width, height], [96, 64], label);
            assert.equal(objects.length, n, label);
            assert.deepEqual(objects.map((o) => o.index), [...Array(n).keys()], label);
            objects[0].box.forEach((v, k) => assert.ok(Math.abs(v - box[k]) <= 1, `${label}: ${objects[0].box}`));
            assert.ok(objects[0].score > 0 && objects[0].score <= 1, label);
        }
    });

    it('works on the upright picture of a photo stored sideways with an orientation tag', async () => {
        // Upright the portrait is 64 wide and 96 high, with the bright third ("person") at the top.
        const found = await mcp.client.callTool({ name: 'find_objects', arguments: { image: portrait, prompt: 'person' } });
        assert.equal(found.isError, false, textOf(found));
        const { width, height, objects } = found.structuredContent;
        assert.deepEqual([width, height], [64, 96]);
        objects[0].box.forEach((v, k) => assert.ok(Math.abs(v - [0, 0, 64, 32][k]) <= 1, `${objects[0].box}`));

        const dir = folderWith({ 'portrait.jpg': portrait });
        const erased = await mcp.client.callTool({ name: 'erase_objects',
            arguments: { image: path.join(dir, 'portrait.jpg'), prompt: 'person' } });
        assert.equal(erased.isError, false, textOf(erased));
        assert.deepEqual(pngHeader(erased.structuredContent.output), { width: 64, height: 96, colourType: 2 });
    });

    it('erases objects into {stem}_erased.png beside the photo, or into the named output', async () => {
        const dir = folderWith({ 'street.png': scene });
        const input = path.join(dir, 'street.png');
        const before = sha(input);
        const result = await mcp.client.callTool({ name: 'erase_objects',
            arguments: { image: input, prompt: 'person on a', indices: [2, 0, 2] } });
        assert.equal(result.isError, false, textOf(result));
        assert.deepEqual(result.structuredContent, { output: path.join(dir, 'street_erased.png'), erased: 2 });
        assert.deepEqual(pngHeader(result.structuredContent.output), { width: 96, height: 64, colourType: 2 });
        assert.equal(sha(input), before, 'the photo itself is untouched');

        // The stand-in inpainter fills the erased bright and grey thirds with the dark one: the bright region
        // "person" finds is now empty (the whole image as its box, score 0.3 + 0.6 x 0).
        const again = await mcp.client.callTool({ name: 'find_objects',
            arguments: { image: result.structuredContent.output, prompt: 'person' } });
        assert.deepEqual(again.structuredContent.objects, [{ index: 0, score: 0.30000001192092896, box: [0, 0, 96, 64] }]);
        // The photo itself is read again, not the erased picture the worker still holds; and once the file is
        // replaced, the new one.
        const original = await mcp.client.callTool({ name: 'find_objects', arguments: { image: input, prompt: 'person' } });
        assert.deepEqual(original.structuredContent.objects.map((o) => o.box), [[0, 0, 32, 64]]);
        fs.writeFileSync(input, greyPng(40, 30));
        const replaced = await mcp.client.callTool({ name: 'find_objects', arguments: { image: input, prompt: 'person' } });
        assert.equal(replaced.isError, false, textOf(replaced));
        assert.deepEqual([replaced.structuredContent.width, replaced.structuredContent.height], [40, 30]);
        fs.copyFileSync(scene, input);

        const named = path.join(dir, 'out', '..', 'clean.jpg');
        fs.mkdirSync(path.join(dir, 'out'));
        const toJpeg = await mcp.client.callTool({ name: 'erase_objects',
            arguments: { image: input, box: [0, 0, 30, 60], output: named } });
        assert.equal(toJpeg.isError, false, textOf(toJpeg));
        assert.equal(toJpeg.structuredContent.erased, 1);
        assert.deepEqual([...fs.readFileSync(named).subarray(0, 3)], [0xff, 0xd8, 0xff], 'a JPEG by its extension');
    });

    it('reads a photo again once its bytes changed, whatever its times and inode say', async () => {
        // Two pictures of one byte size and other dimensions; each is written over a.png (in place, or deleted and
        // written anew, which tends to get the freed inode back) and given a.png's first times back.
        const bytes = Math.max(...[[40, 30], [30, 40], [20, 60]].map(([w, h]) => greyPng(w, h).length)) + 16;
        const [wide, tall, narrow] = [[40, 30], [30, 40], [20, 60]].map(([w, h]) => greyPng(w, h, bytes));
        const dir = folderWith({});
        const photo = path.join(dir, 'a.png');
        const times = path.join(dir, 'times');
        fs.writeFileSync(photo, wide);
        fs.writeFileSync(times, '');
        execFileSync('touch', ['-r', photo, times]);
        const replace = (picture, anew) => {
            if (anew) fs.rmSync(photo);
            fs.writeFileSync(photo, picture);
            execFileSync('touch', ['-r', times, photo]);
        };
        const call = async (name, args) => {
            const result = await mcp.client.callTool({ name, arguments: { image: photo, ...args } });
            assert.equal(result.isError, false, `${name}: ${textOf(result)}`);
            return result.structuredContent;
        };
        const sizeFound = async () => {
            const { width, height } = await call('find_objects', { prompt: 'person' });
            return [width, height];
        };
        assert.deepEqual(await sizeFound(), [40, 30]);
        replace(tall, false);
        const erased = await call('erase_objects', { box: [0, 0, 10, 10] });
        assert.deepEqual(pngHeader(erased.output), { width: 30, height: 40, colourType: 2 }, 'erased after in place');
        assert.deepEqual(await sizeFound(), [30, 40]);
        replace(wide, true);
        assert.deepEqual(await sizeFound(), [40, 30], 'found after written anew');
        replace(narrow, false);
        const { outputs } = await call('cut_out_objects', { box: [0, 0, 20, 60] });
        assert.equal(pngHeader(outputs[0]).height, 60, 'cut out after in place');
        assert.equal(fs.statSync(photo).size, bytes);
    });

    it('keeps the photo\'s colour profile in what it writes', async () => {
        const dir = folderWith({ 'wide.jpg': sceneP3 });
        const result = await mcp.client.callTool({ name: 'erase_objects',
            arguments: { image: path.join(dir, 'wide.jpg'), prompt: 'person' } });
        assert.equal(result.isError, false, textOf(result));
        assert.deepEqual(pngProfile(result.structuredContent.output), fs.readFileSync(p3Profile));
    });

    it('refuses a JPEG output taller than 65500 rows in libjpeg\'s words and writes nothing', async () => {
        const dir = folderWith({});
        const input = path.join(dir, 'page.png');
        fs.writeFileSync(input, greyPng(24, 65501));
        const output = path.join(dir, 'page.jpg');
        const result = await mcp.client.callTool({ name: 'erase_objects',
            arguments: { image: input, box: [0, 0, 24, 100], output } });
        assert.equal(result.isError, true, textOf(result));
        assert.match(textOf(result), /Maximum supported image dimension is 65500 pixels/);
        assert.deepEqual(fs.readdirSync(dir), ['page.png']);
    });

    it('cuts objects out as transparent PNGs, one file or one per object', async () => {
        const dir = folderWith({ 'shop.png': scene });
        const input = path.join(dir, 'shop.png');
        const one = await mcp.client.callTool({ name: 'cut_out_objects', arguments: { image: input, prompt: 'person' } });
        assert.equal(one.isError, false, textOf(one));
        assert.deepEqual(one.structuredContent, { outputs: [path.join(dir, 'shop_cutout.png')] });
        const header = pngHeader(one.structuredContent.outputs[0]);
        assert.equal(header.colourType, 6, 'RGBA');
        assert.ok(header.width < 96 && header.width >= 32 && header.height === 64, JSON.stringify(header));

        const dest = path.join(dir, 'parts.png');
        const many = await mcp.client.callTool({ name: 'cut_out_objects',
            arguments: { image: input, prompt: 'person on a', output: dest, separate: true } });
        assert.equal(many.isError, false, textOf(many));
        const expected = [1, 2, 3].map((n) => path.join(dir, `parts_${n}.png`));
        assert.deepEqual(many.structuredContent.outputs, expected);
        for (const file of expected) assert.equal(pngHeader(file).colourType, 6, file);
        assert.equal(fs.existsSync(dest), false);

        // A repeated index is one object: one file each, numbered by the distinct indices.
        const repeated = await mcp.client.callTool({ name: 'cut_out_objects',
            arguments: { image: input, prompt: 'person on a', indices: [2, 0, 2, 0], output: path.join(dir, 'twice.png'),
                separate: true } });
        assert.deepEqual(repeated.structuredContent.outputs, [1, 2].map((n) => path.join(dir, `twice_${n}.png`)));
        assert.equal(fs.existsSync(path.join(dir, 'twice_3.png')), false);
    });

    it('erases in many images with progress, answering per file', async () => {
        const dir = folderWith({ 'a.png': scene, 'b.png': scene, 'notes.png': path.join(bin) });
        const out = path.join(home, 'batch-out', 'deep');
        const images = ['a.png', 'notes.png', 'missing.png', 'b.png'].map((n) => path.join(dir, n));
        // Counted on the raw client, which drops nothing: the SDK's client can lose a notification that arrives in
        // the same read as the answer.
        const raw = new RawServer(bin, environment());
        const progress = [];
        let result;
        try {
            raw.send({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'erase_in_images',
                arguments: { images, prompt: 'person', output_dir: out }, _meta: { progressToken: 'batch' } } });
            let message = await raw.next();
            for (; message.method === 'notifications/progress'; message = await raw.next()) {
                assert.equal(message.params.progressToken, 'batch');
                progress.push(message.params);
            }
            assert.equal(message.id, 1);
            result = message.result;
        } finally {
            raw.kill();
        }
        assert.equal(result.isError, false, textOf(result));
        const files = result.structuredContent.files;
        assert.deepEqual(files.map((f) => [f.image, f.output, f.erased]), [
            [images[0], path.join(out, 'a_erased.png'), 1],
            [images[1], null, 0],
            [images[2], null, 0],
            [images[3], path.join(out, 'b_erased.png'), 1],
        ]);
        assert.match(files[1].error, /could not open/);
        assert.match(files[2].error, /No such file/);
        assert.equal(files[0].error, null);
        for (const f of [files[0], files[3]]) assert.equal(pngHeader(f.output).width, 96);
        // All four come before the answer.
        assert.deepEqual(progress.map((p) => [p.progress, p.total]), [[1, 4], [2, 4], [3, 4], [4, 4]]);
        assert.match(progress[0].message, /a\.png: 1 erased/);
    });

    it('numbers the output names one batch has already written, and those that are there', async () => {
        const dir = folderWith({ 'p.png': scene, 'p.jpg': path.join(path.dirname(scene), 'scene.jpg') });
        fs.writeFileSync(path.join(dir, 'p_erased_2.png'), 'from an earlier run');
        const images = ['p.png', 'p.jpg', 'p.png'].map((n) => path.join(dir, n));
        // The second run numbers around what the first wrote, as around the earlier run's file.
        const runs = [['p_erased.png', 'p_erased_3.png', 'p_erased_4.png'],
            ['p_erased_5.png', 'p_erased_6.png', 'p_erased_7.png']].map((names) => names.map((n) => path.join(dir, n)));
        for (const written of runs) {
            const result = await mcp.client.callTool({ name: 'erase_in_images', arguments: { images, prompt: 'person' } });
            assert.equal(result.isError, false, textOf(result));
            assert.deepEqual(result.structuredContent.files.map((f) => f.output), written);
            for (const file of written) assert.equal(pngHeader(file).width, 96, file);
        }
        assert.equal(fs.readFileSync(path.join(dir, 'p_erased_2.png'), 'utf8'), 'from an earlier run');
        assert.deepEqual(fs.readdirSync(dir).sort(),
            ['p.jpg', 'p.png', 'p_erased_2.png', ...runs.flat().map((f) => path.basename(f))].sort());
    });

    it('never replaces a name it made up, nor writes through a link there', async () => {
        // What may be at a default or numbered name; each must stay as it was, and the file take the next number.
        const forms = [
            ['a link to the photo', (at, dir) => fs.symlinkSync(path.join(dir, 'photo.png'), at)],
            ['a link to another file', (at, dir) => fs.symlinkSync(path.join(dir, 'notes.txt'), at)],
            ['a link to a folder', (at, dir) => fs.symlinkSync(path.join(dir, 'album'), at)],
            ['a link that leads nowhere', (at, dir) => fs.symlinkSync(path.join(dir, 'gone.png'), at)],
            ['a write-protected file', (at) => { fs.writeFileSync(at, 'earlier'); fs.chmodSync(at, 0o444); }],
            ['a folder', (at) => fs.mkdirSync(at)],
        ];
        // [tool, arguments beyond the photo, the name taken, the names written]
        const calls = [
            ['erase_objects', { prompt: 'person' }, 'photo_erased.png', ['photo_erased_2.png']],
            ['cut_out_objects', { prompt: 'person' }, 'photo_cutout.png', ['photo_cutout_2.png']],
            ['cut_out_objects', { prompt: 'person on a', indices: [0, 1], separate: true, output: 'parts.png' },
                'parts_1.png', ['parts_2.png', 'parts_3.png']],
        ];
        for (const [form, make] of forms) {
            for (const [tool, args, taken, written] of calls) {
                const label = `${tool} ${taken}, ${form}`;
                const dir = folderWith({ 'photo.png': scene });
                const photo = path.join(dir, 'photo.png');
                fs.writeFileSync(path.join(dir, 'notes.txt'), 'notes');
                fs.mkdirSync(path.join(dir, 'album'));
                make(path.join(dir, taken), dir);
                const before = fs.lstatSync(path.join(dir, taken));
                const extra = args.output ? { output: path.join(dir, args.output) } : {};
                const result = await mcp.client.callTool({ name: tool,
                    arguments: { image: photo, ...args, ...extra } });
                assert.equal(result.isError, false, `${label}: ${textOf(result)}`);
                const answered = result.structuredContent.output ?? result.structuredContent.outputs;
                const expected = written.map((n) => path.join(dir, n));
                assert.deepEqual([answered].flat(), expected, label);
                for (const file of expected) assert.equal(pngHeader(file).width > 0, true, label);
                assert.equal(sha(photo), sha(scene), `${label}: the photo was replaced`);
                const notes = fs.readFileSync(path.join(dir, 'notes.txt'), 'utf8');
                assert.equal(notes, 'notes', `${label}: written through`);
                assert.deepEqual(fs.readdirSync(path.join(dir, 'album')), [], label);
                assert.equal(fs.existsSync(path.join(dir, 'gone.png')), false, label);
                const after = fs.lstatSync(path.join(dir, taken));
                assert.deepEqual([after.ino, after.mode, after.size], [before.ino, before.mode, before.size], label);
            }
        }
        // A name the client gave is replaced, as asked.
        const dir = folderWith({ 'photo.png': scene });
        const output = path.join(dir, 'mine.png');
        fs.writeFileSync(output, 'old');
        const given = await mcp.client.callTool({ name: 'erase_objects',
            arguments: { image: path.join(dir, 'photo.png'), prompt: 'person', output } });
        assert.equal(given.structuredContent.output, output);
        assert.equal(pngHeader(output).width, 96);
        assert.deepEqual(fs.readdirSync(dir).sort(), ['mine.png', 'photo.png']);
    });

    it('gives two servers writing into one folder at once a file each, never one over the other', async () => {
        const dir = folderWith({ 'photo.png': scene });
        const photo = path.join(dir, 'photo.png');
        // Each server erases its own part of the photo, so that every file shows whose it is.
        const boxes = [[0, 0, 30, 60], [66, 0, 96, 60]];
        const servers = await Promise.all(boxes.map(() => connectClient(bin, [], environment())));
        try {
            const erase = (k) => servers[k].client.callTool({ name: 'erase_objects',
                arguments: { image: photo, box: boxes[k] } });
            const own = [];
            for (const k of [0, 1]) {
                const result = await erase(k);
                own.push(sha(result.structuredContent.output));
                fs.rmSync(result.structuredContent.output);
            }
            assert.notEqual(own[0], own[1]);
            const rounds = 12;
            const answers = await Promise.all([0, 1].map(async (k) => {
                const outputs = [];
                for (let round = 0; round < rounds; ++round) {
                    const result = await erase(k);
                    assert.equal(result.isError, false, textOf(result));
                    outputs.push(result.structuredContent.output);
                }
                return outputs;
            }));
            const all = answers.flat();
            assert.equal(new Set(all).size, 2 * rounds, 'two answers named one file');
            assert.equal(fs.readdirSync(dir).filter((n) => n.startsWith('photo_erased')).length, 2 * rounds);
            answers.forEach((outputs, k) => {
                for (const output of outputs) assert.equal(sha(output), own[k], `${output} holds the other's result`);
            });
        } finally {
            await Promise.all(servers.map((server) => server.client.close()));
        }
    });

    it('never writes over one of the batch\'s own photos', async () => {
        // a.png is the scene, a_erased.png another photo; each result must be the erase of its own photo alone.
        const colours = path.join(path.dirname(scene), 'colours.png');
        const batch = async (images, extra = {}) => {
            const result = await mcp.client.callTool({ name: 'erase_in_images',
                arguments: { images, prompt: 'person', ...extra } });
            assert.equal(result.isError, false, textOf(result));
            return result.structuredContent.files;
        };
        const alone = folderWith({ 'a.png': scene, 'c.png': colours });
        const eraseOf = Object.fromEntries((await batch([path.join(alone, 'a.png'), path.join(alone, 'c.png')]))
            .map((f, k) => [[scene, colours][k], sha(f.output)]));
        const cases = [
            // [images, output_dir, the outputs]
            [['a.png', 'a_erased.png'], null, ['a_erased_2.png', 'a_erased_erased.png']],
            [['a_erased.png', 'a.png'], null, ['a_erased_erased.png', 'a_erased_2.png']],
            [['out/a_erased.png', 'src/a.png'], 'out', ['out/a_erased_erased.png', 'out/a_erased_2.png']],
        ];
        for (const [names, outDir, outputs] of cases) {
            const dir = folderWith({});
            const photoOf = {};
            for (const name of names) {
                photoOf[name] = path.basename(name) === 'a.png' ? scene : colours;
                fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
                fs.copyFileSync(photoOf[name], path.join(dir, name));
            }
            const files = await batch(names.map((n) => path.join(dir, n)),
                outDir ? { output_dir: path.join(dir, outDir) } : {});
            const label = names.join(', ');
            assert.deepEqual(files.map((f) => f.output), outputs.map((n) => path.join(dir, n)), label);
            names.forEach((name, k) => {
                assert.equal(sha(path.join(dir, name)), sha(photoOf[name]), `${label}: ${name} was written over`);
                assert.equal(sha(files[k].output), eraseOf[photoOf[name]], `${label}: ${name}'s result`);
            });
        }
        // Nor through a link of the output's name: that takes the next number too, whatever it leads to.
        const dir = folderWith({ 'a.png': scene });
        fs.writeFileSync(path.join(dir, 'notes.txt'), 'notes');
        fs.symlinkSync('notes.txt', path.join(dir, 'a_erased.png'));
        const [file] = await batch([path.join(dir, 'a.png')]);
        assert.equal(file.output, path.join(dir, 'a_erased_2.png'));
        assert.equal(fs.readFileSync(path.join(dir, 'notes.txt'), 'utf8'), 'notes', 'written through the link');
        assert.equal(fs.readlinkSync(path.join(dir, 'a_erased.png')), 'notes.txt');
    });

    it('answers what a user can act on as tool errors', async () => {
        const dir = folderWith({ 'text.png': path.join(bin), 'flat.png': scene });
        fs.mkdirSync(path.join(dir, 'x.png'));
        // An output that cannot be written is refused before any work: the photo named with it is no image at all.
        const text = path.join(dir, 'text.png');
        const cases = [
            ['cut_out_objects', { image: text, prompt: 'cat', output: path.join(dir, 'x.png') },
                /^The output .*\/x\.png is a folder\. Name the file to write instead\.$/],
            ['erase_objects', { image: text, prompt: 'cat', output: path.join(dir, 'x.png') }, /x\.png is a folder/],
            ['cut_out_objects', { image: text, prompt: 'cat', output: path.join(dir, 'gone', 'cut.png') },
                /^The folder .*\/gone to write cut\.png into does not exist\. Create it first, or name another output\.$/],
            ['erase_objects', { image: text, prompt: 'cat', output: path.join(dir, 'gone', 'out.jpg') },
                /gone to write out\.jpg into does not exist/],
            ['erase_objects', { image: text, prompt: 'cat', output: path.join(dir, 'flat.png', 'out.png') },
                /flat\.png is not a folder, so out\.png cannot be written in it/],
            ['find_objects', { image: 'photos/cat.jpg', prompt: 'cat' }, /is not absolute/],
            ['erase_objects', { image: scene, prompt: 'cat', output: 'out.png' }, /"out\.png" is not absolute/],
            ['erase_in_images', { images: [scene, 'b.jpg'], prompt: 'cat' }, /"b\.jpg" is not absolute/],
            ['find_objects', { image: path.join(dir, 'nope.jpg'), prompt: 'cat' }, /nope\.jpg does not exist/],
            ['find_objects', { image: dir, prompt: 'cat' }, /is a folder/],
            ['find_objects', { image: path.join(dir, 'text.png'), prompt: 'cat' }, /is not an image Zorvik can read/],
            ['find_objects', { image: scene, box: [200, 200, 300, 300] }, /box lies outside the 96 x 64/],
            ['erase_objects', { image: scene, prompt: 'person', indices: [0, 4] }, /no object 4: only 1 was found/],
            // A no-break space passes as a prompt but gives the tokenizer no token: the stand-ins find nothing.
            ['cut_out_objects', { image: scene, prompt: '\u00a0' }, /Nothing was found for/],
            // A cut-out is transparent: any other format, even one the worker writes, is refused before any work.
            ['cut_out_objects', { image: scene, prompt: 'person', output: path.join(dir, 'cut.jpg') },
                /output must be a PNG file \(ending in \.png\), since a cut-out is transparent: ".*cut\.jpg" is not/],
            ['cut_out_objects', { image: scene, prompt: 'person', output: path.join(dir, 'cut.png.webp'), separate: true },
                /output must be a PNG file/],
            ['cut_out_objects', { image: scene, prompt: 'person', output: path.join(dir, 'cut') }, /output must be a PNG file/],
        ];
        for (const [name, args, message] of cases) {
            const result = await mcp.client.callTool({ name, arguments: args });
            assert.equal(result.isError, true, `${name} ${JSON.stringify(args)}`);
            assert.match(textOf(result), message);
        }
        assert.deepEqual(fs.readdirSync(dir).sort(), ['flat.png', 'text.png', 'x.png'], 'nothing written');
        assert.deepEqual(fs.readdirSync(path.join(dir, 'x.png')), []);
    });

    it('names the photo\'s own fault first, then the output\'s, before any work', async () => {
        const dir = folderWith({ 'flat.png': scene });
        fs.mkdirSync(path.join(dir, 'x.png'));
        const notAbsolute = (name) => new RegExp(`^The path "${name.replace('.', '\\.')}" is not absolute\\.`);
        const missing = path.join(dir, 'gone', 'cat.jpg');
        const cases = [
            // [tool, arguments, answer]
            ['erase_objects', { image: 'photos/cat.jpg', prompt: 'cat' }, notAbsolute('photos/cat.jpg')],
            ['cut_out_objects', { image: 'photos/cat.jpg', prompt: 'cat' }, notAbsolute('photos/cat.jpg')],
            ['erase_objects', { image: 'cat.jpg', prompt: 'cat' }, notAbsolute('cat.jpg')],
            ['cut_out_objects', { image: 'cat.jpg', prompt: 'cat' }, notAbsolute('cat.jpg')],
            ['erase_objects', { image: 'cat.jpg', prompt: 'cat', output: 'out.png' }, notAbsolute('cat.jpg')],
            ['cut_out_objects', { image: 'cat.jpg', prompt: 'cat', output: 'cut.jpg' }, notAbsolute('cat.jpg')],
            ['erase_objects', { image: missing, prompt: 'cat' }, /^The file .*\/gone\/cat\.jpg does not exist\.$/],
            ['cut_out_objects', { image: missing, prompt: 'cat' }, /^The file .*\/gone\/cat\.jpg does not exist\.$/],
            ['erase_objects', { image: missing, prompt: 'cat', output: path.join(dir, 'gone', 'out.png') },
                /gone\/cat\.jpg does not exist\.$/],
            // With separate, output is written when one object is found and names the files beside it when more
            // are: a folder there is wrong either way.
            ['cut_out_objects', { image: scene, prompt: 'person', output: path.join(dir, 'x.png'), separate: true },
                /^The output .*\/x\.png is a folder\. Name the file to write instead\.$/],
            ['cut_out_objects', { image: scene, prompt: 'person on a', output: path.join(dir, 'x.png'), separate: true },
                /^The output .*\/x\.png is a folder\./],
            ['erase_objects', { image: scene, prompt: 'person', indices: [7] },
                /^There is no object 7: only 1 was found \(index 0\)\.$/],
            ['cut_out_objects', { image: scene, prompt: 'person on a', indices: [1, 5] },
                /^There is no object 5: 3 were found, with indices 0 to 2\.$/],
        ];
        for (const [name, args, message] of cases) {
            const result = await mcp.client.callTool({ name, arguments: args });
            const label = `${name} ${JSON.stringify(args)}`;
            assert.equal(result.isError, true, label);
            assert.match(textOf(result), message, label);
        }
        assert.deepEqual(fs.readdirSync(dir).sort(), ['flat.png', 'x.png'], 'nothing written');
        assert.deepEqual(fs.readdirSync(path.join(dir, 'x.png')), []);
    });

    it('refuses a path holding a NUL in every path argument and touches no file', async () => {
        // The file calls would see the path only up to the NUL: victim.jpg, not a file ending in .png.
        const dir = folderWith({ 'photo.png': scene, 'victim.jpg': path.join(path.dirname(scene), 'scene.jpg') });
        fs.mkdirSync(path.join(dir, 'out'));
        const photo = path.join(dir, 'photo.png');
        const victim = path.join(dir, 'victim.jpg');
        const before = sha(victim);
        const cases = [
            // [tool, arguments, the argument named]
            ['find_objects', { image: `${victim}\u0000.png`, prompt: 'person' }, 'image'],
            ['erase_objects', { image: `${victim}\u0000.png`, prompt: 'person', output: path.join(dir, 'e.png') }, 'image'],
            ['erase_objects', { image: photo, prompt: 'person', output: `${victim}\u0000_erased.png` }, 'output'],
            ['cut_out_objects', { image: `${victim}\u0000.png`, prompt: 'person', output: path.join(dir, 'c.png') },
                'image'],
            ['cut_out_objects', { image: photo, prompt: 'person', output: `${victim}\u0000_cutout.png` }, 'output'],
            ['cut_out_objects', { image: photo, prompt: 'person on a', output: `${victim}\u0000.png`, separate: true },
                'output'],
            ['erase_in_images', { images: [photo, `${victim}\u0000.png`], prompt: 'person' }, 'images\\[1\\]'],
            ['erase_in_images', { images: [photo], prompt: 'person', output_dir: `${path.join(dir, 'out')}\u0000/x` },
                'output_dir'],
        ];
        for (const [name, args, key] of cases) {
            await assert.rejects(mcp.client.callTool({ name, arguments: args }), (e) => {
                assert.equal(e.code, -32602, e.message);
                assert.match(e.message, new RegExp(`: ${key} holds a NUL character, which no file name can hold$`));
                return true;
            }, `${name} ${JSON.stringify(args)}`);
        }
        assert.equal(sha(victim), before, 'victim.jpg is untouched');
        assert.deepEqual(fs.readdirSync(dir).sort(), ['out', 'photo.png', 'victim.jpg']);
        assert.deepEqual(fs.readdirSync(path.join(dir, 'out')), []);
    });

    it('says why a file that is there cannot be read, or a folder written to', async () => {
        // Permissions do not hold root back: as root, the server runs as nobody for this test, from a copy that
        // nobody can reach (the build may lie in a folder only root may enter), with the library it needs beside it.
        // For the same reason the copy goes to the system's temporary folder, not to the tests' own (TMPDIR, inside
        // the build), which may lie in such a folder too (a checkout in a folder of mktemp -d, say).
        const asRoot = process.getuid() === 0;
        const dir = fs.mkdtempSync(path.join(asRoot ? '/tmp' : os.tmpdir(), 'zorvik-mcp-locked-'));
        fs.chmodSync(dir, 0o755);
        let server = bin;
        if (asRoot) {
            server = path.join(dir, 'zorvik-mcp');
            fs.copyFileSync(bin, server);
            fs.copyFileSync(path.join(path.dirname(bin), 'libonnxruntime.so.1'), path.join(dir, 'libonnxruntime.so.1'));
        }
        const locked = path.join(dir, 'locked');
        fs.mkdirSync(locked);
        fs.copyFileSync(scene, path.join(locked, 'photo.png'));
        fs.chmodSync(locked, 0o000);
        fs.copyFileSync(scene, path.join(dir, 'secret.png'));
        fs.chmodSync(path.join(dir, 'secret.png'), 0o000);
        fs.symlinkSync('loop-b.png', path.join(dir, 'loop-a.png'));
        fs.symlinkSync('loop-a.png', path.join(dir, 'loop-b.png'));
        fs.copyFileSync(scene, path.join(dir, 'open.png'));
        const shut = path.join(dir, 'shut');
        fs.mkdirSync(shut);
        fs.chmodSync(shut, 0o555);
        const raw = new RawServer(server, environment(), asRoot ? { uid: 65534, gid: 65534 } : {});
        try {
            const cases = [
                ['locked/photo.png', /locked\/photo\.png cannot be read: Permission denied \(os error 13\)\.$/],
                ['secret.png', /secret\.png cannot be read: Permission denied \(os error 13\)\.$/],
                ['loop-a.png', /loop-a\.png cannot be read: Too many levels of symbolic links \(os error 40\)\.$/],
                ['gone/photo.png', /gone\/photo\.png does not exist\.$/],
            ];
            let id = 0;
            for (const [name, message] of cases) {
                const answer = await raw.request(++id, 'tools/call',
                    { name: 'find_objects', arguments: { image: path.join(dir, name), prompt: 'cat' } });
                assert.equal(answer.result.isError, true, name);
                assert.match(answer.result.content[0].text, message);
            }
            // A folder the server may not write into is refused before the photo is opened.
            for (const name of ['erase_objects', 'cut_out_objects']) {
                const answer = await raw.request(++id, 'tools/call', { name,
                    arguments: { image: path.join(dir, 'open.png'), prompt: 'person', output: path.join(shut, 'out.png') } });
                assert.equal(answer.result.isError, true, name);
                assert.match(answer.result.content[0].text, new RegExp('^The folder .*/shut to write out\\.png into cannot ' +
                    'be written to: Permission denied \\(os error 13\\)\\. Name another output\\.$'), name);
            }
            assert.deepEqual(fs.readdirSync(shut), []);
        } finally {
            raw.kill();
            fs.chmodSync(locked, 0o755);
            fs.rmSync(dir, { recursive: true, force: true });
        }
    });

    it('tells the client to download the networks when they are missing', async () => {
        for (const modelDir of [path.join(home, 'no-models'), path.join(process.env.ZORVIK_TEST_MODELS_DIR, 'no-inpainter')]) {
            const other = await connectClient(bin, [], environment({ ZORVIK_MODEL_DIR: modelDir }));
            try {
                const result = await other.client.callTool({ name: 'erase_objects',
                    arguments: { image: scene, prompt: 'person', output: path.join(home, 'never.png') } });
                assert.equal(result.isError, true, modelDir);
                assert.match(textOf(result), /networks are not downloaded yet\. Open Zorvik/, modelDir);
                assert.equal(fs.existsSync(path.join(home, 'never.png')), false);
            } finally {
                await other.client.close();
            }
        }
    });

    it('answers bad arguments with invalid params', async () => {
        const cases = [
            ['find_objects', {}, /missing argument: image/],
            ['find_objects', { image: scene }, /a prompt, a box, or both/],
            ['find_objects', { image: scene, box: [10, 10, 5, 20] }, /box must have right > left/],
            ['erase_objects', { image: scene, prompt: 'a', indices: [-1] }, /indices must hold whole numbers/],
            ['erase_objects', { image: scene, prompt: 'a', colour: 'red' }, /unknown argument: colour/],
            ['paint', { image: scene }, /Unknown tool: paint/],
        ];
        for (const [name, args, message] of cases) {
            await assert.rejects(mcp.client.callTool({ name, arguments: args }),
                (e) => e.code === -32602 && message.test(e.message), `${name} ${JSON.stringify(args)}`);
        }
    });

    it('keeps serving after a broken line, a bad request and an unknown method', async () => {
        const server = new RawServer(bin, environment());
        try {
            server.send('{"jsonrpc": "2.0", "id": 1, "method": "initialize", ');
            assert.deepEqual(await server.next(), { jsonrpc: '2.0', id: null,
                error: { code: -32700, message: 'Parse error' } });
            // The JSON library alone would stop at the NUL byte and answer the ping before it.
            server.send('{"jsonrpc": "2.0", "id": 4, "method": "ping"}\u0000 and more');
            assert.deepEqual(await server.next(), { jsonrpc: '2.0', id: null,
                error: { code: -32700, message: 'Parse error' } });
            server.send('[1, 2]');
            assert.equal((await server.next()).error.code, -32600);
            server.send({ jsonrpc: '1.0', id: 2, method: 'ping' });
            assert.deepEqual((await server.next()).error.code, -32600);
            const unknown = await server.request(3, 'resources/list', {});
            assert.deepEqual([unknown.id, unknown.error.code], [3, -32601]);
            server.send({ jsonrpc: '2.0', method: 'notifications/initialized' });  // a notification: no answer
            const found = await server.request('four', 'tools/call',
                { name: 'find_objects', arguments: { image: scene, box: [0, 0, 96, 64] } });
            assert.equal(found.id, 'four');
            assert.equal(found.result.structuredContent.objects.length, 1);
        } finally {
            server.kill();
        }
    });

    it('answers a line nested too deeply or too long with an error and goes on', async () => {
        const server = new RawServer(bin, environment());
        const mib = 1 << 20;
        const peakMemory = () => Number(/VmHWM:\s*(\d+) kB/.exec(fs.readFileSync(`/proc/${server.child.pid}/status`, 'utf8'))[1]) * 1024;
        const pingWith = (params) => `{"jsonrpc":"2.0","id":3,"method":"ping","params":${params}}`;
        const arrays = (levels) => `{"a":${'['.repeat(levels)}${']'.repeat(levels)}}`;
        // A ping of exactly `bytes` bytes, padded in a string.
        const pingOfLength = (bytes) => {
            const frame = pingWith('{"p":""}');
            return pingWith(`{"p":"${'x'.repeat(bytes - frame.length)}"}`);
        };
        // Refused under the id read from the line's top level, or null where none can be read.
        const tooDeep = (id = 3) => ({ jsonrpc: '2.0', id,
            error: { code: -32600, message: 'Invalid Request: a message may nest arrays and objects at most 64 levels deep' } });
        const tooLong = (id = 3) => ({ jsonrpc: '2.0', id,
            error: { code: -32600, message: 'Invalid Request: a message may be at most 64 MiB long' } });
        try {
            // 300 MB without a line end, sent in pieces: dropped as it arrives.
            const piece = Buffer.alloc(mib, 'x');
            server.child.stdin.write('{"jsonrpc":"2.0","id":3,"method":"ping","params":{"p":"');
            for (let k = 0; k < 300; ++k) server.child.stdin.write(piece);
            server.send('"}}');
            assert.deepEqual(await server.next(), tooLong());
            const peak = peakMemory();
            assert.ok(peak < 150 * mib, `peak memory ${Math.round(peak / mib)} MiB`);

            // The message object and params take two of the 64 levels.
            const cases = [
                [pingWith(arrays(100000)), tooDeep()],
                [pingWith(`{"a":${'{"a":'.repeat(100000)}1${'}'.repeat(100000)}}`), tooDeep()],
                [pingWith(arrays(63)), tooDeep()],
                [pingWith(arrays(62)), { jsonrpc: '2.0', id: 3, result: {} }],
                [`{"jsonrpc":"2.0","method":"ping","params":${arrays(70)},"id":"after"}`, tooDeep('after')],
                [`{"jsonrpc":"2.0","id":${arrays(70)},"method":"ping"}`, tooDeep(null)],
                [`[${pingWith(arrays(70))}]`, tooDeep(null)],
                [pingWith(arrays(10000000)), tooDeep()],
                [pingOfLength(64 * mib + 1), tooLong()],
                [pingOfLength(64 * mib), { jsonrpc: '2.0', id: 3, result: {} }],
                // A CR before the LF is part of the line end, not of the line (send() adds the LF).
                [`${pingOfLength(64 * mib)}\r`, { jsonrpc: '2.0', id: 3, result: {} }],
                [`${pingOfLength(64 * mib + 1)}\r`, tooLong()],
                // The JSON library skips a byte-order mark at the start of a line; the id reader does too.
                [`\uFEFF${pingWith('{}')}`, { jsonrpc: '2.0', id: 3, result: {} }],
                [`\uFEFF${pingWith(arrays(70))}`, tooDeep()],
                [`\uFEFF${pingOfLength(64 * mib)}`, tooLong()],
            ];
            for (const [line, answer] of cases) {
                server.send(line);
                assert.deepEqual(await server.next(), answer, `${line.length} bytes: ${line.slice(0, 60)}`);
            }
            const after = await server.request(5, 'ping', {});
            assert.deepEqual(after, { jsonrpc: '2.0', id: 5, result: {} });
        } finally {
            server.kill();
        }
    });

    it('answers a call refused for its nesting under its own id, at once', async () => {
        // The SDK drops an answer it cannot match to a request: with id null this call would wait for its timeout.
        // It writes the id after the arguments, so the server reads it past the deep value.
        const nested = JSON.parse(`${'['.repeat(1000)}${']'.repeat(1000)}`);
        await assert.rejects(mcp.client.callTool({ name: 'find_objects', arguments: { image: scene, box: nested } }),
            (e) => e.code === -32600 && /at most 64 levels deep/.test(e.message));
        const next = await mcp.client.callTool({ name: 'find_objects', arguments: { image: scene, prompt: 'person' } });
        assert.equal(next.isError, false);
    });

    it('stops a batch when the client cancels it', async () => {
        const names = Array.from({ length: 8 }, (_, k) => `p${k}.jpg`);
        const dir = folderWith(Object.fromEntries(names.map((n) => [n, photo12])));
        const controller = new AbortController();
        const progress = [];
        const batch = mcp.client.callTool({ name: 'erase_in_images',
            arguments: { images: names.map((n) => path.join(dir, n)), prompt: 'person' } }, undefined, {
            signal: controller.signal,
            onprogress: (p) => { progress.push(p); controller.abort(); },
        });
        await assert.rejects(batch, /abort/i);
        // Calls are served in order: this answer comes once the batch has stopped.
        const next = await mcp.client.callTool({ name: 'find_objects', arguments: { image: scene, prompt: 'person' } });
        assert.equal(next.isError, false);
        const written = fs.readdirSync(dir).filter((n) => n.endsWith('_erased.png'));
        assert.ok(written.length >= 1 && written.length <= 2, `written: ${written}`);
        assert.equal(progress.length, 1);
    });

    it('times find_objects on a 12-megapixel photo', async (t) => {
        const other = await connectClient(bin, [], environment());
        try {
            const times = [];
            for (let k = 0; k < 3; ++k) {
                const start = performance.now();
                const result = await other.client.callTool({ name: 'find_objects',
                    arguments: { image: photo12, prompt: 'person' } });
                times.push(Math.round(performance.now() - start));
                assert.equal(result.isError, false, textOf(result));
                assert.deepEqual([result.structuredContent.width, result.structuredContent.height], [4000, 3000]);
            }
            t.diagnostic(`find_objects on 4000 x 3000: first ${times[0]} ms (engine load included), then ` +
                `${times.slice(1).join(' ms, ')} ms`);
        } finally {
            await other.client.close();
        }
    });

    it('leaves no preview behind, however and whenever it ends', async () => {
        // The worker writes a preview of each photo it opens; the server removes it after the answer. Ending while
        // it is there (timed by watching for it), or before it is written, must not leave it.
        const filesUnder = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir, { recursive: true }) : [])
            .filter((name) => fs.statSync(path.join(dir, name)).isFile());
        let run = 0;
        for (const how of ['end of input', 'SIGTERM', 'SIGINT', 'SIGHUP']) {
            for (const when of ['once the preview is written', 'at once']) {
                const label = `${how}, ${when}`;
                let server;
                let previews;
                // A preview lives for as long as the network takes to encode the photo: a server that answered
                // before it was seen is replaced by another.
                for (let seen = false; !seen;) {
                    server?.kill();
                    const cache = path.join(home, `preview-cache-${++run}`);
                    previews = path.join(cache, 'com.ulvarnest.zorvik', 'mcp-server');
                    server = new RawServer(bin, environment({ XDG_CACHE_HOME: cache }));
                    server.send({ jsonrpc: '2.0', id: 1, method: 'tools/call',
                        params: { name: 'find_objects', arguments: { image: photo12, prompt: 'person' } } });
                    seen = when === 'at once';
                    while (!seen && server.messages.length === 0) {
                        seen = filesUnder(previews).length > 0;
                        await new Promise((resolve) => setImmediate(resolve));
                    }
                }
                const exit = how === 'end of input' ? await server.endInput()
                    : (server.child.kill(how), await server.exited);
                assert.deepEqual(exit.signal ?? exit.code, how === 'end of input' ? 0 : how, label);
                assert.deepEqual(fs.existsSync(previews) ? fs.readdirSync(previews, { recursive: true }) : [], [], label);
            }
        }
    });

    it('leaves no folder behind when it ends while clearing other servers\' leftovers', async () => {
        // A server's first preview makes its folder, then clears what ended servers left: many leftovers make that
        // long. An end seen as soon as the folder shows up (while the clearing runs) must still remove it.
        let run = 0;
        for (const how of ['end of input', 'SIGTERM', 'SIGINT', 'SIGHUP']) {
            const cache = path.join(home, `clearing-cache-${++run}`);
            const previews = path.join(cache, 'com.ulvarnest.zorvik', 'mcp-server');
            for (let i = 0; i < 3000; ++i) {
                const folder = path.join(previews, `999999-${i.toString(16).padStart(16, '0')}`);
                fs.mkdirSync(path.join(folder, 'view'), { recursive: true });
                fs.writeFileSync(path.join(folder, 'lock'), '');
            }
            const server = new RawServer(bin, environment({ XDG_CACHE_HOME: cache }));
            server.send({ jsonrpc: '2.0', id: 1, method: 'tools/call',
                params: { name: 'find_objects', arguments: { image: photo12, prompt: 'person' } } });
            while (foldersOf(previews, server.child.pid).length === 0) {
                await new Promise((resolve) => setImmediate(resolve));
            }
            const exit = how === 'end of input' ? await server.endInput()
                : (server.child.kill(how), await server.exited);
            assert.deepEqual(exit.signal ?? exit.code, how === 'end of input' ? 0 : how, how);
            assert.deepEqual(foldersOf(previews, server.child.pid), [], how);
        }
    });

    it('ends when told to while a client that stopped reading holds up an answer', async (t) => {
        // The client keeps the pipe open, full, and reads no more: the answer to a tools/list can never be written.
        // Each end must still end the server and remove its preview folder. A server that waits for the writer
        // instead fails within endLimitMs, killed then (the finally).
        for (const how of ['end of input', 'SIGTERM', 'SIGINT', 'SIGHUP']) {
            const folder = fs.mkdtempSync(path.join(home, 'stalled-'));
            const previews = path.join(folder, 'cache', 'com.ulvarnest.zorvik', 'mcp-server');
            const server = new StallingServer(bin, environment({ XDG_CACHE_HOME: path.join(folder, 'cache') }), folder);
            try {
                const found = await server.request(1, 'tools/call',
                    { name: 'find_objects', arguments: { image: scene, prompt: 'person' } });
                assert.equal(found.result.isError, false, how);
                assert.deepEqual(fs.readdirSync(previews), foldersOf(previews, server.child.pid), how);
                assert.equal(foldersOf(previews, server.child.pid).length, 1, how);
                server.stopReading();
                const readBefore = server.bytesRead();
                server.send({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
                // The reading thread is about to write the answer once it has read the call.
                const readBy = Date.now() + endLimitMs;
                while (readBefore !== null && server.bytesRead() === readBefore) {
                    assert.ok(Date.now() < readBy, `${how}: the call not read within ${endLimitMs / 1000} s`);
                    await new Promise((resolve) => setTimeout(resolve, 5));
                }
                const start = Date.now();
                if (how === 'end of input') server.child.stdin.end();
                else server.child.kill(how);
                const exit = await within(server.exited, endLimitMs, `${how} with a full pipe: the server's end`);
                assert.deepEqual(exit.signal ?? exit.code, how === 'end of input' ? 0 : how, how);
                assert.deepEqual(fs.readdirSync(previews), [], how);
                t.diagnostic(`${how} with a full pipe: ended after ${Date.now() - start} ms`);
            } finally {
                server.close();
            }
        }
    });

    it('removes the preview folders servers left when killed, and no running server\'s', async () => {
        const cache = path.join(home, 'left-behind-cache');
        const previews = path.join(cache, 'com.ulvarnest.zorvik', 'mcp-server');
        const env = environment({ XDG_CACHE_HOME: cache });
        // A server that has answered a find_objects has its folder; the first one a server makes clears leftovers.
        const started = async () => {
            const server = new RawServer(bin, env);
            const found = await server.request(1, 'tools/call',
                { name: 'find_objects', arguments: { image: scene, prompt: 'person' } });
            assert.equal(found.result.isError, false, textOf(found.result));
            return server;
        };
        const killed = await started();
        killed.kill();
        await killed.exited;
        const killedOlder = await started();  // its folder turned into one as older servers made them: `{pid}`, no lock
        killedOlder.kill();
        await killedOlder.exited;
        const [olderFolder] = foldersOf(previews, killedOlder.child.pid);
        fs.rmSync(path.join(previews, olderFolder, 'lock'), { force: true });
        fs.renameSync(path.join(previews, olderFolder), path.join(previews, String(killedOlder.child.pid)));
        const running = await started();
        // Folders named after a running process that is no server (a reused process id), their locks free.
        for (const name of [String(process.pid), `${process.pid}-0123456789abcdef`]) {
            fs.mkdirSync(path.join(previews, name, 'view'), { recursive: true });
            fs.writeFileSync(path.join(previews, name, 'lock'), '');
        }
        const next = await started();
        try {
            assert.deepEqual(fs.readdirSync(previews).sort(),
                [running, next].flatMap((s) => foldersOf(previews, s.child.pid)).sort());
            assert.equal(fs.readdirSync(previews).length, 2);
        } finally {
            for (const server of [running, next]) assert.equal((await server.endInput()).code, 0);
        }
        assert.deepEqual(fs.readdirSync(previews), []);
    });

    // Containers sharing a home: the same process id in two pid namespaces, one cache. Neither server may wait for
    // the other's folder or remove it.
    const namespaces = (() => {
        try {
            execFileSync('unshare', ['--pid', '--kill-child', '--mount-proc', 'true'], { stdio: 'ignore' });
            return true;
        } catch {
            return false;
        }
    })();
    it('serves two servers with one process id in two pid namespaces sharing a cache', {
        skip: namespaces ? false : 'needs root for unshare --pid --mount-proc',
    }, async () => {
        const cache = path.join(home, 'namespaces-cache');
        const previews = path.join(cache, 'com.ulvarnest.zorvik', 'mcp-server');
        const inNamespace = () => new RawServer('unshare', environment({ XDG_CACHE_HOME: cache }), {},
            ['--pid', '--kill-child', '--mount-proc', bin]);
        const find = { name: 'find_objects', arguments: { image: scene, prompt: 'person' } };
        const servers = [inNamespace()];
        try {
            const first = await servers[0].request(1, 'tools/call', find);
            assert.equal(first.result.isError, false, textOf(first.result));
            servers.push(inNamespace());
            // A server that waits for the first one's lock never answers: the deadline turns that into a failure.
            servers[1].send({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: find });
            const second = await servers[1].next(testLimitMs / 4);
            assert.equal(second.result.isError, false, textOf(second.result));
            // Both are process 1 in their namespace.
            assert.equal(foldersOf(previews, 1).length, 2, fs.readdirSync(previews).join(' '));
            // A third call from the second server clears leftovers again: the first one's folder stays.
            const again = await servers[1].request(2, 'tools/call', find);
            assert.equal(again.result.isError, false, textOf(again.result));
            assert.equal(foldersOf(previews, 1).length, 2);
            assert.equal((await servers[0].endInput()).code, 0);
            assert.equal(foldersOf(previews, 1).length, 1);
            assert.equal((await servers[1].endInput()).code, 0);
            assert.deepEqual(fs.readdirSync(previews), []);
        } finally {
            for (const server of servers) server.kill();
        }
    });

    it('stops a cancelled erase or cut-out before it writes, at any moment', async (t) => {
        // What the client sends and gets, seen under the SDK: the cancel notifications, and every answer.
        const sent = [];
        const got = [];
        const { transport } = mcp;
        const [send, receive] = [transport.send.bind(transport), transport.onmessage];
        transport.send = (message, options) => { sent.push(message); return send(message, options); };
        transport.onmessage = (message, extra) => { got.push(message); receive(message, extra); };
        const isCancel = (message) => message.method === 'notifications/cancelled';
        const outcomes = [];
        try {
            for (const tool of ['erase_objects', 'cut_out_objects']) {
                // 0: the cancel follows the call at once, while the photo is being opened.
                for (const ms of [0, 200, 1000, 3000]) {
                    const label = `${tool} cancelled after ${ms} ms`;
                    const cancelsBefore = sent.filter(isCancel).length;
                    const dir = folderWith({ 'p.jpg': photo12 });
                    const controller = new AbortController();
                    const call = mcp.client.callTool({ name: tool,
                        arguments: { image: path.join(dir, 'p.jpg'), prompt: 'person' } }, undefined,
                    { signal: controller.signal });
                    const timer = ms === 0 ? controller.abort() : setTimeout(() => controller.abort(), ms);
                    const result = await call.then((r) => r, (e) => e);
                    clearTimeout(timer);
                    // Calls are served in order: once this is answered, the cancelled call has ended, and any
                    // answer of its has come.
                    const next = await mcp.client.callTool({ name: 'find_objects',
                        arguments: { image: scene, prompt: 'person' } });
                    assert.equal(next.isError, false, label);
                    const written = fs.readdirSync(dir).filter((name) => name !== 'p.jpg');
                    const [cancel] = sent.filter(isCancel).slice(cancelsBefore);
                    if (cancel === undefined) {
                        // Answered before the moment came: as any call.
                        assert.equal(result.isError, false, `${label}: ${textOf(result)}`);
                        assert.equal(written.length, 1, label);
                        outcomes.push(`${tool} ${ms} ms: done before`);
                        continue;
                    }
                    assert.match(String(result), /abort/i, label);
                    const answers = got.filter((m) => m.id === cancel.params.requestId);
                    if (answers.length === 0) {
                        assert.deepEqual(written, [], `${label}: no answer, so nothing may be written`);
                        outcomes.push(`${tool} ${ms} ms: stopped`);
                    } else {
                        // The cancel came while the file was being written: too late to stop, so it is answered.
                        assert.equal(answers.length, 1, label);
                        assert.equal(answers[0].result.isError, false, label);
                        assert.equal(written.length, 1, label);
                        outcomes.push(`${tool} ${ms} ms: written, answered`);
                    }
                }
            }
        } finally {
            transport.send = send;
            transport.onmessage = receive;
        }
        t.diagnostic(outcomes.join('; '));
        // Opening a 12-megapixel photo takes longer than reading the line that follows the call, and erasing it
        // longer than 200 ms, anywhere: those calls were stopped. (A cut-out is written about 100 ms after the photo
        // is open: its later moments can come while it writes.)
        assert.deepEqual(outcomes.filter((o) => /erase_objects (0|200) ms|cut_out_objects 0 ms/.test(o)),
            ['erase_objects 0 ms: stopped', 'erase_objects 200 ms: stopped', 'cut_out_objects 0 ms: stopped']);
    });

    it('ends at the end of its input without waiting for the call under way', async (t) => {
        // Without ZORVIK_CPU the engine first tries the GPU, after which ONNX Runtime can hang at exit.
        const env = environment();
        delete env.ZORVIK_CPU;
        const server = new RawServer(bin, env);
        try {
            await server.request(1, 'initialize', { protocolVersion: '2025-06-18', capabilities: {},
                clientInfo: { name: 'raw', version: '0' } });
            const found = await server.request(3, 'tools/call',
                { name: 'find_objects', arguments: { image: scene, prompt: 'person' } });
            assert.equal(found.result.isError, false);
            // Two 12-megapixel erases: once the first one's progress has come, the second takes seconds of work.
            server.send({ jsonrpc: '2.0', id: 2, method: 'tools/call',
                params: { name: 'erase_in_images', arguments: { images: [photo12, photo12], prompt: 'person',
                    output_dir: path.join(home, 'eof-out') }, _meta: { progressToken: 'eof' } } });
            for (let message; (message = await server.next()).method !== 'notifications/progress';) {
                assert.notEqual(message.id, 2, `answered before its first photo was done: ${JSON.stringify(message)}`);
            }
            const exit = await within(server.endInput(), endLimitMs, 'the end at the end of input');
            assert.deepEqual([exit.code, exit.signal], [0, null], 'ended on its own');
            const { stdout } = server.child;
            if (!stdout.readableEnded) await new Promise((resolve) => stdout.once('end', resolve));
            // A server that waited for the call would have answered it first.
            assert.deepEqual(server.messages.filter((m) => m.id === 2), [], 'the call was not waited for');
            t.diagnostic(`ended ${exit.ms} ms after the end of its input, with its last photo under way`);
        } finally {
            server.kill();
        }
    });
});
