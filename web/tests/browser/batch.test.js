// The Batch view: collecting files (dialog and drop), the output folder, a run with its rows and summary,
// cancelling, and a rejected run.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startHarness } from '../support/harness.js';

let h;
before(async () => (h = await startHarness()));
after(() => h?.close());

const rowTexts = async (p) =>
    (await p.page.locator('.batch-file').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim());
const runButton = (p) => p.page.getByRole('button', { name: 'Run batch', exact: true });

async function batchTab(options) {
    const p = await h.openPage(options);
    await p.page.click('nav >> text=Batch');
    return p;
}

describe('collecting files', () => {
    test('dialog and drop merge without duplicates; the drop keeps image extensions only', async () => {
        const p = await batchTab({
            replies: {
                'plugin:dialog|open': [
                    { value: ['/p/one.jpg', '/p/two.png', '/p/one.jpg'] },
                    { value: '/p/two.png' },
                    { value: null },
                ],
            },
        });
        assert.equal(await p.text('.count'), '0 image(s) — or drop files here');
        assert.equal(await p.text('.batch-list'), 'Add or drop images, type a prompt, run.');
        assert.equal(
            await p.text('footer'),
            'One prompt, many images — every match is erased and the cleaned image saved as PNG',
        );
        assert.equal(await p.page.getByRole('button', { name: 'Open image…' }).isDisabled(), true);

        await p.page.click('text=Add images…');
        await p.waitForCalls('plugin:dialog|open');
        const [dialog] = await p.calls('plugin:dialog|open');
        assert.deepEqual(dialog.args.options, {
            multiple: true,
            directory: false,
            filters: [
                {
                    name: 'Images',
                    extensions: ['png', 'jpg', 'jpeg', 'jpe', 'jfif', 'bmp', 'gif', 'webp', 'tif', 'tiff'],
                },
            ],
        });
        await p.page.click('text=Add images…');
        await p.page.click('text=Add images…');
        await p.waitForCalls('plugin:dialog|open', 3);
        await p.settle();
        await p.emit('zorvik:drag-drop', { type: 'drop', paths: ['/d/a.PNG', '/d/b.txt', '/d/c', '/p/one.jpg', '/d/d.tiff'] });
        await p.emit('zorvik:drag-drop', { type: 'drop', paths: ['/d/b.txt', '/d/scan.JPE', '/d/e.jfif'] });
        await p.settle();
        assert.deepEqual(await p.app((app) => app.batchPaths), [
            '/p/one.jpg', '/p/two.png', '/d/a.PNG', '/d/d.tiff', '/d/scan.JPE', '/d/e.jfif',
        ]);
        assert.equal(await p.text('.count'), '6 image(s) — or drop files here');
        assert.deepEqual(await rowTexts(p), ['one.jpg', 'two.png', 'a.PNG', 'd.tiff', 'scan.JPE', 'e.jfif']);
        assert.equal((await p.calls('open_image')).length, 0, 'a drop on the Batch tab opens nothing');
        assert.equal(await p.app((app) => app.errorText), null);

        await p.page.click('text=Clear');
        assert.equal(await p.text('.count'), '0 image(s) — or drop files here');
        await p.close();
    });

    test('output folder: chosen, kept when the dialog is cancelled, removed with ×', async () => {
        const p = await batchTab({
            replies: { 'plugin:dialog|open': [{ value: '/out' }, { value: null }] },
        });
        assert.equal(await p.text('.out-dir'), 'next to each image');
        await p.page.click('text=Output folder…');
        await p.waitForCalls('plugin:dialog|open');
        await p.settle();
        assert.equal(await p.text('.out-dir'), '/out');
        const [dialog] = await p.calls('plugin:dialog|open');
        assert.equal(dialog.args.options.directory, true);
        await p.page.click('text=Output folder…');
        await p.waitForCalls('plugin:dialog|open', 2);
        await p.settle();
        assert.equal(await p.text('.out-dir'), '/out');
        await p.page.click('text=×');
        assert.equal(await p.text('.out-dir'), 'next to each image');
        await p.close();
    });
});

