// The model download panel through a scripted download (start, progress, pause, resume, failures, done)
// and the update notices from scripted update-check replies.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startHarness } from '../support/harness.js';

let h;
before(async () => (h = await startHarness()));
after(() => h?.close());

const total = 1_819_361_535;
const engineError = { get_status: { value: { state: 'error', message: 'model files missing', device: null } } };
const missing = (received = 0) => ({ value: { installed: false, total, received } });
const installed = { value: { installed: true, total, received: total } };

async function footer(p) {
    const isError = await p.page.$eval('footer span', (e) => e.classList.contains('error'));
    return [await p.text('footer'), isError ? 'error' : ''];
}

async function panelButton(p) {
    return p.text('.model-panel button');
}

describe('model download panel', () => {
    test('a download from start to pause, resume, failure and done', async () => {
        const p = await h.openPage({ replies: { ...engineError, model_status: missing(0) } });
        assert.equal(await p.text('.status'), 'Model needed');
        assert.equal(
            await p.text('.model-panel'),
            'One-time setup: download the AI model\n' +
                '1.82 GB — runs fully on this PC afterwards, no internet needed.\n' +
                'Download model',
        );
        await p.screenshot('model-panel.png');

        await p.page.click('text=Download model');
        const [start] = await p.waitForCalls('download_model');
        assert.deepEqual(start.args, {});
        assert.equal(await p.text('.model-panel .progress-text'), '0.00 GB of 1.82 GB');
        assert.equal(await panelButton(p), 'Pause');

        await p.emit('model:progress', { received: 914_158_592, total });
        await p.settle();
        assert.equal(await p.text('.model-panel .progress-text'), '0.91 GB of 1.82 GB');
        assert.deepEqual(
            await p.page.$eval('.model-panel progress', (e) => [e.value, e.max]),
            [914_158_592, total],
        );

        // Pause only asks; the view changes when the task ends with "download cancelled".
        await p.page.click('text=Pause');
        await p.waitForCalls('cancel_download');
        assert.equal(await panelButton(p), 'Pause');
        await p.setReply('model_status', missing(914_158_592));
        await p.emit('model:error', { message: 'download cancelled' });
        await p.waitForCalls('model_status', 2);
        await p.settle();
        assert.deepEqual(await footer(p), ['Download paused — resume anytime.', '']);
        assert.equal(await panelButton(p), 'Resume download');

        // Resuming starts the bar from the last progress until a new event comes.
        await p.page.click('text=Resume download');
        await p.waitForCalls('download_model', 2);
        assert.equal(await p.text('.model-panel .progress-text'), '0.91 GB of 1.82 GB');
        assert.deepEqual(await footer(p), ['Download paused — resume anytime.', ''], 'the notice stays');

        const sizeError = 'sam3_image_encoder.onnx: got 10 bytes, expected 20 — will resume on retry';
        await p.emit('model:error', { message: sizeError });
        await p.settle();
        assert.deepEqual(await footer(p), [sizeError, 'error']);
        assert.equal(await panelButton(p), 'Resume download');

        await p.page.click('text=Resume download');
        await p.waitForCalls('download_model', 3);
        assert.deepEqual(await footer(p), ['model files missing', 'error'], 'starting clears the error');
        await p.emit('model:progress', { received: total, total });
        await p.setReply('model_status', installed);
        await p.emit('model:done', {});
        await p.settle();
        assert.deepEqual(await footer(p), ['Model downloaded — starting the engine…', '']);
        assert.equal(await p.page.locator('.model-panel').count(), 0);
        assert.match(await p.text('.stage'), /Drop an image here/);
        assert.deepEqual(await p.app((app) => [app.modelDownloading, app.downloadProgress]), [false, null]);
        assert.deepEqual(p.errors, []);
        await p.close();
    });

    test('a failure whose text contains "cancelled" reads as a pause; other failures are errors', async () => {
        const p = await h.openPage({ replies: { ...engineError, model_status: missing(0) } });
        const paused = ['Download paused — resume anytime.', ''];
        for (const [message, expected] of [
            ['download cancelled', paused],
            ['decoder.onnx interrupted: cancelled by peer', paused],
            ['Download cancelled', paused],
            ['downloading decoder.onnx: connection reset', ['downloading decoder.onnx: connection reset', 'error']],
            ['download canceled', ['download canceled', 'error']],
        ]) {
            await p.app((app) => app.setError(null));
            await p.emit('model:error', { message });
            await p.settle();
            assert.deepEqual(await footer(p), expected, message);
        }
        await p.close();
    });

    test('partial files offer "Resume download"; a refused start shows the reason and the button again', async () => {
        const p = await h.openPage({
            replies: {
                ...engineError,
                model_status: missing(300_000_000),
                download_model: { error: 'a download is already in progress' },
            },
        });
        assert.equal(await panelButton(p), 'Resume download');
        await p.page.click('text=Resume download');
        await p.waitForCalls('download_model');
        await p.settle();
        assert.deepEqual(await footer(p), ['a download is already in progress', 'error']);
        assert.equal(await panelButton(p), 'Resume download');

        await p.setReply('download_model', { hold: true });
        await p.page.click('text=Resume download');
        await p.waitForCalls('download_model', 2);
        assert.equal(await p.text('.model-panel .progress-text'), '0.30 GB of 1.82 GB');
        await p.close();
    });

    test('no panel on the Batch tab, with an unknown model status, or while the engine runs', async () => {
        const batch = await h.openPage({ replies: { ...engineError, model_status: missing(0) } });
        await batch.page.click('nav >> text=Batch');
        assert.equal(await batch.page.locator('.model-panel').count(), 0);
        assert.equal(await batch.text('.status'), 'Model needed');
        await batch.close();

        for (const replies of [
            { ...engineError, model_status: { error: 'cannot resolve the data folder' } },
            { model_status: missing(0) },
        ]) {
            const p = await h.openPage({ replies });
            await p.settle();
            assert.equal(await p.page.locator('.model-panel').count(), 0);
            assert.match(await p.text('.stage'), /Drop an image here/);
            await p.close();
        }
    });
});

