// The instance panel and the image actions: the list and its selection order, erase and undo with their
// flags, save, export and copy with their arguments and notices.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startHarness } from '../support/harness.js';
import { instance, openImage, showResult } from '../support/scenes.js';

let h;
before(async () => (h = await startHarness()));
after(() => h?.close());

const disabled = (p, name) => p.page.getByRole('button', { name, exact: true }).isDisabled();

async function buttonStates(p) {
    const names = ['Erase selected', 'Undo', 'Save image…', 'Export cutout', 'Copy'];
    return Object.fromEntries(await Promise.all(names.map(async (n) => [n, !(await disabled(p, n))])));
}

const three = () => [
    instance(0, [0.05, 0.05, 0.2, 0.2], 0.005),
    instance(1, [0.3, 0.3, 0.4, 0.4], 0.004),
    instance(2, [0.6, 0.6, 0.7, 0.7], null),
];

describe('the list', () => {
    test('no image: count 0, "No results yet." alone, every button disabled', async () => {
        const p = await h.openPage();
        assert.equal(await p.text('.panel-title'), 'Found 0');
        assert.equal(await p.text('.list'), 'No results yet.');
        assert.deepEqual(Object.values(await buttonStates(p)), [false, false, false, false, false]);
        await openImage(h, p);
        assert.equal(await p.text('.list'), 'No results yet. Click an object, drag a box, or type a prompt.');
        await p.close();
    });

    test('an empty result shows the notice and no links', async () => {
        const p = await h.openPage();
        await openImage(h, p);
        await showResult(p, []);
        assert.equal(await p.text('.panel-title'), 'Found 0');
        assert.equal(await p.text('footer'), 'Nothing found — try a different prompt or click closer to the object.');
        await p.close();
    });

    test('three instances: labels, percentages, links, and the order of re-selection', async () => {
        const p = await h.openPage();
        await openImage(h, p);
        await showResult(p, three());
        assert.match(await p.text('.panel-title'), /^Found 3\s*· 3 selected\s*Check all · Uncheck all$/);
        const rows = await p.page.locator('.row').allInnerTexts();
        assert.deepEqual(rows.map((r) => r.replace(/\s+/g, ' ').trim()), [
            'Instance 1 1%',
            'Instance 2 0%',
            'Instance 3 0%',
        ]);
        assert.equal(await disabled(p, 'Check all'), true);
        assert.equal(await disabled(p, 'Uncheck all'), false);
        assert.equal(await p.page.locator('.row.selected').count(), 3);

        await p.page.locator('.row').nth(0).click();
        assert.match(await p.text('.panel-title'), /· 2 selected/);
        await p.page.locator('.row').nth(0).click();
        await p.page.click('text=Erase selected');
        const [erase] = await p.waitForCalls('erase_selected');
        assert.deepEqual(erase.args, { indices: [1, 2, 0] });

        await p.emit('zorvik:erased', { id: 5, ok: false, width: 0, height: 0, previewPath: null, canUndo: false, error: null });
        await p.settle();
        assert.equal(await p.text('footer'), 'erase failed');
        assert.equal(await p.page.locator('.row').count(), 3, 'a failed erase keeps the list');

        await p.page.click('text=Uncheck all');
        assert.equal(await disabled(p, 'Erase selected'), true);
        await p.page.click('text=Check all');
        assert.deepEqual(await p.app((app) => app.selectedIndices), [0, 1, 2]);
        await p.close();
    });

    test('"Each instance as its own file" shows only with more than one instance and keeps its value', async () => {
        const p = await h.openPage({ replies: { 'plugin:dialog|save': { value: '/out/cut.png' } } });
        await openImage(h, p);
        await showResult(p, three());
        await p.page.check('text=Each instance as its own file');
        await showResult(p, [instance(0, [0.1, 0.1, 0.3, 0.3])]);
        assert.equal(await p.page.locator('text=Each instance as its own file').count(), 0);
        await p.page.click('text=Export cutout');
        const [exp] = await p.waitForCalls('export_cutout');
        assert.deepEqual(exp.args, { indices: [0], dest: '/out/cut.png', crop: true, separate: true });
        const [dialog] = await p.calls('plugin:dialog|save');
        assert.deepEqual(dialog.args.options, {
            defaultPath: 'cutout.png',
            filters: [{ name: 'PNG image', extensions: ['png'] }],
        });
        await p.close();
    });
});