describe('running', () => {
    test('"Run batch" needs files, a prompt that is not blank and a ready engine', async () => {
        const p = await batchTab();
        await p.emit('zorvik:drag-drop', { type: 'drop', paths: ['/a.png'] });
        await p.page.fill('.batch-row input', '   ');
        assert.equal(await runButton(p).isDisabled(), true);
        await p.page.fill('.batch-row input', 'car');
        assert.equal(await runButton(p).isDisabled(), false);
        for (const state of ['loading', 'working', 'error']) {
            await p.emit('zorvik:status', { state, message: null, device: null });
            await p.settle();
            assert.equal(await runButton(p).isDisabled(), true, state);
        }
        await p.page.press('.batch-row input', 'Enter');
        await p.settle();
        assert.equal((await p.calls('batch_run')).length, 0, 'Enter in the batch prompt starts nothing');
        await p.close();
    });

    test('a run: arguments, pending marks, count, rows with the file written, ignored indices, files added meanwhile, summary', async () => {
        const p = await batchTab();
        await p.emit('zorvik:drag-drop', { type: 'drop', paths: ['/i/a.png', '/i/b.png', '/i/c.png'] });
        await p.page.fill('.batch-row input', ' person ');
        await runButton(p).click();
        const [run] = await p.waitForCalls('batch_run');
        assert.deepEqual(run.args, { paths: ['/i/a.png', '/i/b.png', '/i/c.png'], text: ' person ', outDir: null });
        assert.deepEqual(await rowTexts(p), ['a.png …', 'b.png …', 'c.png …']);
        assert.equal(await p.text('.progress'), '0 of 3');
        for (const name of ['Add images…', 'Clear', 'Output folder…']) {
            assert.equal(await p.page.getByRole('button', { name }).isDisabled(), true, name);
        }
        assert.equal(await p.page.locator('.batch-row input').isDisabled(), true);

        // a_erased.png was taken: the row names the numbered file that was written in its place.
        const written = '/out/a_erased_2.png';
        await p.emit('zorvik:batch-progress', { id: 1, index: 0, total: 3, path: '/i/a.png', found: 2, output: written, error: null });
        await p.emit('zorvik:batch-progress', { id: 1, index: 1, total: 3, path: '/i/b.png', found: 0, output: null, error: 'could not open image: bad' });
        await p.emit('zorvik:batch-progress', { id: 1, index: 7, total: 3, path: '/i/x.png', found: 1, output: '/x', error: null });
        await p.emit('zorvik:drag-drop', { type: 'drop', paths: ['/i/d.png'] });
        await p.settle();
        assert.deepEqual(await rowTexts(p), ['a.png 2 found → a_erased_2.png', 'b.png could not open image: bad', 'c.png …']);
        assert.equal(await p.page.locator('.batch-file').first().locator('[title]').getAttribute('title'), written);
        assert.equal(await p.page.locator('.batch-file .error').count(), 1);
        assert.equal(await p.text('.count'), '4 image(s) — or drop files here');
        assert.equal(await p.text('.progress'), '2 of 3');

        await p.emit('zorvik:batch-progress', { id: 1, index: 2, total: 3, path: '/i/c.png', found: 0, output: null, error: null });
        await p.emit('zorvik:batch-done', { cancelled: false, exported: 1, failed: 1, files: 3, id: 1, ok: true });
        await p.settle();
        assert.equal(await p.text('.summary'), 'Done: 1 of 3 image(s) cleaned, 1 file(s) failed.');
        assert.equal(await p.page.locator('.progress').count(), 0);
        assert.deepEqual(await rowTexts(p), [
            'a.png 2 found → a_erased_2.png', 'b.png could not open image: bad', 'c.png 0 found',
        ]);

        // The next run takes every listed file again, the one dropped during the run included.
        await runButton(p).click();
        const runs = await p.waitForCalls('batch_run', 2);
        assert.deepEqual(runs[1].args.paths, ['/i/a.png', '/i/b.png', '/i/c.png', '/i/d.png']);
        assert.equal(await p.page.locator('.summary').count(), 0);
        await p.close();
    });

    test('cancel: "Cancelling…" from the press until the done event; unreached rows show their names alone', async () => {
        const p = await batchTab({ replies: { batch_cancel: { hold: true } } });
        await p.emit('zorvik:drag-drop', { type: 'drop', paths: ['/i/a.png', '/i/b.png'] });
        await p.page.fill('.batch-row input', 'car');
        await runButton(p).click();
        await p.waitForCalls('batch_run');
        await p.page.getByRole('button', { name: 'Cancel', exact: true }).click();
        await p.waitForCalls('batch_cancel');
        const cancelling = p.page.getByRole('button', { name: 'Cancelling…', exact: true });
        assert.equal(await cancelling.isDisabled(), true, 'taken at once, before the host answers');
        await p.release('batch_cancel', { value: null });
        // The worker ends the file it is on before it stops: the press stays said meanwhile.
        await p.emit('zorvik:batch-progress', { id: 1, index: 0, total: 2, path: '/i/a.png', found: 1, output: '/i/a_erased.png', error: null });
        await p.settle();
        assert.equal(await cancelling.isDisabled(), true, 'still cancelling until done');
        assert.equal(await p.text('.progress'), '1 of 2');
        assert.equal((await p.calls('batch_cancel')).length, 1);
        await p.emit('zorvik:batch-done', { cancelled: true, exported: 1, failed: 0, files: 2, id: 1, ok: true });
        await p.settle();
        assert.equal(await p.text('.summary'), 'Cancelled — 1 cleaned image(s) saved before stopping.');
        assert.deepEqual(await rowTexts(p), ['a.png 1 found → a_erased.png', 'b.png']);
        assert.equal(await runButton(p).isDisabled(), false, 'the next run may start');
        await p.close();
    });

    test("a progress event naming another row's file fills the row at its index; each file keeps its row", async () => {
        const p = await batchTab();
        await p.emit('zorvik:drag-drop', { type: 'drop', paths: ['/i/a.png', '/i/b.png'] });
        await p.page.fill('.batch-row input', 'car');
        await runButton(p).click();
        await p.waitForCalls('batch_run');
        await p.emit('zorvik:batch-progress', { id: 1, index: 1, total: 2, path: '/i/a.png', found: 3, error: null });
        await p.settle();
        assert.deepEqual(await rowTexts(p), ['a.png …', 'b.png 3 found']);
        assert.deepEqual(p.errors, []);
        await p.close();
    });

    test('a rejected run shows the text, drops the pending marks and offers "Run batch" again', async () => {
        const p = await batchTab({ replies: { batch_run: { error: 'worker is not running' } } });
        await p.emit('zorvik:drag-drop', { type: 'drop', paths: ['/i/a.png'] });
        await p.page.fill('.batch-row input', 'car');
        await runButton(p).click();
        await p.waitForCalls('batch_run');
        await p.settle();
        assert.equal(await p.text('footer'), 'worker is not running');
        assert.deepEqual(await rowTexts(p), ['a.png']);
        assert.equal(await runButton(p).isDisabled(), false);
        await p.close();
    });
});
