// Unsaved erases in the real program: a Save in Settings that keeps the engine's device keeps the open photo's
// erases and Undo; unchecking the GPU box with an unsaved erase asks first, Keep working keeps everything, and
// only "Restart and lose erases" reloads the engine; opening another photo asks first, and one that fails to open
// leaves the erases, Undo and the name a Save offers; the session's logout is held back while erases are unsaved;
// Tab stays inside a question; closing the window with an unsaved erase asks, and only "Close without saving" ends
// the program, also after two closes in a row. With the CPU forced, a change of the GPU box asks nothing; a page
// whose web process is killed loads again, the program says so, and the window closes.
//
// Environment: ZORVIK_PROGRAM_BIN, ZORVIK_TEST_MODELS_DIR (the engine's stand-in networks), ZORVIK_SCENE_PNG (an
// image the stand-ins find one "person" in), ZORVIK_FAKE_SESSION_MANAGER (the stand-in session manager),
// ZORVIK_X_CLOSE_WINDOW (closes a process's windows as a window manager does), ZORVIK_WINDOW_ARTIFACTS (folder
// for the screenshots question-restart.png and question-close.png). Run under `xvfb-run -a dbus-run-session` from
// tests/window.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { Key, programEnv, removeScratch, startWindow } from '../../tests/window/harness.mjs';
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
const undoEnabled = `
    const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Undo');
    return b !== undefined && !b.disabled;`;
const uncheckGpu = `
    const box = document.querySelector('.modal input[type="checkbox"]');
    if (box.checked) box.click();`;

