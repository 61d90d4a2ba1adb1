// The main window at the sizes a user can give it: from the minimum, 760 x 540, up, every control of the header and
// of the instance panel lies inside the window, clear of the others, and shows its whole label. The page runs in
// the real program on the engine's stand-in networks with a picture open and three instances found, so the panel
// is as full as it gets.
//
// Environment: ZORVIK_PROGRAM_BIN, ZORVIK_TEST_MODELS_DIR (the engine's stand-in networks),
// ZORVIK_WINDOW_ARTIFACTS (folder for the screenshots main-760.png and main-1100.png). Run under
// `xvfb-run -a dbus-run-session` from tests/window.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { programEnv, removeScratch, startWindow } from '../../tests/window/harness.mjs';
import { findByPrompt } from './steps.mjs';
import { encodePng } from '../../web/tests/support/png.js';

// Outside ctest the screenshots go to a folder of this run's own.
const artifacts = process.env.ZORVIK_WINDOW_ARTIFACTS ?? fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-window-artifacts-'));

// A beach: bright sky with a sun, dark sea, sand in between with a dark figure on it. The stand-in decoder answers
// a three-word prompt with the bright, the dark and the middle regions.
function beach(width, height) {
    return encodePng(width, height, (x, y) => {
        const horizon = height * 0.42;
        const shore = height * 0.62;
        const inFigure = Math.abs(x - width * 0.66) < width * 0.02 && y > height * 0.66 && y < height * 0.86;
        const inSun = (x - width * 0.2) ** 2 + (y - height * 0.16) ** 2 < (height * 0.07) ** 2;
        if (inSun) return [255, 244, 205, 255];
        if (y < horizon) {
            const t = y / horizon;
            return [Math.round(150 + 60 * t), Math.round(195 + 35 * t), 240, 255];
        }
        if (y < shore) {
            const t = (y - horizon) / (shore - horizon);
            return [Math.round(15 + 25 * t), Math.round(45 + 40 * t), Math.round(80 + 30 * t), 255];
        }
        if (inFigure) return [35, 30, 30, 255];
        return [150, 122, 86, 255];
    });
}

// Every header control and every button of the instance panel, with where it lies and whether its label fits.
const measure = `
    const header = document.querySelector('header');
    const panel = document.querySelector('aside.panel');
    const controls = [...header.querySelectorAll('button, input, .status'), ...panel.querySelectorAll('button')];
    return {
        viewport: { width: window.innerWidth, height: window.innerHeight },
        scroll: { width: document.documentElement.scrollWidth, height: document.documentElement.scrollHeight },
        controls: controls.map((e) => {
            const r = e.getBoundingClientRect();
            const name = (e.title || e.textContent || e.placeholder || e.tagName).trim().replace(/\\s+/g, ' ');
            return { name, left: r.left, top: r.top, right: r.right, bottom: r.bottom, input: e.tagName === 'INPUT',
                     clipped: e.tagName !== 'INPUT' && e.scrollWidth > e.clientWidth + 1 };
        }),
    };`;

describe('the main window at every size', () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-layout-'));
    let w;

    // Asks for a window size and waits until the page has that viewport.
    const resize = async (width, height) => {
        await w.driver.manage().window().setRect({ width, height });
        await w.waitFor(`return window.innerWidth === args[0] && window.innerHeight === args[1];`,
                        width, height);
        await w.page(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
    };

    before(async () => {
        const configDir = path.join(home, 'config', 'com.ulvarnest.zorvik');
        fs.mkdirSync(configDir, { recursive: true });
        fs.writeFileSync(path.join(configDir, 'onboarded'), '1');
        w = await startWindow({
            binary: process.env.ZORVIK_PROGRAM_BIN,
            env: programEnv(home, { ZORVIK_MODEL_DIR: path.join(process.env.ZORVIK_TEST_MODELS_DIR, 'tiny') }),
        });
        await w.waitFor(`return document.querySelector('.status[data-state="ready"]') !== null;`);
        const photo = path.join(home, 'beach.png');
        fs.writeFileSync(photo, beach(960, 640));
        await w.invoke('__test:drop', { uriList: `file://${encodeURI(photo)}\r\n`, x: 300, y: 300 });
        await w.waitFor(`
            const img = document.querySelector('main img');
            return img && img.complete && img.naturalWidth > 0;`);
        await findByPrompt(w, 'sky sea sand');
        await w.waitFor(`return document.querySelector('aside.panel').innerText.includes('Found 3');`);
    });

    after(async () => {
        if (w) await w.stop();
        removeScratch(home);
    });

    for (const [width, height, shot] of [[760, 540, 'main-760.png'], [900, 600, null], [1100, 760, 'main-1100.png']]) {
        it(`keeps every header and panel control inside a ${width} x ${height} window`, async () => {
            await resize(width, height);
            const m = await w.page(measure);
            assert.deepEqual(m.viewport, { width, height });
            assert.deepEqual(m.scroll, { width, height }, 'the page overflows the window');
            const names = m.controls.map((c) => c.name);
            for (const expected of ['Settings', 'Find', 'Batch', 'Open image…', 'Erase selected', 'Undo',
                                    'Save image…', 'Export cutout', 'Copy', 'Check all', 'Uncheck all']) {
                assert.ok(names.includes(expected), `${expected} is missing from ${names.join(', ')}`);
            }
            const outside = m.controls.filter((c) => c.left < 0 || c.top < 0 || c.right > width + 0.5 ||
                                                     c.bottom > height + 0.5);
            assert.deepEqual(outside, [], 'controls outside the window');
            const clipped = m.controls.filter((c) => c.clipped);
            assert.deepEqual(clipped, [], 'controls whose label does not fit');
            const visible = m.controls.filter((c) => !c.input && c.right - c.left < 1);
            assert.deepEqual(visible, [], 'controls squeezed to nothing');
            const overlapping = [];
            m.controls.forEach((a, i) => m.controls.slice(i + 1).forEach((b) => {
                const x = Math.min(a.right, b.right) - Math.max(a.left, b.left);
                const y = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
                if (x > 0.5 && y > 0.5) overlapping.push(`${a.name} / ${b.name}`);
            }));
            assert.deepEqual(overlapping, [], 'controls lying over each other');
            if (shot) {
                const png = Buffer.from(await w.driver.takeScreenshot(), 'base64');
                fs.mkdirSync(artifacts, { recursive: true });
                fs.writeFileSync(path.join(artifacts, shot), png);
            }
        });
    }
});
