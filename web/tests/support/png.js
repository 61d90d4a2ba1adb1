// Minimal PNG writer for test fixtures: 8-bit RGBA or grey images, no dependencies beyond node's zlib.
import { deflateSync } from 'node:zlib';

const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
});

function crc32(buf) {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
}

/**
 * Encodes an image whose pixel (x, y) is `pixel(x, y)`: a number (grey level) for a grey image, or an
 * [r, g, b, a] list for a colour image.
 */
export function encodePng(width, height, pixel, { grey = false } = {}) {
    const channels = grey ? 1 : 4;
    const raw = Buffer.alloc((width * channels + 1) * height);
    let o = 0;
    for (let y = 0; y < height; y++) {
        raw[o++] = 0; // no filter
        for (let x = 0; x < width; x++) {
            const v = pixel(x, y);
            if (grey) raw[o++] = v;
            else for (let c = 0; c < 4; c++) raw[o++] = v[c];
        }
    }
    const ihdr = Buffer.alloc(13);
    ihdr.writeUInt32BE(width, 0);
    ihdr.writeUInt32BE(height, 4);
    ihdr[8] = 8;
    ihdr[9] = grey ? 0 : 6;
    return Buffer.concat([
        Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
        chunk('IHDR', ihdr),
        chunk('IDAT', deflateSync(raw)),
        chunk('IEND', Buffer.alloc(0)),
    ]);
}

/**
 * A 288 by 288 worker mask as base64: grey `level` inside the rectangle given in image fractions
 * [left, top, right, bottom], 0 elsewhere.
 */
export function maskPng([left, top, right, bottom], level = 255, size = 288) {
    const inside = (x, y) => x >= left * size && x < right * size && y >= top * size && y < bottom * size;
    return encodePng(size, size, (x, y) => (inside(x, y) ? level : 0), { grey: true }).toString('base64');
}
