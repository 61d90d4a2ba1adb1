// The program `zorvik` with the engine's stand-in networks: the worker thread started by the set-up hook loads
// them, and a whole editing road runs through the real window's bridge: open, select, erase, save, batch.
//
// Environment: ZORVIK_PROGRAM_BIN, ZORVIK_TEST_MODELS_DIR (the engine's stand-in networks), ZORVIK_SCENE_PNG (an
// image the stand-ins find one "person" in; scene-portrait.jpg beside it holds the same picture stored sideways
// with EXIF Orientation 6). Run under `xvfb-run -a dbus-run-session` from tests/window.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { programEnv, removeScratch, startWindow } from '../../tests/window/harness.mjs';
import { findByPrompt } from './steps.mjs';

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-program-engine-'));
const scene = process.env.ZORVIK_SCENE_PNG;
const portrait = path.join(path.dirname(scene), 'scene-portrait.jpg');

// Waits for the event with this name that answers request `id`; answers its payload.
const answerOf = `
    const [name, id] = args;
    const hit = window.__seen.find(([e, p]) => e === name && p.id === id);
    return hit ? hit[1] : null;`;

describe('the program with stand-in networks', () => {
    let w;

    before(async () => {
        // The GPU setting "off" rather than ZORVIK_CPU keeps the engine on the CPU, so that the last test can change
        // the device.
        const configDir = path.join(home, 'config', 'com.ulvarnest.zorvik');
        fs.mkdirSync(configDir, { recursive: true });
        fs.writeFileSync(path.join(configDir, 'settings.json'), '{"gpu":"off"}');
        const env = programEnv(home, { ZORVIK_MODEL_DIR: path.join(process.env.ZORVIK_TEST_MODELS_DIR, 'tiny') });
        delete env.ZORVIK_CPU;
        w = await startWindow({ binary: process.env.ZORVIK_PROGRAM_BIN, env });
        await w.recordEvents();
    });

    after(async () => {
        if (w) await w.stop();
        removeScratch(home);
    });

    it('loads the engine on the worker thread', async () => {
        const status = await w.waitFor(`
            const r = await window.__ZORVIK__.invoke('get_status', {});
            return r.state === 'loading' ? null : r;`);
        assert.deepEqual(status, { state: 'ready', message: null, device: 'Cpu' });
    });

    it('opens, selects, erases and saves', async () => {
        assert.equal((await w.invoke('open_image', { path: scene })).value, 1);
        const opened = await w.waitFor(answerOf, 'zorvik:opened', 1);
        assert.ok(fs.existsSync(opened.previewPath), opened.previewPath);
        assert.ok(opened.previewPath.startsWith(path.join(home, 'cache', 'com.ulvarnest.zorvik', 'view')));

        assert.equal((await w.invoke('segment_text', { text: '  person ' })).value, 2);
        const result = await w.waitFor(answerOf, 'zorvik:result', 2);
        assert.equal(result.ok, true);
        assert.equal(result.instances.length, 1);

        assert.equal((await w.invoke('erase_selected', { indices: [0] })).value, 3);
        assert.equal((await w.waitFor(answerOf, 'zorvik:erased', 3)).ok, true);

        const dest = path.join(home, 'out.png');
        assert.equal((await w.invoke('save_image', { dest })).value, 4);
        assert.equal((await w.waitFor(answerOf, 'zorvik:export', 4)).ok, true);
        assert.ok(fs.statSync(dest).size > 0);
    });

    it('runs a batch and reloads the engine when the GPU choice changes', async () => {
        const outDir = path.join(home, 'batch');
        fs.mkdirSync(outDir);
        assert.equal((await w.invoke('batch_run', { paths: [scene], text: 'person', outDir })).value, 5);
        const done = await w.waitFor(answerOf, 'zorvik:batch-done', 5);
        assert.equal(done.cancelled, false);
        assert.equal(fs.readdirSync(outDir).length, 1);

        const before = await w.page('return window.__seen.length;');
        assert.deepEqual(await w.invoke('set_settings', { settings: { gpu: 'auto' } }), { value: null });
        const states = await w.waitFor(`
            const states = window.__seen.slice(args[0]).filter(([e]) => e === 'zorvik:status').map(([, p]) => p.state);
            return states.includes('ready') ? states : null;`, before);
        assert.deepEqual(states, ['loading', 'ready']);
    });
});

