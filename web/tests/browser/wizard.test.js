// The set-up wizard in the main view: when it opens by itself, the automatic finish for a user who has the
// model, the walk through its steps with the model download, skipping, replaying, and the page's theme.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startHarness } from '../support/harness.js';

let h;
before(async () => (h = await startHarness()));
after(() => h?.close());

const total = 1_819_361_535;
const fresh = {
    get_status: { value: { state: 'error', message: 'model files missing', device: null } },
    model_status: { value: { installed: false, total, received: 0 } },
    onboarded: { value: false },
};
const flat = (text) => text.replace(/\s+/g, ' ').trim();
const mainButton = (p) => p.page.locator('.wizard-overlay .actions .gold');
const heading = (p) => p.text('.wizard-overlay h2');
const settingsArgs = async (p) => (await p.calls('set_settings')).map((c) => c.args.settings);

describe('opening by itself', () => {
    test('a user who has the model is marked onboarded with the stored settings and never sees it', async () => {
        const p = await h.openPage({
            replies: {
                onboarded: { value: false },
                get_settings: { value: { gpu: 'off', analytics: false, checkUpdates: null } },
            },
        });
        await p.waitForCalls('set_settings');
        assert.deepEqual((await p.calls('set_onboarded')).map((c) => c.args), [{ on: true }]);
        assert.deepEqual(await settingsArgs(p), [{ gpu: 'off', analytics: false, checkUpdates: true }]);
        assert.equal(await p.page.locator('.wizard-overlay').count(), 0);
        await p.close();
    });

    test('when the stored settings could not be read, the automatic finish writes none', async () => {
        const p = await h.openPage({ replies: { onboarded: { value: false }, get_settings: { error: 'io error' } } });
        await p.waitForCalls('set_onboarded');
        await p.settle();
        assert.equal((await p.calls('set_settings')).length, 0);
        await p.close();
    });

    test('a finish the user presses after a failed read reads again and says why when it still cannot', async () => {
        const p = await h.openPage({
            replies: {
                ...fresh,
                get_settings: [{ error: 'io error' }, { error: 'io error again' }, { value: { gpu: 'off' } }],
            },
        });
        await p.page.waitForSelector('.wizard-overlay');
        await p.page.click('text=Skip setup');
        await p.waitForCalls('get_settings', 2);
        await p.settle();
        assert.equal((await p.calls('set_settings')).length, 0, 'no defaults over the stored settings');
        assert.equal(await p.text('footer'), 'Settings not saved: the stored ones could not be read (io error again).');

        await p.app((app) => app.replayWizard());
        await p.page.click('text=Skip setup');
        await p.waitForCalls('set_settings');
        assert.deepEqual(await settingsArgs(p), [{ gpu: 'off', analytics: true, checkUpdates: true }]);
        await p.close();
    });

    test('not onboarded but the model status unknown, or already onboarded: no wizard', async () => {
        for (const replies of [{ ...fresh, model_status: { error: 'x' } }, { ...fresh, onboarded: { value: true } }]) {
            const p = await h.openPage({ replies });
            await p.settle();
            assert.equal(await p.page.locator('.wizard-overlay').count(), 0);
            assert.equal((await p.calls('set_onboarded')).length, 0);
            await p.close();
        }
    });
});