describe('update notices', () => {
    const update = (fields) => ({
        check_updates: {
            value: {
                latest: '1.4.0',
                url: 'https://ulvarnest.example/zorvik',
                notes: null,
                updateAvailable: false,
                updateRequired: false,
                ...fields,
            },
        },
    });
    const requiredText = 'This version of Ulvarnest Zorvik has to be updated before it can keep running';

    test('texts of the bar and the card', async () => {
        for (const [fields, bar, card] of [
            [{ updateAvailable: true }, 'Version 1.4.0 is available.', null],
            [{ updateAvailable: true, notes: 'Faster erasing' }, 'Version 1.4.0 is available: Faster erasing.', null],
            [{ updateRequired: true }, null, `${requiredText}. The download only takes a moment.`],
            [
                { updateRequired: true, updateAvailable: true, notes: 'Security fix' },
                null,
                `${requiredText} (Security fix). The download only takes a moment.`,
            ],
            [{ notes: 'nothing new' }, null, null],
        ]) {
            const p = await h.openPage({ replies: update(fields) });
            await p.waitForCalls('check_updates');
            await p.settle();
            const label = JSON.stringify(fields);
            assert.equal(await p.page.locator('.update-bar').count(), bar ? 1 : 0, label);
            if (bar) assert.equal(await p.text('.update-bar .update-text'), bar, label);
            assert.equal(await p.page.locator('.update-overlay').count(), card ? 1 : 0, label);
            if (card) assert.equal(await p.text('.update-card p'), card, label);
            await p.close();
        }
    });

    test('the bar opens the page and "Later" puts it away', async () => {
        const p = await h.openPage({ replies: update({ updateAvailable: true }) });
        await p.waitForCalls('check_updates');
        await p.page.click('.update-bar >> text=Download');
        const [open] = await p.waitForCalls('open_update_url');
        assert.deepEqual(open.args, { url: 'https://ulvarnest.example/zorvik' });
        await p.page.click('.update-bar >> text=Later');
        assert.equal(await p.page.locator('.update-bar').count(), 0);
        assert.equal(await p.app((app) => app.updateDismissed), true);
        await p.close();
    });

    test('the blocking card cannot be put away; a refused address shows nothing', async () => {
        const p = await h.openPage({
            replies: {
                ...update({ updateRequired: true, url: 'http://plain.example/' }),
                open_update_url: { error: 'refusing to open a non-https url' },
            },
        });
        await p.waitForCalls('check_updates');
        await p.settle();
        await p.page.mouse.click(5, 300);
        await p.page.click('text=Download the update');
        await p.waitForCalls('open_update_url');
        await p.settle();
        assert.equal(await p.page.locator('.update-overlay').count(), 1);
        assert.equal(await p.page.locator('.update-card button').count(), 1, 'no control but the download button');
        assert.notEqual(await p.text('footer'), 'refusing to open a non-https url');
        assert.equal(
            await p.page.evaluate(() => getComputedStyle(document.querySelector('.update-overlay')).zIndex),
            '100',
        );
        await p.close();
    });

    test('no address, a rejected check, or checks switched off: nothing is opened or shown', async () => {
        const p = await h.openPage({ replies: update({ updateAvailable: true, url: null }) });
        await p.waitForCalls('check_updates');
        await p.page.click('.update-bar >> text=Download');
        await p.settle();
        assert.equal((await p.calls('open_update_url')).length, 0);
        await p.close();

        for (const replies of [
            { check_updates: { error: 'could not reach ulvarnest.example: timed out' } },
            { ...update({ updateRequired: true }), get_settings: { value: { checkUpdates: false } } },
        ]) {
            const q = await h.openPage({ replies });
            await q.settle();
            assert.equal(await q.page.locator('.update-bar, .update-overlay').count(), 0);
            assert.equal(await q.app((app) => app.updateInfo), null);
            await q.close();
        }
    });
});
