// Unsaved erases in the real program: a Save in Settings that keeps the engine's device keeps the open photo's
// erases and Undo; unchecking the GPU box with an unsaved erase asks first, Keep working keeps everything, and
// only "Restart and lose erases" reloads the engine; closing the window with an unsaved erase asks, and only
// "Close without saving" ends the program.
//
// Environment: ZORVIK_PROGRAM_BIN, ZORVIK_TEST_MODELS_DIR (the engine's stand-in networks), ZORVIK_SCENE_PNG (an
// image the stand-ins find one "person" in), ZORVIK_WINDOW_ARTIFACTS (folder for the screenshots
// question-restart.png and question-close.png). Run under `xvfb-run -a dbus-run-session` from tests/window.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { programEnv, startWindow } from '../../tests/window/harness.mjs';
import { findByPrompt } from './steps.mjs';

const artifacts =
    process.env.ZORVIK_WINDOW_ARTIFACTS ?? fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-window-artifacts-'));
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-program-unsaved-'));
const settingsFile = path.join(home, 'config', 'com.ulvarnest.zorvik', 'settings.json');

// Clicks the button whose text is args[0] (inside the element matching args[1], when given); false while it is
// missing or disabled.
const click = `
    const scope = args[1] ? document.querySelector(args[1]) : document;
    const b = scope && [...scope.querySelectorAll('button')].find((e) => e.textContent.trim() === args[0]);
    if (!b || b.disabled) return false;
    b.click();
    return true;`;
const footerIs = `return document.querySelector('footer').innerText.trim() === args[0];`;
const erasedFooter = 'Erased — select more, undo, or save the image.';

