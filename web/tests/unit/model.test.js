// The main view's model without a page: the commands that wait for their event, the routing of events to the
// model's parts, the names the page's tests read on the model, and the rebuild of the mask layers.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import '../support/svelte-modules.js';

const { AppModel } = await import('../../src/lib/app.svelte.js');
const { MaskLayers } = await import('../../src/lib/masks.js');

/**
 * A stand-in for the desktop host: `refuse` maps a command to the text it is rejected with; every other
 * command answers `replies[cmd]` (or null). `emit` delivers an event to the model's subscriptions.
 */
function fakeHost({ refuse = {}, replies = {} } = {}) {
    const handlers = new Map();
    const calls = [];
    globalThis.window = {
        addEventListener() {},
        removeEventListener() {},
        __ZORVIK__: {
            async invoke(cmd, args) {
                calls.push({ cmd, args });
                if (cmd in refuse) throw refuse[cmd];
                return replies[cmd] ?? null;
            },
            listen(event, handler) {
                handlers.set(event, handler);
                return () => handlers.delete(event);
            },
        },
    };
    return { calls, emit: (event, payload) => handlers.get(event)?.(payload) };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

const opened = { id: 1, width: 4, height: 4, previewPath: '/tmp/p.png' };
const withImage = (app, more = {}) => {
    app.image.onOpened(opened);
    Object.assign(app.image, { promptText: 'cat', ...more });
};
const withInstances = (app) => {
    withImage(app);
    app.image.onResult({ ok: true, instances: [{ index: 0, maskPng: '' }] });
};

// [what, command, pending flag, set-up, action, event that ends it, its payload]
const found = { ok: true, instances: [] };
const erased = { ok: true, ...opened, canUndo: true };
const pendingCommands = [
    ['open', 'open_image', (a) => a.image.opening, () => {}, (a) => a.image.loadImage('/a.png'),
        'zorvik:opened', opened],
    ['find by prompt', 'segment_text', (a) => a.image.finding, withImage, (a) => a.image.findByPrompt(),
        'zorvik:result', found],
    ['click', 'segment_point', (a) => a.image.finding, withImage, (a) => a.image.segmentAtPoint(0.5, 0.5),
        'zorvik:result', found],
    ['box', 'segment_box', (a) => a.image.finding, withImage, (a) => a.image.segmentInBox(0.5, 0.5, 0.2, 0.2),
        'zorvik:result', { ok: false }],
    ['erase', 'erase_selected', (a) => a.image.erasing, withInstances, (a) => a.image.eraseSelection(),
        'zorvik:erased', erased],
    ['undo', 'undo_erase', (a) => a.image.erasing, (a) => withImage(a, { undoAvailable: true }),
        (a) => a.image.undoLastErase(), 'zorvik:erased', erased],
    ['batch', 'batch_run', (a) => a.batch.running, (a) => Object.assign(a.batch, { paths: ['/a.png'], prompt: 'cat' }),
        (a) => a.batch.run(), 'zorvik:batch-done', { files: 1, exported: 1 }],
    ['model download', 'download_model', (a) => a.modelDownloading, () => {}, (a) => a.startModelDownload(),
        'model:done', {}],
];

test('a command answered by an event: refused, it drops its flag and shows why; taken, its event ends it', async () => {
    for (const [what, cmd, pending, setUp, act, event, payload] of pendingCommands) {
        const refused = fakeHost({ refuse: { [cmd]: `${cmd} refused` } });
        let app = new AppModel();
        app.start();
        setUp(app);
        app.notice = 'an old notice';
        await act(app);
        assert.ok(refused.calls.some((c) => c.cmd === cmd), `${what} sends ${cmd}`);
        assert.equal(pending(app), false, `${what}: a refusal drops the flag`);
        assert.equal(app.errorText, `${cmd} refused`, what);
        assert.equal(app.notice, null, what);

        const taken = fakeHost();
        app = new AppModel();
        app.start();
        setUp(app);
        app.setError('a stale error');
        await act(app);
        assert.equal(pending(app), true, `${what}: the flag stays up until the event`);
        assert.equal(app.errorText, null, `${what} clears the old error`);
        taken.emit(event, payload);
        await flush();
        assert.equal(pending(app), false, `${what}: ${event} ends it`);
    }
});

test('a refused batch forgets the rows it had laid out; a refused export shows why without a flag', async () => {
    fakeHost({
        refuse: { batch_run: 'no engine', export_cutout: 'disk full' },
        replies: { 'plugin:dialog|save': '/o.png' },
    });
    const app = new AppModel();
    app.batch.paths = ['/a.png', '/b.png'];
    app.batch.prompt = 'cat';
    await app.batch.run();
    assert.deepEqual(app.batch.rows, []);
    withInstances(app);
    await app.image.exportSelection();
    assert.equal(app.errorText, 'disk full');
    assert.equal(app.busy, false);
});

test('drops open the first file on the Find tab and add only images to the Batch list', async () => {
    const host = fakeHost();
    const app = new AppModel();
    app.start();
    const opens = () => host.calls.filter((c) => c.cmd === 'open_image').map((c) => c.args.path);
    host.emit('zorvik:drag-drop', { type: 'drop', paths: ['/a.png', '/b.jpg'] });
    await flush();
    assert.deepEqual(opens(), ['/a.png']);
    app.activeTab = 'batch';
    host.emit('zorvik:drag-drop', { type: 'drop', paths: ['/c.PNG', '/notes.txt', 7, '/c.PNG'] });
    host.emit('zorvik:drag-drop', { type: 'over', paths: ['/d.png'] });
    await flush();
    assert.deepEqual(app.batch.paths, ['/c.PNG']);
    assert.deepEqual(opens(), ['/a.png']);
});

test('several files dropped on the Find tab: the first opens, and once it has, the footer says the rest', async () => {
    const host = fakeHost();
    const app = new AppModel();
    app.start();
    const said = (others) =>
        `Opened b.jpg — ${others} left out: the Batch tab cleans several images at once.`;
    // [what, dropped paths, what the open answers, the notice after it]
    for (const [what, paths, answer, notice] of [
        ['one file', ['/p/b.jpg'], 'zorvik:opened', null],
        ['three files', ['/p/b.jpg', '/p/notes.txt', '/p/c.png'], 'zorvik:opened',
            said('the 2 other dropped files were')],
        ['the same file twice and another', ['/p/b.jpg', '/p/b.jpg', '/p/c.png'], 'zorvik:opened',
            said('the other dropped file was')],
        ['an open that fails', ['/p/b.jpg', '/p/c.png'], 'zorvik:opened-error', null],
    ]) {
        app.notice = null;
        host.emit('zorvik:drag-drop', { type: 'drop', paths });
        await flush();
        assert.equal(app.image.openingPath, '/p/b.jpg', what);
        assert.equal(app.notice, null, `${what}: nothing is said before the image has opened`);
        host.emit(answer, answer === 'zorvik:opened' ? opened : { id: 1, message: 'bad file' });
        assert.equal(app.footerNotice, notice, what);
    }
    // An earlier drop's word is not said of an image opened later some other way.
    host.emit('zorvik:drag-drop', { type: 'drop', paths: ['/p/b.jpg', '/p/c.png'] });
    await flush();
    app.image.openingPath = '/p/chosen.png';  // another open sent since, which the worker answers
    host.emit('zorvik:opened', opened);
    assert.equal(app.notice, null);
});

test("the footer shows a tab's notice on that tab only, and one for every tab on both", () => {
    const host = fakeHost();
    const app = new AppModel();
    app.start();
    withImage(app);
    app.image.onResult({ ok: true, instances: [] });
    const nothingFound = 'Nothing found — try a different prompt or click closer to the object.';
    assert.equal(app.footerNotice, nothingFound);
    app.activeTab = 'batch';
    assert.equal(app.footerNotice, null, "the Find view's notice stays off the Batch tab");
    app.activeTab = 'find';
    assert.equal(app.footerNotice, nothingFound, 'and comes back with its tab');
    host.emit('model:done', {});
    app.activeTab = 'batch';
    assert.equal(app.footerNotice, 'Model downloaded — starting the engine…');
});

// [what, its tab ('find', 'batch', or null: about the window, for every tab), the act that fails, the error]
const failures = [
    ['a failed open', 'find', (h) => h.emit('zorvik:opened-error', { id: 1, message: 'truncated' }), 'truncated'],
    ['a refused open', 'find', (h, a) => a.image.loadImage('/a.png'), 'open_image refused'],
    ['a failed find', 'find', (h) => h.emit('zorvik:result', { ok: false }), 'segmentation failed'],
    ['a failed erase', 'find', (h) => h.emit('zorvik:erased', { ok: false, error: 'no memory' }), 'no memory'],
    ['a refused erase', 'find', (h, a) => (withInstances(a), a.image.eraseSelection()), 'erase_selected refused'],
    ['a failed export', 'find', (h) => h.emit('zorvik:export', { id: 1, ok: false }), 'export failed'],
    ['a refused copy', 'find', (h, a) => (withInstances(a), a.image.copySelection()), 'copy_cutout refused'],
    ['a batch that never started', 'batch', (h) => h.emit('zorvik:batch-done', { ok: false, error: 'no engine' }),
        'no engine'],
    ['a refused batch', 'batch',
        (h, a) => (Object.assign(a.batch, { paths: ['/a.png'], prompt: 'cat' }), a.batch.run()), 'batch_run refused'],
    ['a refused cancel', 'batch', (h, a) => ((a.batch.running = true), a.batch.cancel()), 'batch_cancel refused'],
    ['a failed download', null, (h) => h.emit('model:error', { message: 'connection reset' }), 'connection reset'],
    ['a refused download', null, (h, a) => a.startModelDownload(), 'download_model refused'],
    ['a close the host refused', null, (h, a) => a.onCloseRequested(),
        'The window could not close: answer_close refused'],
    ['a page loaded again', null, (h) => h.emit('zorvik:page-restarted', { reason: 'it crashed' }),
        "The window's page stopped (it crashed) and was loaded again: erases that were not saved are lost."],
];
const refuseAll = Object.fromEntries(
    ['open_image', 'erase_selected', 'copy_cutout', 'batch_run', 'batch_cancel', 'download_model', 'answer_close'].map(
        (cmd) => [cmd, `${cmd} refused`],
    ),
);

test("the footer shows a tab's error on that tab only, and one about the window on both", async () => {
    for (const [what, view, fail, error] of failures) {
        const host = fakeHost({ refuse: refuseAll });
        const app = new AppModel();
        app.start();
        app.activeTab = view ?? 'batch';
        await fail(host, app);
        await flush();
        for (const tab of ['find', 'batch', 'find', 'batch']) {
            app.activeTab = tab;
            assert.equal(app.footerError, view === null || view === tab ? error : null, `${what}, on the ${tab} tab`);
        }
        assert.equal(app.errorText, error, what);
    }
});

test("a tab's error stays until that tab's next command; one about the window goes at any command", async () => {
    const ready = { state: 'ready', message: null, device: 'Cpu' };
    const host = fakeHost({ refuse: { batch_run: 'no engine' }, replies: { get_status: ready } });
    const app = new AppModel();
    app.start();
    withInstances(app);
    host.emit('zorvik:erased', { ok: false, error: 'no memory' });
    app.activeTab = 'batch';
    Object.assign(app.batch, { paths: ['/a.png'], prompt: 'cat' });
    await app.batch.run();
    assert.equal(app.footerError, 'no engine');
    app.activeTab = 'find';
    assert.equal(app.footerError, 'no memory', "a batch neither clears nor hides the Find view's error");
    host.emit('zorvik:page-restarted', {});
    assert.match(app.footerError, /page stopped/, 'the latest error on the tab is shown');
    await app.image.eraseSelection();
    assert.equal(app.footerError, null, "the next erase clears the Find view's error and the window's");
    app.activeTab = 'batch';
    assert.equal(app.footerError, 'no engine', "and leaves the Batch view's");
});

test('batch cancel: said at once, asked once, taken back when refused, ended by the done event', async () => {
    const replies = {};
    const host = fakeHost({ refuse: replies });
    const app = new AppModel();
    app.start();
    Object.assign(app.batch, { paths: ['/a.png', '/b.png', '/c.png'], prompt: 'cat' });
    await app.batch.run();
    host.emit('zorvik:batch-progress', { id: 1, index: 0, total: 3, path: '/a.png', found: 2, output: '/a_erased_2.png', error: null });
    host.emit('zorvik:batch-progress', { id: 1, index: 1, total: 3, path: '/b.png', found: 0, output: null, error: 'bad' });
    assert.equal(app.batch.doneCount, 2);
    assert.deepEqual(app.batch.rows.map((row) => row.output), ['/a_erased_2.png', null, null]);

    replies.batch_cancel = 'worker is not running';
    await app.batch.cancel();
    assert.equal(app.batch.cancelling, false, 'a refused cancel is offered again');
    assert.equal(app.errorText, 'worker is not running');
    delete replies.batch_cancel;
    const cancelled = app.batch.cancel();
    assert.equal(app.batch.cancelling, true, 'said before the host answers');
    await cancelled;
    await app.batch.cancel();
    assert.equal(host.calls.filter((c) => c.cmd === 'batch_cancel').length, 2, 'none is sent while one is on its way');
    assert.equal(app.batch.cancelling, true);
    host.emit('zorvik:batch-done', { cancelled: true, exported: 1, failed: 1, files: 3, id: 1, ok: true });
    assert.equal(app.batch.cancelling, false);
    assert.equal(app.batch.running, false);
});

test('the names the page and window tests use answer on the model, and writes reach the part', () => {
    fakeHost();
    const app = new AppModel();
    for (const name of [
        'autoCheckUpdates', 'batchPaths', 'busy', 'currentImagePath', 'downloadProgress', 'dragBox', 'erasing',
        'errorText', 'finding', 'hitTest', 'hoverIndex', 'isOnboarded', 'maskPixels', 'modelDownloading',
        'modelStatus', 'notice', 'opening', 'refreshMcpInfo', 'replayWizard', 'selectedIndices', 'setError',
        'settingsOpen', 'shareAnalytics', 'updateDismissed', 'updateInfo', 'useGpu', 'viewTransform', 'wizardOpen',
    ]) {
        assert.notEqual(app[name], undefined, name);
    }
    app.settingsOpen = true;
    assert.equal(app.settings.dialogOpen, true);
    app.viewTransform = { scale: 2, tx: -10, ty: -10 };
    assert.equal(app.stage.frameTransform, 'translate(-10px, -10px) scale(2)');
    app.replayWizard();
    assert.equal(app.settingsOpen, false);
    assert.equal(app.wizardOpen, true);
    assert.equal(app.hitTest(0.5, 0.5), null);
});

test('mask layers: a newer rebuild wins over one still decoding; an undecodable mask leaves a hole', async () => {
    const waiting = [];
    const masks = new MaskLayers((png, colour) => {
        if (png === 'bad') return Promise.reject(new Error('not a PNG'));
        return new Promise((resolve) => waiting.push(() => resolve({ layer: `${png} in ${colour}`, pixels: png })));
    });
    const older = masks.rebuild([{ maskPng: 'old' }]);
    const newer = masks.rebuild([{ maskPng: 'bad' }, { maskPng: 'new' }]);
    waiting.shift()(); // the older decode finishes first
    assert.equal(await older, false);
    await flush();
    waiting.shift()();
    assert.equal(await newer, true);
    assert.equal(masks.pixels.length, 2);
    assert.equal(masks.pixels[0], undefined);
    assert.equal(masks.pixels[1], 'new');
    assert.equal(masks.layers[0], undefined);
    assert.equal(masks.layers[1], 'new in #e0b53f');
});
