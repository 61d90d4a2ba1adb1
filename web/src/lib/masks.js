// The instances' masks as the stage draws and hit-tests them: per list position, a canvas tinted in the
// instance's palette colour and the decoded grey pixels. Decoding needs the page; which rebuild wins does not,
// so the decoder is a parameter and the rest runs under node's test runner too.

import { paletteColour } from './helpers.js';

export class MaskLayers {
    /** Tinted canvas per list position; a hole where the mask did not decode. */
    layers = [];
    /** {width, height, data} per list position, the same holes. */
    pixels = [];
    /** Bumped by every rebuild; an older rebuild that is still decoding gives up. */
    generation = 0;

    /** @param {(base64: string, colour: string) => Promise<{layer: unknown, pixels: object}>} decode */
    constructor(decode = decodeMask) {
        this.decode = decode;
    }

    /**
     * Decodes the mask of every instance in its palette colour. Answers true when the layers now belong to
     * `instances`, false when a newer rebuild began while this one was decoding (that one's layers stand).
     * @param {{maskPng: string}[]} instances
     */
    async rebuild(instances) {
        const generation = ++this.generation;
        this.layers = [];
        this.pixels = [];
        const layers = [];
        const pixels = [];
        for (let i = 0; i < instances.length; i++) {
            let decoded;
            try {
                decoded = await this.decode(instances[i].maskPng, paletteColour(i));
            } catch {
                decoded = null; // an undecodable mask is neither drawn nor hit
            }
            if (generation !== this.generation) return false;
            if (decoded) {
                layers[i] = decoded.layer;
                pixels[i] = decoded.pixels;
            }
        }
        this.layers = layers;
        this.pixels = pixels;
        return true;
    }
}

/**
 * Decodes one mask PNG (grey level = coverage) and returns its pixels and a canvas of the same size tinted
 * in `colour`, with the grey level as alpha.
 */
async function decodeMask(base64, colour) {
    const img = new Image();
    img.src = `data:image/png;base64,${base64}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(img, 0, 0);
    const grey = ctx.getImageData(0, 0, canvas.width, canvas.height);
    const r = parseInt(colour.slice(1, 3), 16);
    const g = parseInt(colour.slice(3, 5), 16);
    const b = parseInt(colour.slice(5, 7), 16);
    const tinted = ctx.createImageData(canvas.width, canvas.height);
    for (let p = 0; p < grey.data.length; p += 4) {
        tinted.data[p] = r;
        tinted.data[p + 1] = g;
        tinted.data[p + 2] = b;
        tinted.data[p + 3] = grey.data[p];
    }
    ctx.putImageData(tinted, 0, 0);
    return { layer: canvas, pixels: { width: grey.width, height: grey.height, data: grey.data } };
}
