// Start-up of the main view: the order of the first invokes, the settings rules, the status text, the
// footer rules and the re-open after an engine reload.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startHarness } from '../support/harness.js';
import { openImage } from '../support/scenes.js';

let h;
before(async () => (h = await startHarness()));
after(() => h?.close());

const status = (state, device = null, message = null) => ({ state, message, device });

describe('start-up', () => {
    test('asks status, model status, settings, then onboarding and the update check after their replies', async () => {
        const p = await h.openPage();
        await p.waitForCalls('check_updates');
        const names = await p.commandNames();
        assert.deepEqual(names.slice(0, 3), ['get_status', 'model_status', 'get_settings']);
        assert.deepEqual(names.slice(3).sort(), ['check_updates', 'onboarded']);
        assert.equal(await p.text('.status'), 'Ready · Cpu');
        assert.equal(await p.text('nav .active'), 'Find');
        assert.equal(await p.page.$eval('.product', (el) => el.textContent), 'Ulvarnest\u00a0Zorvik');
        assert.equal(await p.page.title(), 'Ulvarnest Zorvik');
        assert.deepEqual(p.errors, []);
        await p.close();
    });

    test('the model is laid open on the window only to a host in its test mode', async () => {
        for (const automation of [false, true]) {
            const p = await h.openPage({ automation });
            assert.equal(await p.page.evaluate(() => typeof window.__zorvikApp), automation ? 'object' : 'undefined');
            assert.equal(await p.text('.status'), 'Ready · Cpu', 'the page works either way');
            await p.close();
        }
    });

    test('events arrive also through a host that leaves listening to the page', async () => {
        const p = await h.openPage({ hostListen: false });
        await p.emit('zorvik:status', status('working', 'Cpu'));
        await p.settle();
        assert.equal(await p.text('.status'), 'Working…');
        await p.close();
    });

    test('the header link loads the opener chunk and opens the maker\'s site', async () => {
        const p = await h.openPage({ replies: { 'plugin:opener|open_url': { error: 'Not allowed' } } });
        const chunk = p.page.waitForRequest((r) => r.url().endsWith('/assets/index-EcH30txw.js'));
        await p.page.click('.site-link');
        await chunk;
        const [open] = await p.waitForCalls('plugin:opener|open_url');
        assert.deepEqual(open.args, { url: process.env.ZORVIK_WEBSITE || 'https://ulvarnest.example' });
        await p.settle();
        assert.equal(await p.app((app) => app.errorText), null, 'a failure of the opener is not shown');
        assert.deepEqual(p.errors, []);
        await p.close();
    });

    test('settings: absent or null counts as on; checkUpdates false makes no update check', async () => {
        const cases = [
            [{ gpu: 'off', analytics: false, checkUpdates: false }, [false, false, false]],
            [{ gpu: 'auto', analytics: null, checkUpdates: true }, [true, true, true]],
            [{}, [true, true, true]],
        ];
        for (const [settings, expected] of cases) {
            const p = await h.openPage({ replies: { get_settings: { value: settings } } });
            await p.settle();
            assert.deepEqual(await p.app((app) => [app.useGpu, app.shareAnalytics, app.autoCheckUpdates]), expected);
            assert.equal((await p.calls('check_updates')).length, expected[2] ? 1 : 0, JSON.stringify(settings));
            await p.close();
        }
        const rejected = await h.openPage({ replies: { get_settings: { error: 'nope' } } });
        await rejected.settle();
        assert.equal((await rejected.calls('check_updates')).length, 0);
        assert.equal(await rejected.app((app) => app.autoCheckUpdates), true);
        await rejected.close();
    });

    test('a rejected onboarded question is not asked again and leaves the model status unknown', async () => {
        const p = await h.openPage({
            replies: {
                get_status: { value: status('error', null, 'no model') },
                model_status: { value: { installed: false, total: 1819361535, received: 0 } },
                onboarded: { error: 'x' },
            },
        });
        await p.settle();
        assert.equal(await p.app((app) => [app.modelStatus, app.isOnboarded, app.wizardOpen]).then(JSON.stringify), '[null,true,false]');
        assert.equal(await p.text('.status'), 'Engine error');
        await p.emit('model:error', { message: 'download cancelled' });
        await p.settle();
        assert.equal((await p.calls('onboarded')).length, 1);
        assert.equal((await p.calls('model_status')).length, 2);
        assert.equal(await p.text('.status'), 'Model needed');
        await p.close();
    });
});

