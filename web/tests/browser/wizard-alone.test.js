// The set-up wizard mounted alone: its steps and buttons over several download items (required, optional,
// with a note), the progress row, the Ready note, the optional properties, absent callbacks and the two
// themes without a host page theme.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifactsDir, startHarness } from '../support/harness.js';
import { buildWizardHost, openWizardPage } from '../support/wizard-page.js';

let h;
let host;
before(async () => {
    h = await startHarness();
    host = await buildWizardHost();
});
after(async () => {
    await h?.close();
    host?.remove();
});

const item = (id, fields) => ({
    id,
    title: `${id[0].toUpperCase()}${id.slice(1)} models`,
    blurb: `What ${id} does.`,
    size: '2.00 GB',
    installed: false,
    downloading: false,
    progress: null,
    ...fields,
});
const baseProps = (fields = {}) => ({
    app: 'Foo',
    tagline: 'Tag line.',
    features: [{ title: 'Fast', text: 'It is fast.' }],
    tips: [{ title: 'Tip one', text: 'Do this.' }],
    items: [
        item('alpha', {}),
        item('beta', { optional: true, size: '0.30 GB', note: 'only for batch' }),
        item('gamma', { installed: true }),
    ],
    ...fields,
});

const mainButton = (page) => page.locator('.actions .gold');
const log = (page) => page.evaluate(() => window.__wizard.log.slice());
const set = (page, props) => page.evaluate((p) => window.__wizard.set(p), props);
const flat = (text) => text.replace(/\s+/g, ' ').trim();
const gridColumns = (page) =>
    page.evaluate(() => getComputedStyle(document.querySelector('.cards')).gridTemplateColumns.split(' ').length);
const note = (page) => page.locator('.note').innerText();