// The session manager's stand-in, started before the program; `lines()` is what it has printed so far.
async function startSessionManager() {
    const proc = spawn(process.env.ZORVIK_FAKE_SESSION_MANAGER, [], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    proc.stdout.on('data', (d) => { out += d; });
    while (!out.includes('ready\n')) {
        if (proc.exitCode !== null) throw new Error('the stand-in session manager ended before it was ready');
        await sleep(20);
    }
    return { proc, lines: () => out.trim().split('\n') };
}

describe('unsaved erases in the program', () => {
    let w;
    let pid;
    let sessionManager;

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

    // Drops a file on the window as a real drop is delivered.
    const drop = (file) => w.invoke('__test:drop', { uriList: `file://${encodeURI(file)}\r\n`, x: 300, y: 300 });

    // Erases the one person of a freshly dropped photo through the page's own buttons. A photo dropped over unsaved
    // erases asks first: `overUnsaved` is then the button to press.
    async function openAndErase(name, overUnsaved = null) {
        const photo = path.join(home, name);
        fs.copyFileSync(process.env.ZORVIK_SCENE_PNG, photo);
        const from = await mark();
        await drop(photo);
        if (overUnsaved) assert.equal(await w.waitFor(click, overUnsaved, '.question'), true);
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
        sessionManager = await startSessionManager();
        w = await startWindow({ binary: process.env.ZORVIK_PROGRAM_BIN, env });
        await w.recordEvents();
        pid = (await w.invoke('__test:state', {})).value.pid;
        await w.waitFor(`return document.querySelector('.status[data-state="ready"]') !== null;`);
    });

    after(async () => {
        if (w) await w.stop();
        sessionManager?.proc.kill('SIGTERM');
        removeScratch(home);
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
        assert.equal(await saveSettings(uncheckGpu), 'question');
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
            assert.equal(await saveSettings(uncheckGpu), 'question');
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

    it('a photo dropped over unsaved erases asks first; one that fails to open keeps the erases, Undo and the name',
        async () => {
            await openAndErase('kept.png');
            const broken = path.join(home, 'broken.png');
            fs.writeFileSync(broken, 'not a picture');

            // Keep working: nothing is opened.
            let from = await mark();
            await drop(broken);
            await w.waitFor(`return document.querySelector('.question') !== null;`);
            assert.match(await w.page(`return document.querySelector('.question').innerText;`), /Unsaved erases/);
            assert.equal(await w.waitFor(click, 'Keep working', '.question'), true);
            await w.waitFor(`return document.querySelector('.question') === null;`);
            assert.deepEqual(await eventsSince('zorvik:opened-error', from), [], 'nothing was opened');

            // Open without saving, and the open fails: everything stays as it was.
            from = await mark();
            await drop(broken);
            assert.equal(await w.waitFor(click, 'Open without saving', '.question'), true);
            await w.waitFor(`return window.__seen.slice(args[0]).some(([e]) => e === 'zorvik:opened-error');`, from);
            await w.waitFor(`return document.querySelector('footer').innerText.includes('could not open image');`);
            assert.equal(await w.waitFor(undoEnabled), true, 'Undo stays');
            await w.invoke('__test:dialog_answers', { answers: [null] });
            await w.invoke('__test:dialog_log', {});
            assert.equal(await w.waitFor(click, 'Save image…'), true);
            const saveDialog = await w.waitFor(`
                const log = await window.__ZORVIK__.invoke('__test:dialog_log', {});
                return log.length > 0 ? log : null;`);
            assert.match(JSON.stringify(saveDialog), /kept_erased\.png/, 'a Save offers the photo that is open');
            assert.equal((await w.invoke('__test:state', {})).value.logoutHeld, true, 'the logout is still held back');
            assert.deepEqual((await w.invoke('__test:close_window', {})).value, { asked: true });
            assert.equal(await w.waitFor(click, 'Keep working', '.question'), true);
            await w.waitFor(`return document.querySelector('.question') === null;`);
        });

    it('holds back the logout while erases are unsaved, and lets it go once an undo leaves none', async () => {
        await openAndErase('logout.png', 'Open without saving');
        const before = sessionManager.lines().length;
        assert.equal((await w.invoke('__test:state', {})).value.logoutHeld, true);
        const undone = await undo();
        assert.equal(undone.canUndo, false);
        await w.waitFor(`return !(await window.__ZORVIK__.invoke('__test:state', {})).logoutHeld;`);
        assert.match(sessionManager.lines().slice(before).join('\n'), /^uninhibit \d+$/m);
        await openAndErase('logout-again.png');
        await w.waitFor(`return (await window.__ZORVIK__.invoke('__test:state', {})).logoutHeld;`);
        // GTK's flag for the logout is 1.
        assert.match(sessionManager.lines().slice(before).join('\n'), /^inhibit 1 /m);
    });

    it('Tab and Shift+Tab stay inside the question', async () => {
        assert.deepEqual((await w.invoke('__test:close_window', {})).value, { asked: true });
        await w.waitFor(`return document.querySelector('.question') !== null;`);
        const focused = `
            const a = document.activeElement;
            if (a && a.closest('.question')) return a.textContent.trim();
            return 'outside: ' + (a ? a.outerHTML.slice(0, 80) : a);`;
        const seen = [];
        for (const keys of [Key.TAB, Key.TAB, Key.TAB, Key.chord(Key.SHIFT, Key.TAB), Key.chord(Key.SHIFT, Key.TAB)]) {
            await w.driver.actions().sendKeys(keys).perform();
            seen.push(await w.page(focused));
        }
        assert.deepEqual(seen, ['Close without saving', 'Keep working', 'Close without saving', 'Keep working',
            'Close without saving']);
        assert.equal(await w.waitFor(click, 'Keep working', '.question'), true);
        await w.waitFor(`return document.querySelector('.question') === null;`);
    });

    it('closing with an unsaved erase asks; only Close without saving ends the program, also after two closes',
        async () => {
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

            // Two closes in a row, as an impatient user clicks: one question, and its answer closes the window.
            assert.deepEqual((await w.invoke('__test:close_window', {})).value, { asked: true });
            assert.deepEqual((await w.invoke('__test:close_window', {})).value, { asked: true });
            await w.waitFor(`return document.querySelectorAll('.question').length === 1;`);
            // The window goes with the click, so the click's own answer may be lost with it: what is promised is the
            // program's end, and that is what the test waits for.
            w.page(`
                const buttons = [...document.querySelectorAll('.question button')];
                buttons.find((e) => e.textContent.trim() === args[0]).click();`,
            'Close without saving').catch(() => {});
            await w.waitForEnd(pid);
            const stopping = w;
            w = null;
            await stopping.stop();  // ends the session and the driver
        });
});

// Waits until `check()` holds.
async function until(check) {
    while (!check()) await sleep(50);
}

// The processes below `root` (its children, theirs, ...): [pid, command name] pairs. WebKit may start its web process
// through a sandbox, so the page's process need not be a child of the program.
function processesUnder(root) {
    const parents = new Map();
    for (const entry of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
        try {
            const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
            const close = stat.lastIndexOf(')');
            const comm = stat.slice(stat.indexOf('(') + 1, close);
            const ppid = Number(stat.slice(close + 2).split(' ')[1]);
            parents.set(Number(entry), [ppid, comm]);
        } catch {
            // ended meanwhile
        }
    }
    const below = (p) => {
        for (let at = parents.get(p)?.[0]; at; at = parents.get(at)?.[0]) if (at === root) return true;
        return false;
    };
    return [...parents].filter(([p]) => below(p)).map(([p, [, comm]]) => [p, comm]);
}

describe('the CPU forced, and a page whose web process ends', () => {
    let w;
    let pid;
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-program-unsaved-cpu-'));

    before(async () => {
        fs.mkdirSync(path.join(home, 'config', 'com.ulvarnest.zorvik'), { recursive: true });
        fs.writeFileSync(path.join(home, 'config', 'com.ulvarnest.zorvik', 'onboarded'), '1');
        // programEnv sets ZORVIK_CPU: the engine runs on the CPU whatever the GPU box says.
        const env = programEnv(home, { ZORVIK_MODEL_DIR: path.join(process.env.ZORVIK_TEST_MODELS_DIR, 'tiny') });
        w = await startWindow({ binary: process.env.ZORVIK_PROGRAM_BIN, env });
        pid = (await w.invoke('__test:state', {})).value.pid;
        await w.waitFor(`return document.querySelector('.status[data-state="ready"]') !== null;`);
    });

    after(async () => {
        if (w) await w.stop();
        removeScratch(home);
    });

    async function erase() {
        const photo = path.join(home, 'cpu.png');
        fs.copyFileSync(process.env.ZORVIK_SCENE_PNG, photo);
        await w.invoke('__test:drop', { uriList: `file://${encodeURI(photo)}\r\n`, x: 300, y: 300 });
        await findByPrompt(w, 'person');
        await w.waitFor(`return document.querySelector('main').innerText.includes('Found 1');`);
        assert.equal(await w.waitFor(click, 'Erase selected'), true);
        await w.waitFor(footerIs, erasedFooter);
    }

    it('unchecking the GPU box asks nothing and keeps the erase, since nothing reloads', async () => {
        await erase();
        assert.equal(await w.waitFor(`
            const b = document.querySelector('button[title="Settings"]');
            if (!b) return false;
            b.click();
            return true;`), true);
        await w.waitFor(`return document.querySelector('.modal') !== null;`);
        await w.page(uncheckGpu);
        assert.equal(await w.waitFor(click, 'Save', '.modal'), true);
        assert.equal(await w.waitFor(`
            if (document.querySelector('.question')) return 'question';
            return document.querySelector('.modal') === null ? 'closed' : null;`), 'closed');
        assert.equal(await w.page(`return document.querySelector('footer').innerText.trim();`), erasedFooter);
        assert.equal(await w.waitFor(undoEnabled), true);
    });

    it('a killed web process: the page loads again, the program says why, and the window closes', async () => {
        assert.equal(await w.waitFor(undoEnabled), true, 'an unsaved erase from the case before');
        const webProcesses = processesUnder(pid).filter(([, comm]) => comm.startsWith('WebKitWebProces'));
        assert.equal(webProcesses.length, 1, `the window's web process: ${webProcesses}`);
        process.kill(webProcesses[0][0], 'SIGKILL');
        // WebDriver ends its session with the page's process, so the page is out of reach from here on: the program
        // says what happened on stderr, and loads the page again in a new web process.
        await until(() => w.stderr().includes("zorvik: the window's page stopped: it crashed"));
        await until(() => processesUnder(pid).some(([p, comm]) => comm.startsWith('WebKitWebProces') &&
            p !== webProcesses[0][0]));
        // The window manager's close (what the title bar's button sends) ends the program: nothing asks a dead page.
        execFileSync(process.env.ZORVIK_X_CLOSE_WINDOW, [String(pid)]);
        await w.waitForEnd(pid);
        const stopping = w;
        w = null;
        await stopping.stop();
    });
});
