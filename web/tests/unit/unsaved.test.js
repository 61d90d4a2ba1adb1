// Unsaved erases are never dropped without the user's word: what the page counts as unsaved, what it tells the
// window's host, and the questions before an engine restart (a Save that changes the GPU box) and a close.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import '../support/svelte-modules.js';

const { AppModel, closeQuestion } = await import('../../src/lib/app.svelte.js');
const { restartQuestion } = await import('../../src/lib/settings.svelte.js');
const { openQuestion } = await import('../../src/lib/image.svelte.js');

/** A host whose commands answer `replies[cmd]` (request ids count up for the worker's); `emit` sends an event. */
function fakeHost(replies = {}) {
    const handlers = new Map();
    const calls = [];
    let nextId = 1;
    globalThis.window = {
        addEventListener() {},
        removeEventListener() {},
        __ZORVIK__: {
            async invoke(cmd, args) {
                calls.push({ cmd, args });
                if (cmd in replies) return typeof replies[cmd] === 'function' ? replies[cmd](args) : replies[cmd];
                return ['open_image', 'erase_selected', 'undo_erase', 'save_image'].includes(cmd) ? nextId++ : null;
            },
            listen(event, handler) {
                handlers.set(event, handler);
                return () => handlers.delete(event);
            },
        },
    };
    const of = (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    return { calls, of, emit: (event, payload) => handlers.get(event)?.(payload) };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const opened = { id: 1, width: 4, height: 4, previewPath: '/tmp/p.png' };
const erased = (canUndo = true) => ({ ok: true, ...opened, canUndo });

/**
 * A started model with a photo open and the stored settings read (`stored` is get_settings' reply; `replies` adds
 * to the host's answers).
 */
async function started(stored = { gpu: null, analytics: null, checkUpdates: null }, replies = {}) {
    const host = fakeHost({
        ...replies,
        get_status: { state: 'ready', message: null, device: 'Cpu' },
        get_settings: stored,
        onboarded: true,
        model_status: { installed: true },
        'plugin:dialog|save': '/out/a_erased.png',
    });
    const app = new AppModel();
    app.start();
    await flush();
    app.image.loadImage('/photos/a.png');
    host.emit('zorvik:opened', opened);
    await flush();
    return { host, app };
}

async function eraseOnce(app, host) {
    app.image.onResult({ ok: true, instances: [{ index: 0, maskPng: '' }] });
    await app.image.eraseSelection();
    host.emit('zorvik:erased', erased());
    await flush();
}

test("a save the worker answers before the host has given back its request id leaves nothing unsaved", async () => {
    let giveId;
    const { host, app } = await started(undefined, { save_image: () => new Promise((resolve) => (giveId = resolve)) });
    await eraseOnce(app, host);
    const saving = app.image.saveResult();
    while (host.of('save_image').length === 0) await flush();
    host.emit('zorvik:export', { id: 41, ok: true, dest: '/out/a_erased.png', error: null });
    giveId(41);
    await saving;
    assert.equal(app.image.unsavedErases, false);
});

test('erases are unsaved until the image is saved; an undo back to the photo leaves nothing unsaved', async () => {
    const { host, app } = await started();
    await eraseOnce(app, host);
    assert.equal(app.image.unsavedErases, true);
    assert.deepEqual(host.of('ask_before_close'), [{ ask: true }], 'the host is told once');

    // A cut-out's export saves nothing of the image; the image's own save does.
    host.emit('zorvik:export', { id: 99, ok: true, dest: '/out/cut.png', error: null });
    await app.image.saveResult();
    assert.deepEqual(host.of('save_image'), [{ dest: '/out/a_erased.png' }]);
    assert.equal(app.image.unsavedErases, true, 'not before the save is done');
    const saveId = app.image.pendingSaveId;
    host.emit('zorvik:export', { id: saveId, ok: false, dest: null, error: 'disk full' });
    assert.equal(app.image.unsavedErases, true, 'a failed save keeps them unsaved');
    await app.image.saveResult();
    host.emit('zorvik:export', { id: app.image.pendingSaveId, ok: true, dest: '/out/a_erased.png', error: null });
    assert.equal(app.image.unsavedErases, false);

    // After the save: another erase, then undos. Undo to a state with history left is unsaved, back to the
    // photo as opened is not.
    await eraseOnce(app, host);
    await app.image.undoLastErase();
    host.emit('zorvik:erased', erased(true));
    assert.equal(app.image.unsavedErases, true);
    await app.image.undoLastErase();
    host.emit('zorvik:erased', erased(false));
    assert.equal(app.image.unsavedErases, false);

    // Another photo, once open, leaves nothing unsaved, and the footer no longer speaks of erases.
    await eraseOnce(app, host);
    assert.equal(app.notice, 'Erased — select more, undo, or save the image.');
    app.image.loadImage('/photos/b.png');
    host.emit('zorvik:opened', { ...opened, id: 7 });
    assert.equal(app.image.unsavedErases, false);
    assert.equal(app.notice, null);
    assert.deepEqual(host.of('ask_before_close').map((a) => a.ask), [true, false, true, false, true, false]);
});

test('a Save that keeps the device asks nothing; one that changes it asks first when erases are unsaved', async () => {
    const cases = [
        // [what, stored gpu, GPU box at Save, unsaved erase, answer, gpu written, question shown]
        ['fresh install, nothing changed', null, true, true, null, 'auto', false],
        ['stored auto, nothing changed', 'auto', true, true, null, 'auto', false],
        ['unchecked without erases', null, false, false, null, 'off', false],
        ['unchecked with an erase, keep working', null, false, true, false, 'auto', true],
        ['unchecked with an erase, restart', null, false, true, true, 'off', true],
        ['checked again from off, keep working', 'off', true, true, false, 'off', true],
        // The program runs on the CPU whatever is stored (ZORVIK_CPU): nothing reloads, so nothing is asked.
        ['unchecked with an erase, the CPU forced', null, false, true, null, 'off', false, false],
    ];
    for (const [what, gpu, useGpu, unsaved, answer, written, asked, applies = true] of cases) {
        const { host, app } = await started({ gpu, analytics: null, checkUpdates: null, gpuSettingApplies: applies });
        if (unsaved) await eraseOnce(app, host);
        app.settings.dialogOpen = true;
        app.settings.onSettingsOpened();
        app.settings.useGpu = useGpu;
        app.settings.shareAnalytics = false;
        const saving = app.settings.saveSettings({ fromDialog: true });
        await flush();
        assert.equal(app.question !== null, asked, `${what}: question`);
        if (asked) {
            assert.deepEqual(app.question, restartQuestion, what);
            assert.deepEqual(host.of('set_settings'), [], `${what}: nothing written before the answer`);
            app.answerQuestion(answer);
        }
        await saving;
        assert.deepEqual(
            host.of('set_settings'),
            [{ settings: { gpu: written, analytics: false, checkUpdates: true } }],
            `${what}: the other boxes are saved either way`,
        );
        assert.equal(app.settings.dialogOpen, false, what);
        assert.equal(app.image.unsavedErases, unsaved, `${what}: the page keeps its erases until the engine reloads`);
        if (answer === false) assert.match(app.notice, /erases stay/, what);
    }
});

test('a close with unsaved erases asks; Keep working keeps the window, the other answer closes it', async () => {
    const { host, app } = await started();
    host.emit('zorvik:close-requested', {});
    await flush();
    assert.equal(app.question, null, 'nothing unsaved: no question');
    assert.deepEqual(host.of('answer_close'), [{ close: true }]);

    await eraseOnce(app, host);
    host.emit('zorvik:close-requested', {});
    await flush();
    assert.deepEqual(app.question, closeQuestion);
    app.answerQuestion(false);
    await flush();
    assert.equal(app.question, null);
    assert.deepEqual(host.of('answer_close').at(-1), { close: false });
    assert.equal(app.image.unsavedErases, true);
    assert.equal(app.image.undoAvailable, true);

    // A second request while the question is on screen is the same question: the host waits for one answer.
    const answered = host.of('answer_close').length;
    host.emit('zorvik:close-requested', {});
    host.emit('zorvik:close-requested', {});
    await flush();
    assert.deepEqual(app.question, closeQuestion);
    app.answerQuestion(true);
    await flush();
    assert.deepEqual(host.of('answer_close').slice(answered), [{ close: true }]);
});

test('another photo over unsaved erases asks first; a failed open keeps the photo, its erases and Undo', async () => {
    for (const how of ['dialog', 'drop']) {
        const next = `/photos/${how}.png`;
        const { host, app } = await started(undefined, { 'plugin:dialog|open': next });
        await eraseOnce(app, host);
        const open = () =>
            how === 'drop'
                ? host.emit('zorvik:drag-drop', { type: 'drop', paths: [next] })
                : app.image.chooseImage();
        host.emit('zorvik:result', { ok: true, instances: [] });
        const asked = host.of('ask_before_close').length;

        open();
        await flush();
        assert.deepEqual(app.question, openQuestion, how);
        app.answerQuestion(false);
        await flush();
        assert.deepEqual(host.of('open_image'), [{ path: '/photos/a.png' }], `${how}: Keep working opens nothing`);

        open();
        await flush();
        app.answerQuestion(true);
        await flush();
        assert.deepEqual(host.of('open_image').at(-1), { path: next }, how);
        // The worker keeps its photo until the new one is open; so does the page.
        host.emit('zorvik:opened-error', { id: 9, message: 'could not open image: truncated' });
        assert.equal(app.image.unsavedErases, true, how);
        assert.equal(app.image.undoAvailable, true, how);
        assert.equal(app.image.currentImagePath, '/photos/a.png', `${how}: a Save offers the photo's own name`);
        assert.equal(app.errorText, 'could not open image: truncated', how);
        assert.equal(host.of('ask_before_close').length, asked, `${how}: the host still asks before a close`);

        // Nothing unsaved: no question, and the photo that opens is the one a Save names.
        app.image.setUnsavedErases(false);
        open();
        await flush();
        assert.equal(app.question, null, how);
        host.emit('zorvik:opened', { ...opened, id: 10 });
        assert.equal(app.image.currentImagePath, next, how);
        assert.equal(app.image.undoAvailable, false, how);
    }
});

test('a running engine left alone after a download, the replayed wizard saving nothing unasked, a page loaded again',
    async () => {
        const { host, app } = await started();
        await eraseOnce(app, host);
        host.emit('model:done', { engineReloaded: false });
        assert.match(app.notice, /keeps running/);
        assert.equal(app.image.unsavedErases, true);

        // The GPU box unchecked in Settings, then the wizard replayed and skipped: the box goes back, no question.
        app.settings.dialogOpen = true;
        app.settings.onSettingsOpened();
        app.settings.useGpu = false;
        app.settings.replayWizard();
        app.settings.finishSetup();
        await flush();
        assert.equal(app.question, null);
        assert.equal(host.of('set_settings').at(-1).settings.gpu, 'auto');

        // A page loaded again after its process ended says what was lost.
        host.emit('zorvik:page-restarted', { reason: 'it crashed' });
        assert.equal(
            app.errorText,
            "The window's page stopped (it crashed) and was loaded again: erases that were not saved are lost.",
        );
    });