describe('unsaved erases in the program', () => {
    let w;
    let pid;

    // The events since mark `from` (an index into window.__seen) with this name.
    const eventsSince = (name, from) =>
        w.page(`return window.__seen.slice(args[1]).filter(([e]) => e === args[0]).map(([, p]) => p);`, name, from);
    // The engine's reloads since mark `from`: each begins with the status "loading".
    const reloadsSince = async (from) =>
        (await eventsSince('zorvik:status', from)).filter((status) => status.state === 'loading');
    const mark = () => w.page('return window.__seen.length;');

    async function screenshot(name) {
        await w.page(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
        fs.mkdirSync(artifacts, { recursive: true });
        fs.writeFileSync(path.join(artifacts, name), Buffer.from(await w.driver.takeScreenshot(), 'base64'));
    }

    // Erases the one person of a freshly dropped photo through the page's own buttons.
    async function openAndErase(name) {
        const photo = path.join(home, name);
        fs.copyFileSync(process.env.ZORVIK_SCENE_PNG, photo);
        const from = await mark();
        await w.invoke('__test:drop', { uriList: `file://${encodeURI(photo)}\r\n`, x: 300, y: 300 });
        await w.waitFor(`return window.__seen.slice(args[0]).some(([e]) => e === 'zorvik:opened');`, from);
        await findByPrompt(w, 'person');
        await w.waitFor(`return document.querySelector('main').innerText.includes('Found 1');`);
        assert.equal(await w.waitFor(click, 'Erase selected'), true);
        await w.waitFor(footerIs, erasedFooter);
    }

    // Presses Undo and answers the erased event that comes of it.
    async function undo() {
        const from = await mark();
        assert.equal(await w.waitFor(click, 'Undo'), true);
        return w.waitFor(`
            const hit = window.__seen.slice(args[0]).find(([e]) => e === 'zorvik:erased');
            return hit ? hit[1] : null;`, from);
    }

    // Opens Settings and presses Save; answers what came of it: the question, or the dialog closed without one.
    async function saveSettings(changeBoxes) {
        assert.equal(await w.waitFor(`
            const b = document.querySelector('button[title="Settings"]');
            if (!b) return false;
            b.click();
            return true;`), true);
        await w.waitFor(`return document.querySelector('.modal') !== null;`);
        if (changeBoxes) await w.page(changeBoxes);
        assert.equal(await w.waitFor(click, 'Save', '.modal'), true);
        return w.waitFor(`
            if (document.querySelector('.question')) return 'question';
            return document.querySelector('.modal') === null ? 'closed' : null;`);
    }

    before(async () => {
        // A fresh install that went through the wizard: no settings.json.
        fs.mkdirSync(path.dirname(settingsFile), { recursive: true });
        fs.writeFileSync(path.join(path.dirname(settingsFile), 'onboarded'), '1');
        // Without ZORVIK_CPU, so that unchecking the GPU box changes the engine's device (the engine asks for
        // WebGPU and, with no GPU here, runs on the CPU).
        const env = programEnv(home, { ZORVIK_MODEL_DIR: path.join(process.env.ZORVIK_TEST_MODELS_DIR, 'tiny') });
        delete env.ZORVIK_CPU;
        w = await startWindow({ binary: process.env.ZORVIK_PROGRAM_BIN, env });
        await w.recordEvents();
        pid = (await w.invoke('__test:state', {})).value.pid;
        await w.waitFor(`return document.querySelector('.status[data-state="ready"]') !== null;`);
    });

    after(async () => {
        if (w) await w.stop();
        try {
            fs.rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
        } catch {
            // a leftover folder under the temporary folder is harmless
        }
    });

    it('Save in Settings on a fresh install keeps the open photo, its erases and Undo', async () => {
        await openAndErase('fresh.png');
        const from = await mark();
        assert.equal(fs.existsSync(settingsFile), false);
        assert.equal(await saveSettings(), 'closed');
        assert.equal(JSON.parse(fs.readFileSync(settingsFile, 'utf8')).gpu, 'auto');
        assert.equal(await w.page(`return document.querySelector('footer').innerText.trim();`), erasedFooter);
        const undone = await undo();
        assert.equal(undone.ok, true, `Undo after Save: ${undone.error}`);
        assert.deepEqual(await reloadsSince(from), [], 'the engine was not reloaded');
        assert.deepEqual(await eventsSince('zorvik:opened', from), [], 'the photo was not opened again');
    });

    it('unchecking the GPU box with an unsaved erase asks first; Keep working keeps everything', async () => {
        await openAndErase('gpu.png');
        const from = await mark();
        const uncheck = `
            const box = document.querySelector('.modal input[type="checkbox"]');
            if (box.checked) box.click();`;
        assert.equal(await saveSettings(uncheck), 'question');
        const question = await w.page(`return document.querySelector('.question').innerText;`);
        assert.match(question, /Unsaved erases will be lost/);
        await screenshot('question-restart.png');

        assert.equal(await w.waitFor(click, 'Keep working', '.question'), true);
        await w.waitFor(`
            return document.querySelector('.modal') === null && document.querySelector('.question') === null;`);
        assert.equal(JSON.parse(fs.readFileSync(settingsFile, 'utf8')).gpu, 'auto', 'the GPU stays allowed');
        const undone = await undo();
        assert.equal(undone.ok, true, `Undo after Keep working: ${undone.error}`);
        assert.deepEqual(await reloadsSince(from), [], 'the engine was not reloaded');
    });

    it('Restart and lose erases reloads the engine; the photo opens again and the footer no longer speaks of erases',
        async () => {
            await openAndErase('restart.png');
            const from = await mark();
            const uncheck = `
                const box = document.querySelector('.modal input[type="checkbox"]');
                if (box.checked) box.click();`;
            assert.equal(await saveSettings(uncheck), 'question');
            assert.equal(await w.waitFor(click, 'Restart and lose erases', '.question'), true);
            await w.waitFor(`return window.__seen.slice(args[0]).some(([e]) => e === 'zorvik:opened');`, from);
            assert.equal(JSON.parse(fs.readFileSync(settingsFile, 'utf8')).gpu, 'off');
            assert.equal((await reloadsSince(from)).length, 1);
            const after = await w.page(`
                const undo = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Undo');
                return { footer: document.querySelector('footer').innerText.trim(), undo: undo.disabled };`);
            assert.notEqual(after.footer, erasedFooter);
            assert.equal(after.undo, true, 'nothing to undo in the photo opened again');
        });

    it('closing the window with an unsaved erase asks; only Close without saving ends the program', async () => {
        await openAndErase('close.png');
        assert.deepEqual((await w.invoke('__test:close_window', {})).value, { asked: true });
        await w.waitFor(`return document.querySelector('.question') !== null;`);
        const question = await w.page(`return document.querySelector('.question').innerText;`);
        assert.match(question, /Unsaved erases will be lost/);
        await screenshot('question-close.png');
        assert.equal(await w.waitFor(click, 'Keep working', '.question'), true);
        await w.waitFor(`return document.querySelector('.question') === null;`);
        // Still running, the erase still there.
        assert.equal((await w.invoke('__test:state', {})).value.pid, pid);
        assert.equal(await w.page(`return document.querySelector('footer').innerText.trim();`), erasedFooter);

        assert.deepEqual((await w.invoke('__test:close_window', {})).value, { asked: true });
        // The window goes with the click, so the click comes after this script has answered.
        await w.waitFor(`
            const b = [...document.querySelectorAll('.question button')].find((e) => e.textContent.trim() === args[0]);
            if (!b) return false;
            setTimeout(() => b.click(), 0);
            return true;`, 'Close without saving');
        await w.waitForEnd(pid);
        const stopping = w;
        w = null;
        await stopping.stop();  // ends the session and the driver
    });
});