describe('status text and footer', () => {
    test('status texts follow the engine state', async () => {
        const p = await h.openPage({ replies: { get_status: { value: status('loading') } } });
        for (const [s, text] of [
            [status('loading'), 'Loading engine…'],
            [status('ready', 'WebGpu'), 'Ready · WebGpu'],
            [status('ready'), 'Ready ·'],
            [status('working', 'Cpu'), 'Working…'],
            [status('error', null, 'engine broke'), 'Engine error'],
        ]) {
            await p.emit('zorvik:status', s);
            await p.settle();
            assert.equal(await p.text('.status'), text);
            assert.equal(await p.page.getAttribute('.status', 'data-state'), s.state);
        }
        await p.close();
    });

    test('footer: error before notice before engine message before the hint', async () => {
        const p = await h.openPage();
        const errorColour = 'rgb(217, 112, 95)';
        const footer = async () => [
            await p.text('footer'),
            (await p.page.$eval('footer span', (el) => getComputedStyle(el).color)) === errorColour ? 'error' : 'plain',
        ];
        assert.equal((await footer())[0].startsWith('Click = select · drag = box · then Erase selected'), true);
        assert.equal(
            (await footer())[0],
            'Click = select · drag = box · then Erase selected · wheel = zoom · right-drag = pan · double-click = reset',
        );
        await p.emit('zorvik:status', status('error', null, 'load failed: missing file'));
        await p.settle();
        assert.deepEqual(await footer(), ['load failed: missing file', 'error']);
        await p.page.click('nav >> text=Batch');
        assert.deepEqual(await footer(), ['load failed: missing file', 'error']);
        await p.app((app) => (app.notice = 'a notice'));
        await p.app((app) => app.setError('an error'));
        await p.app((app) => (app.notice = 'a notice'));
        await p.settle();
        assert.deepEqual(await footer(), ['an error', 'error']);
        await p.app((app) => app.setError(null));
        await p.settle();
        assert.deepEqual(await footer(), ['a notice', 'plain']);
        await p.close();
    });

    test("footer: a tab's error shows on that tab only, one about the window on both", async () => {
        const p = await h.openPage({ replies: { batch_run: { error: 'worker is not running' } } });
        const batchHint = 'One prompt, many images — every match is erased and the cleaned image saved as PNG';
        const openError = 'could not open image: truncated';
        const onTab = async (tab) => {
            await p.page.click(`nav >> text=${tab}`);
            return p.text('footer');
        };
        await p.emit('zorvik:drag-drop', { type: 'drop', paths: ['/i/a.png'] });
        await p.waitForCalls('open_image');
        await p.emit('zorvik:opened-error', { id: 1, message: openError });
        await p.settle();
        assert.equal(await p.text('footer'), openError);
        assert.equal(await onTab('Batch'), batchHint, "the Find view's error is not the Batch tab's");
        assert.equal(await onTab('Find'), openError, 'and comes back with its tab');

        await p.page.click('nav >> text=Batch');
        await p.emit('zorvik:drag-drop', { type: 'drop', paths: ['/i/a.png'] });
        await p.page.fill('.batch-row input', 'car');
        await p.page.getByRole('button', { name: 'Run batch', exact: true }).click();
        await p.waitForCalls('batch_run');
        await p.settle();
        assert.equal(await p.text('footer'), 'worker is not running');
        assert.equal(await onTab('Find'), openError, "the batch's error is not the Find tab's, nor does it clear that");
        assert.equal(await onTab('Batch'), 'worker is not running');

        await p.emit('zorvik:page-restarted', { reason: 'it crashed' });
        await p.settle();
        const restarted =
            "The window's page stopped (it crashed) and was loaded again: erases that were not saved are lost.";
        assert.equal(await p.text('footer'), restarted);
        assert.equal(await onTab('Find'), restarted);
        await p.close();
    });
});

describe('re-open and prompt', () => {
    test('"loading" then "ready" opens the image again; other transitions do not', async () => {
        const p = await h.openPage();
        await p.emit('zorvik:status', status('loading'));
        await p.emit('zorvik:status', status('ready', 'Cpu'));
        await p.settle();
        assert.equal((await p.calls('open_image')).length, 0, 'no image open: nothing to re-open');

        await p.emit('zorvik:drag-drop', { type: 'drop', paths: ['/p/x.png'] });
        await openImage(h, p);
        for (const [a, b] of [['working', 'ready'], ['loading', 'error'], ['loading', 'ready']]) {
            await p.emit('zorvik:status', status(a, 'Cpu'));
            await p.emit('zorvik:status', status(b, 'Cpu'));
        }
        await p.settle();
        const opens = await p.calls('open_image');
        assert.deepEqual(opens.map((c) => c.args.path), ['/p/x.png', '/p/x.png']);
        assert.equal(await p.text('.veil'), 'Analyzing image…');
        await p.close();
    });

    test('the prompt form: blank prompts send nothing, Enter sends the text as typed', async () => {
        const p = await h.openPage();
        assert.equal(await p.page.locator('.prompt input').isDisabled(), true);
        await openImage(h, p);
        await p.page.fill('.prompt input', '   ');
        assert.equal(await p.page.locator('.prompt button').isDisabled(), true);
        await p.page.press('.prompt input', 'Enter');
        await p.settle();
        assert.equal((await p.calls('segment_text')).length, 0);
        const url = p.page.url();
        await p.page.fill('.prompt input', ' person ');
        await p.page.press('.prompt input', 'Enter');
        const [sent] = await p.waitForCalls('segment_text');
        assert.deepEqual(sent.args, { text: ' person ' });
        assert.equal(p.page.url(), url, 'submitting does not navigate');
        await p.setReply('segment_text', { error: 'empty prompt' });
        await p.emit('zorvik:result', { id: 1, ok: true, kind: 'text', instances: [], error: null });
        await p.page.press('.prompt input', 'Enter');
        await p.waitForCalls('segment_text', 2);
        await p.settle();
        assert.equal(await p.text('footer'), 'empty prompt');
        assert.equal(await p.app((app) => app.finding), false);
        await p.close();
    });
});