describe('erase, undo, save', () => {
    test('erase and undo flags, notices, and the save dialog proposal', async () => {
        const p = await h.openPage({
            replies: { 'plugin:dialog|save': [{ value: null }, { value: 'D:\\out\\x.jpg' }] },
        });
        await openImage(h, p, { path: 'C:\\photos\\beach.trip.jpg' });
        await p.app((app) => (app.currentImagePath = 'C:\\photos\\beach.trip.jpg'));
        await showResult(p, three());
        assert.deepEqual(await buttonStates(p), {
            'Erase selected': true,
            Undo: false,
            'Save image…': false,
            'Export cutout': true,
            Copy: true,
        });

        await p.page.click('text=Erase selected');
        await p.waitForCalls('erase_selected');
        assert.equal(await p.app((app) => app.busy), true);
        h.addAsset('/view/2.jpg', (await import('../support/scenes.js')).previewPng());
        await p.emit('zorvik:erased', { id: 2, ok: true, width: 4000, height: 3000, previewPath: '/view/2.jpg', canUndo: true, error: null });
        await p.settle();
        assert.equal(await p.text('footer'), 'Erased — select more, undo, or save the image.');
        assert.equal(await p.page.locator('.row').count(), 0);
        assert.ok((await p.page.getAttribute('img[alt="opened"]', 'src')).endsWith('/%2Fview%2F2.jpg'));
        let states = await buttonStates(p);
        assert.equal(states.Undo, true);
        assert.equal(states['Save image…'], true);

        await p.page.click('text=Undo');
        await p.waitForCalls('undo_erase');
        await p.emit('zorvik:erased', { id: 3, ok: true, width: 4000, height: 3000, previewPath: '/view/2.jpg', canUndo: false, error: null });
        await p.settle();
        assert.equal(await p.text('footer'), 'Restored the previous image.');
        states = await buttonStates(p);
        assert.equal(states.Undo, false);
        assert.equal(states['Save image…'], true);

        await p.page.click('text=Save image…'); // cancelled
        await p.waitForCalls('plugin:dialog|save');
        await p.settle();
        assert.equal((await p.calls('save_image')).length, 0);
        await p.page.click('text=Save image…');
        const [save] = await p.waitForCalls('save_image');
        assert.deepEqual(save.args, { dest: 'D:\\out\\x.jpg' });
        const dialogs = await p.calls('plugin:dialog|save');
        assert.deepEqual(dialogs[1].args.options, {
            defaultPath: 'beach.trip_erased.png',
            filters: [
                { name: 'PNG image', extensions: ['png'] },
                { name: 'JPEG image', extensions: ['jpg', 'jpeg'] },
            ],
        });
        await p.emit('zorvik:export', { id: 4, ok: true, dest: 'D:\\out\\x.jpg', error: null });
        await p.settle();
        assert.equal(await p.text('footer'), 'Saved D:\\out\\x.jpg');
        await p.close();
    });

    test('a file opened while an erase runs does not come up with Undo and Save enabled', async () => {
        const p = await h.openPage();
        await openImage(h, p);
        await showResult(p, three());
        await p.page.click('text=Erase selected');
        await p.waitForCalls('erase_selected');
        await p.emit('zorvik:drag-drop', { type: 'drop', paths: ['/photos/next.png'] });
        await p.waitForCalls('open_image');
        // The erase answers before the open does.
        await p.emit('zorvik:erased', { id: 2, ok: true, width: 10, height: 10, previewPath: '/view/1.jpg', canUndo: true, error: null });
        await openImage(h, p, { id: 3 });
        const states = await buttonStates(p);
        assert.equal(states.Undo, false);
        assert.equal(states['Save image…'], false);
        await p.close();
    });

    test('rejections reach the footer and end the pending flag', async () => {
        const p = await h.openPage({
            replies: { erase_selected: { error: 'worker is not running' }, copy_cutout: { error: 'nothing selected' } },
        });
        await openImage(h, p);
        await showResult(p, three());
        await p.page.click('text=Erase selected');
        await p.waitForCalls('erase_selected');
        await p.settle();
        assert.equal(await p.text('footer'), 'worker is not running');
        assert.equal(await p.app((app) => app.erasing), false);
        await p.page.click('text=Copy');
        await p.waitForCalls('copy_cutout');
        await p.settle();
        assert.equal(await p.text('footer'), 'nothing selected');
        await p.close();
    });
});

describe('export and copy', () => {
    test('copy sends the selection in order; the export event decides the notice or the error', async () => {
        const p = await h.openPage();
        await openImage(h, p);
        await showResult(p, three());
        await p.page.locator('.row').nth(1).click();
        await p.page.click('text=Copy');
        const [copy] = await p.waitForCalls('copy_cutout');
        assert.deepEqual(copy.args, { indices: [0, 2] });
        assert.equal(await p.app((app) => app.busy), false, 'copying sets no pending flag');

        for (const [payload, footer] of [
            [{ id: 1, ok: true, dest: 'clipboard', error: null }, 'Copied to clipboard'],
            [{ id: 1, ok: true, dest: '3 files', error: null }, 'Saved 3 files'],
            [{ id: 1, ok: true, dest: '2 files in /o', error: null, files: ['/o/c_1.png', '/o/c_3.png'] },
                'Saved 2 files in /o: c_1.png, c_3.png'],
            [{ id: 1, ok: true, dest: '/o/c_2.png', error: null, files: ['/o/c_2.png'] }, 'Saved /o/c_2.png'],
            [{ id: 1, ok: false, dest: null, error: null }, 'export failed'],
            [{ id: 1, ok: false, error: 'engine not loaded: x', message: 'engine not loaded: x' }, 'engine not loaded: x'],
        ]) {
            await p.app((app) => app.setError(null));
            await p.emit('zorvik:export', payload);
            await p.settle();
            assert.equal(await p.text('footer'), footer);
        }
        await p.emit('zorvik:result', { id: 9, ok: false, error: null });
        await p.settle();
        assert.equal(await p.text('footer'), 'segmentation failed');
        await p.close();
    });
});