describe('walking through', () => {
    test('welcome, download and continue, progress, pause, finish', async () => {
        const p = await h.openPage({ replies: { ...fresh, get_settings: { value: { gpu: 'off' } } } });
        await p.page.waitForSelector('.wizard-overlay');
        assert.equal(await heading(p), 'Welcome to Ulvarnest Zorvik');
        const welcome = flat(await p.text('.wizard-panel'));
        for (const line of [
            'Take things out of photos, on your own computer. Three quick steps and you are set.',
            'Remove anything from a photo People, wires, signs, photobombers',
            'Nothing uploaded The whole thing runs on this PC. Your photos never leave your computer.',
            'Looks for a newer version when Ulvarnest Zorvik starts and shows a notice. Nothing installs on its own.',
            'Send anonymous usage statistics Counts and timings only',
        ]) {
            assert.ok(welcome.includes(line), line);
        }
        await p.screenshot('wizard-welcome.png');
        // The two preferences are the settings' own check boxes.
        await p.page.click('text=Send anonymous usage statistics');
        assert.equal(await p.app((app) => app.shareAnalytics), false);

        await mainButton(p).click();
        assert.equal(
            flat(await p.text('.wizard-overlay .pick')),
            'Selection and fill models Understands what is in the picture so you can select by click or by name, ' +
                'and paints the gap after erasing. One download, then it works offline. 1.82 GB · click to download',
        );
        assert.equal(await mainButton(p).innerText(), 'Download and continue');
        await mainButton(p).click();
        await p.waitForCalls('download_model');
        assert.equal(await heading(p), 'You are ready');
        assert.equal(
            await p.text('.wizard-overlay .note'),
            'Downloading Selection and fill models: 0%. It keeps going after you close this.',
        );
        const ready = flat(await p.text('.wizard-panel'));
        assert.ok(ready.includes('Open an image Drop a photo onto the window or click Open image…'));
        assert.ok(!(await p.text('.wizard-panel')).includes('Ctrl'), 'no shortcut is promised');

        await p.emit('model:progress', { received: 771_409_291, total });
        await p.page.click('.wizard-overlay >> text=Back');
        await p.settle();
        assert.equal(flat(await p.text('.wizard-overlay .progress-row')), 'Selection and fill models 42% Pause');
        assert.equal(await p.page.locator('.wizard-overlay .pick').isDisabled(), true);
        assert.equal(await mainButton(p).innerText(), 'Continue');
        await p.screenshot('wizard-downloads.png');

        await p.page.click('.wizard-overlay >> text=Pause');
        await p.waitForCalls('cancel_download');
        await p.setReply('model_status', { value: { installed: false, total, received: 771_409_291 } });
        await p.emit('model:error', { message: 'download cancelled' });
        await p.waitForCalls('model_status', 2);
        await p.settle();
        assert.equal(await p.page.locator('.wizard-overlay .progress-row').count(), 0);
        assert.equal(await mainButton(p).innerText(), 'Download and continue', 'a pause offers the download again');
        assert.equal(await p.page.locator('.wizard-overlay').count(), 1, 'refreshing the model status keeps it open');

        await mainButton(p).click();
        await p.waitForCalls('download_model', 2);
        await p.page.click('.wizard-overlay >> text=Open Ulvarnest Zorvik');
        await p.waitForCalls('set_settings');
        assert.equal(await p.page.locator('.wizard-overlay').count(), 0);
        assert.deepEqual((await p.calls('set_onboarded')).map((c) => c.args), [{ on: true }]);
        assert.deepEqual(await settingsArgs(p), [{ gpu: 'off', analytics: false, checkUpdates: true }]);
        assert.equal(await p.text('.model-panel .progress-text'), '0.77 GB of 1.82 GB', 'the download goes on');
        assert.deepEqual(p.errors, []);
        await p.close();
    });

    test('"Skip setup" on the first step finishes without a download', async () => {
        const p = await h.openPage({ replies: fresh });
        await p.page.waitForSelector('.wizard-overlay');
        await p.page.click('text=Skip setup');
        await p.waitForCalls('set_settings');
        assert.equal(await p.page.locator('.wizard-overlay').count(), 0);
        assert.equal((await p.calls('set_onboarded')).length, 1);
        assert.equal((await p.calls('download_model')).length, 0);
        assert.deepEqual(await settingsArgs(p), [{ gpu: 'auto', analytics: true, checkUpdates: true }]);
        await p.close();
    });

    test('replayed with the model installed: "Installed", no note, finishing writes again', async () => {
        const p = await h.openPage();
        await p.page.click('button[title="Settings"]');
        await p.page.click('text=Replay the setup wizard');
        await mainButton(p).click();
        assert.equal(flat(await p.text('.wizard-overlay .pick')).endsWith('Installed'), true);
        assert.equal(await p.page.locator('.wizard-overlay .pick').isDisabled(), true);
        assert.equal(await mainButton(p).innerText(), 'Continue');
        await mainButton(p).click();
        assert.equal(await p.page.locator('.wizard-overlay .note').count(), 0);
        await mainButton(p).click();
        await p.waitForCalls('set_settings');
        assert.equal((await p.calls('set_onboarded')).length, 1);
        assert.equal(await p.page.locator('.wizard-overlay, .modal').count(), 0);

        // Every opening starts on the first step.
        await p.app((app) => app.replayWizard());
        await p.settle();
        assert.equal(await heading(p), 'Welcome to Ulvarnest Zorvik');
        await p.close();
    });

    test('in the page it takes the page theme and lies above the update card', async () => {
        const p = await h.openPage({
            replies: {
                ...fresh,
                check_updates: {
                    value: { latest: '9.0.0', url: null, notes: null, updateAvailable: true, updateRequired: true },
                },
            },
        });
        await p.page.waitForSelector('.wizard-overlay');
        await p.waitForCalls('check_updates');
        const styles = await p.page.evaluate(() => {
            const css = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
            return ['.wizard-panel', '.step.on', '.wizard-overlay'].map((sel, i) =>
                css(sel, ['backgroundColor', 'color', 'zIndex'][i]),
            );
        });
        assert.deepEqual(styles, ['rgb(28, 33, 38)', 'rgb(157, 130, 232)', '200']);
        const onTop = await p.page.evaluate(() => document.elementFromPoint(450, 380).closest('.wizard-overlay'));
        assert.notEqual(onTop, null, 'the wizard covers the blocking card');
        await p.close();
    });
});