// The page as the user drives it: its own bridge calls, dialog options and event readers against the real native
// side, in a folder whose name needs percent-encoding in the preview's asset URL.
describe('the page on the program', () => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-page #%ü '));
    let w;

    // Clicks the button of the page whose text is `text`; answers false while it is missing or disabled.
    const click = `
        const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === args[0]);
        if (!b || b.disabled) return false;
        b.click();
        return true;`;
    const footerIs = `return document.querySelector('footer').innerText.trim() === args[0];`;

    before(async () => {
        // Onboarded already: no set-up wizard over the view.
        const configDir = path.join(root, 'config', 'com.ulvarnest.zorvik');
        fs.mkdirSync(configDir, { recursive: true });
        fs.writeFileSync(path.join(configDir, 'onboarded'), '1');
        w = await startWindow({
            binary: process.env.ZORVIK_PROGRAM_BIN,
            env: {
                HOME: root,
                XDG_CONFIG_HOME: path.join(root, 'config'),
                XDG_CACHE_HOME: path.join(root, 'cache'),
                XDG_DATA_HOME: path.join(root, 'data'),
                ZORVIK_AUTOMATION: '1',
                ZORVIK_MODEL_DIR: path.join(process.env.ZORVIK_TEST_MODELS_DIR, 'tiny'),
                ZORVIK_CPU: '',
                ULVARNEST_API_BASE: 'http://127.0.0.1:9',
            },
        });
    });

    after(async () => {
        if (w) await w.stop();
        removeScratch(root);
    });

    it('opens a dropped file, finds, copies, erases and saves through its own buttons', async () => {
        await w.waitFor(`return document.querySelector('.status[data-state="ready"]') !== null;`);
        const photo = path.join(root, 'beach trip.png');
        fs.copyFileSync(scene, photo);
        await w.invoke('__test:drop', { uriList: `file://${encodeURI(photo)}\r\n`, x: 300, y: 300 });
        const src = await w.waitFor(`
            const img = document.querySelector('main img');
            return img && img.complete && img.naturalWidth > 0 ? img.src : null;`);
        assert.ok(src.startsWith('asset://localhost/%2F'), src);

        await findByPrompt(w, 'person');
        await w.waitFor(`return document.querySelector('main').innerText.includes('Found 1');`);

        assert.equal(await w.waitFor(click, 'Copy'), true);
        await w.waitFor(footerIs, 'Copied to clipboard');
        assert.equal(await w.waitFor(click, 'Erase selected'), true);
        await w.waitFor(footerIs, 'Erased — select more, undo, or save the image.');

        const dest = path.join(root, 'saved.jpg');
        await w.invoke('__test:dialog_log', {});
        await w.invoke('__test:dialog_answers', { answers: [dest] });
        assert.equal(await w.waitFor(click, 'Save image…'), true);
        await w.waitFor(footerIs, `Saved ${dest}`);
        assert.ok(fs.statSync(dest).size > 0);
        const [shown] = (await w.invoke('__test:dialog_log', {})).value;
        assert.equal(shown.command, 'plugin:dialog|save');
        assert.equal(shown.args.options.defaultPath, 'beach trip_erased.png');
    });

    it('says that a drop of several files opened one, and the Batch view shows each file written', async () => {
        const folder = path.join(root, 'several');
        fs.mkdirSync(folder);
        const photos = ['a.png', 'b.png'].map((name) => path.join(folder, name));
        for (const photo of photos) fs.copyFileSync(scene, photo);
        // a_erased.png is a folder: the batch writes a_erased_2.png, which the row must name.
        fs.mkdirSync(path.join(folder, 'a_erased.png'));
        const uriList = photos.map((photo) => `file://${encodeURI(photo)}\r\n`).join('');

        await w.invoke('__test:drop', { uriList, x: 300, y: 300 });
        await w.waitFor(footerIs,
            'Opened a.png — the other dropped file was left out: the Batch tab cleans several images at once.');

        assert.equal(await w.waitFor(click, 'Batch'), true);
        await w.invoke('__test:drop', { uriList, x: 300, y: 300 });
        await w.page(`
            const input = document.querySelector('.batch-row input');
            input.value = 'person';
            input.dispatchEvent(new Event('input'));`);
        assert.equal(await w.waitFor(click, 'Run batch'), true);
        await w.waitFor(`return document.querySelector('.summary')?.innerText.trim() || null;`);
        const rows = await w.page(`
            const rows = [...document.querySelectorAll('.batch-file')];
            return rows.map((row) => row.innerText.replace(/\\s+/g, ' ').trim());`);
        assert.deepEqual(rows, ['a.png 1 found → a_erased_2.png', 'b.png 1 found → b_erased.png']);
        assert.ok(fs.statSync(path.join(folder, 'a_erased_2.png')).isFile());
        assert.equal(await w.waitFor(click, 'Find'), true);
    });

    it('shows a photo stored sideways upright, and a click selects that point of the upright picture', async () => {
        // Upright the portrait is 64 wide and 96 high: bright top third, grey middle, dark bottom (stored, the
        // thirds run from left to right).
        const photo = path.join(root, 'portrait.jpg');
        fs.copyFileSync(portrait, photo);
        await w.recordEvents();
        await w.invoke('__test:drop', { uriList: `file://${encodeURI(photo)}\r\n`, x: 300, y: 300 });
        const opened = await w.waitFor(`
            const hit = window.__seen.find(([e]) => e === 'zorvik:opened');
            return hit ? hit[1] : null;`);
        assert.deepEqual([opened.width, opened.height], [64, 96]);
        const shown = await w.waitFor(`
            const img = document.querySelector('main img');
            if (!img || !img.complete || img.naturalWidth !== 64) return null;
            const r = img.getBoundingClientRect();
            return { left: r.left, top: r.top, width: r.width, height: r.height };`);
        assert.ok(shown.height > shown.width * 1.4, `the stage shows ${shown.width} x ${shown.height}`);

        // A real click at the middle of the top third: the stand-in answers a small box around the point it was
        // given, which must be that point of the upright picture.
        await w.driver.actions()
            .move({ x: Math.round(shown.left + shown.width / 2), y: Math.round(shown.top + shown.height / 6) })
            .press().release().perform();
        const result = await w.waitFor(`
            const hit = window.__seen.find(([e, p]) => e === 'zorvik:result' && p.kind === 'point');
            return hit ? hit[1] : null;`);
        assert.equal(result.ok, true);
        assert.equal(result.instances.length, 1);
        const [left, top, right, bottom] = result.instances[0].bbox;
        assert.ok(Math.abs((left + right) / 2 - 0.5) < 0.02 && Math.abs((top + bottom) / 2 - 1 / 6) < 0.02,
                  `box ${result.instances[0].bbox}`);
    });
});