describe('SetupWizard alone', () => {
    test('steps, cards, downloads and the Ready note over several items', async () => {
        const { page, errors, close } = await openWizardPage(h.browser, host.outDir, {
            props: baseProps({ extra: '<p class="extra-note">Also see <b>Settings</b>.</p>' }),
        });
        assert.equal(await page.locator('.step').allInnerTexts().then((t) => t.join(',')), 'Welcome,Downloads,Ready');
        assert.equal(await page.locator('.step.on').innerText(), 'Welcome');
        assert.equal(await page.locator('h2').innerText(), 'Welcome to Foo');
        assert.ok((await page.locator('.prefs').innerText()).includes('Looks for a newer version when Foo starts'));
        await page.locator('.pref input').nth(0).uncheck();
        await page.click('text=Send anonymous usage statistics');
        const values = await page.evaluate(() => window.__wizard.values());
        assert.deepEqual(values, { checkUpdates: false, analytics: false });

        await mainButton(page).click();
        assert.deepEqual(await page.locator('.step.done').allInnerTexts(), ['Welcome']);
        assert.equal(await page.locator('h2').innerText(), 'One-time downloads');
        assert.equal(await page.locator('.extra .extra-note b').innerText(), 'Settings');
        assert.equal(await gridColumns(page), 2);
        const cards = page.locator('.pick');
        assert.deepEqual((await cards.allInnerTexts()).map(flat), [
            'Alpha models What alpha does. 2.00 GB · click to download',
            'Beta models optional What beta does. 0.30 GB · only for batch',
            'Gamma models What gamma does. Installed',
        ]);
        assert.deepEqual(
            await cards.evaluateAll((els) => els.map((e) => [e.disabled, e.classList.contains('sel')])),
            [[false, false], [false, false], [true, true]],
        );
        assert.equal(await mainButton(page).innerText(), 'Download and continue');

        // The main button downloads the first missing required item and moves on.
        await mainButton(page).click();
        assert.deepEqual(await log(page), [['download', 'alpha']]);
        assert.equal(await page.locator('h2').innerText(), 'You are ready');
        assert.equal(
            await note(page),
            'Alpha models is not downloaded yet. Foo offers it again when you need it, or from Settings.',
        );

        const [alpha, ...rest] = baseProps().items;
        await set(page, { items: [{ ...alpha, downloading: true, progress: 0.424 }, ...rest] });
        assert.equal(await note(page), 'Downloading Alpha models: 42%. It keeps going after you close this.');
        await page.click('text=Back');
        assert.equal(flat(await page.locator('.progress-row').innerText()), 'Alpha models 42% Pause');
        assert.deepEqual(await cards.evaluateAll((els) => els.map((e) => e.disabled)), [true, true, true]);
        assert.equal(flat(await cards.nth(0).innerText()).endsWith('42%'), true);
        assert.equal(await mainButton(page).innerText(), 'Continue');
        await page.click('.progress-row >> text=Pause');
        await cards.nth(1).click({ force: true });
        await mainButton(page).click();
        assert.deepEqual(await log(page), [['download', 'alpha'], ['cancel']], 'a running download blocks others');

        // Nothing downloading: a card click downloads that item, optional or not.
        await set(page, { items: baseProps().items });
        await page.click('text=Back');
        await cards.nth(1).click();
        assert.deepEqual((await log(page)).at(-1), ['download', 'beta']);
        assert.deepEqual(errors, []);
        await close();
    });

    test('optional items are never required; finishLabel and Skip both finish', async () => {
        const { page, close } = await openWizardPage(h.browser, host.outDir, {
            props: baseProps({
                finishLabel: 'Start',
                items: [item('beta', { optional: true }), item('gamma', { installed: true })],
            }),
        });
        await mainButton(page).click();
        assert.equal(await mainButton(page).innerText(), 'Continue');
        await mainButton(page).click();
        assert.deepEqual(await log(page), []);
        assert.equal(await page.locator('.note').count(), 0);
        assert.equal(await mainButton(page).innerText(), 'Start');
        await mainButton(page).click();
        await page.click('text=Skip setup');
        assert.deepEqual(await log(page), [['done'], ['done']]);
        await close();
    });

    test('absent callbacks do nothing; a single item takes one column', async () => {
        const { page, errors, close } = await openWizardPage(h.browser, host.outDir, {
            props: baseProps({ items: [item('alpha', { downloading: true, progress: null })] }),
            without: ['onCancel', 'onDone'],
        });
        await page.click('text=Skip setup');
        await mainButton(page).click();
        assert.equal(flat(await page.locator('.progress-row').innerText()), 'Alpha models … Pause');
        assert.equal(await gridColumns(page), 1);
        await page.click('.progress-row >> text=Pause');
        await mainButton(page).click();
        await mainButton(page).click();
        assert.equal(await page.locator('.wizard-overlay').count(), 1);
        assert.deepEqual(await log(page), []);
        assert.deepEqual(errors, []);
        await close();
    });

    test('themes: the dark fall-backs without a page theme, and the light palette', async () => {
        const colours = (page) =>
            page.evaluate(() => {
                const css = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
                return {
                    backdrop: css('.wizard-overlay', 'backgroundColor'),
                    panel: css('.wizard-panel', 'backgroundColor'),
                    text: css('.wizard-overlay', 'color'),
                    gold: css('.actions .gold', 'backgroundColor'),
                    goldText: css('.actions .gold', 'color'),
                    accent: css('.step.on', 'color'),
                    zIndex: css('.wizard-overlay', 'zIndex'),
                };
            });
        const dark = {
            backdrop: 'rgba(0, 0, 0, 0.6)',
            panel: 'rgb(28, 29, 36)',
            text: 'rgb(236, 236, 241)',
            gold: 'rgb(217, 169, 74)',
            goldText: 'rgb(36, 27, 6)',
            accent: 'rgb(217, 169, 74)',
            zIndex: '200',
        };
        const light = {
            backdrop: 'rgba(20, 30, 40, 0.45)',
            panel: 'rgb(255, 255, 255)',
            text: 'rgb(28, 39, 51)',
            gold: 'rgb(47, 125, 85)',
            goldText: 'rgb(255, 255, 255)',
            accent: 'rgb(47, 125, 85)',
            zIndex: '200',
        };
        for (const [theme, expected] of [[undefined, dark], ['light', light], ['sepia', dark]]) {
            const { page, close } = await openWizardPage(h.browser, host.outDir, { props: baseProps({ theme }) });
            assert.deepEqual(await colours(page), expected, String(theme));
            if (theme === 'light') {
                await mainButton(page).click();
                await page.screenshot({ path: join(artifactsDir(), 'wizard-light.png') });
            }
            await close();
        }
    });
});
