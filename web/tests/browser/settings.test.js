// The settings dialog: the opening reactions, Save and Cancel with the exact `set_settings` arguments, the
// model line, and the MCP block in its found and not-found forms with connect, disconnect and copy.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startHarness } from '../support/harness.js';

let h;
before(async () => (h = await startHarness()));
after(() => h?.close());

const total = 1_819_361_535;
const exe = '/opt/zorvik/zorvik-mcp';
const snippet = `{\n  "mcpServers": {\n    "ulvarnest-zorvik": {\n      "command": "${exe}"\n    }\n  }\n}`;
const mcp = (fields) => ({ value: { exe, claudeInstalled: true, claudeConfigured: false, snippet, ...fields } });

const box = (p, label) => p.page.getByLabel(label, { exact: true });
const gpuBox = (p) => box(p, 'Use GPU acceleration (recommended)');
const updatesBox = (p) => box(p, 'Automatically check for updates');
const analyticsBox = (p) => box(p, 'Share anonymous usage statistics');

async function openSettings(p, times = 1) {
    await p.page.click('button[title="Settings"]');
    await p.waitForCalls('mcp_info', times);
    await p.settle();
}

const press = (p, name) => p.page.locator('.modal').getByRole('button', { name, exact: true }).click();
const flat = (text) => text.replace(/\s+/g, ' ').trim();
const settingsArgs = async (p) => (await p.calls('set_settings')).map((c) => c.args);

describe('opening and saving', () => {
    test('each opening records it and asks the MCP state; the dialog shows its texts', async () => {
        const p = await h.openPage({ replies: { mcp_info: mcp({}) } });
        const before = (await p.commandNames()).length;
        await openSettings(p);
        assert.deepEqual((await p.commandNames()).slice(before), ['settings_opened', 'mcp_info']);
        const text = flat(await p.text('.modal'));
        for (const line of [
            'Settings',
            'Replay the setup wizard',
            'Looks for a newer version when the app starts and shows a notice. Nothing installs on its own.',
            'Helps us see which features matter. Counts and timings only, never your images or any content. ' +
                'Turning this off sends one last anonymous note that it was turned off, and nothing after that.',
            'AI model: installed (1.82 GB)',
            'AI agents (MCP)',
            "Built on Meta's Segment Anything Model 3 (SAM 3), used under the SAM License, and MI-GAN inpainting " +
                '(Picsart AI Research, MIT). All processing happens on this computer.',
        ]) {
            assert.ok(text.includes(line), line);
        }
        assert.deepEqual(
            [await gpuBox(p).isChecked(), await updatesBox(p).isChecked(), await analyticsBox(p).isChecked()],
            [true, true, true],
        );
        // The GPU box's hint stands right under it and says when the change applies.
        assert.equal(
            flat(await p.page.$eval('.modal label.option', (label) => label.nextElementSibling.textContent)),
            'Takes effect when you press Save: a change restarts the engine and opens the photo again, so ' +
                'unsaved erases would be lost (you are asked first).',
        );
        await p.screenshot('settings-dialog.png');

        // A second opening shows the previous MCP state until the new reply arrives.
        await press(p, 'Cancel');
        await p.setReply('mcp_info', { hold: true });
        await p.page.click('button[title="Settings"]');
        await p.waitForCalls('mcp_info', 2);
        assert.equal((await p.calls('settings_opened')).length, 2);
        assert.equal(await p.page.locator('text=Connect to Claude Desktop').count(), 1);
        await p.release('mcp_info', mcp({ exe: null, claudeInstalled: false, snippet: null }));
        await p.settle();
        assert.equal(await p.page.locator('text=Connect to Claude Desktop').count(), 0);
        assert.deepEqual(p.errors, []);
        await p.close();
    });

    test('the model line follows the model status', async () => {
        for (const [reply, expected] of [
            [{ value: { installed: true, total, received: total } }, 'installed (1.82 GB)'],
            [{ value: { installed: false, total, received: 0 } }, 'not downloaded (0.00 GB of 1.82 GB)'],
            [{ value: { installed: false, total, received: 914_158_592 } }, 'not downloaded (0.91 GB of 1.82 GB)'],
            [{ error: 'no data folder' }, 'unknown'],
        ]) {
            const p = await h.openPage({ replies: { model_status: reply } });
            await openSettings(p);
            assert.equal(flat(await p.text('.model-line')), `AI model: ${expected}`);
            await p.close();
        }
    });

    test('Save sends all three values and closes; a refused save keeps the dialog and shows the reason', async () => {
        const p = await h.openPage({
            replies: {
                get_settings: { value: { gpu: 'off', analytics: false, checkUpdates: null } },
                set_settings: [{ error: 'cannot resolve the app config directory' }, { value: null }],
            },
        });
        await openSettings(p);
        assert.deepEqual(
            [await gpuBox(p).isChecked(), await updatesBox(p).isChecked(), await analyticsBox(p).isChecked()],
            [false, true, false],
        );
        await gpuBox(p).check();
        await updatesBox(p).uncheck();
        await press(p, 'Save');
        await p.waitForCalls('set_settings');
        await p.settle();
        assert.equal(await p.text('footer'), 'cannot resolve the app config directory');
        assert.equal(await p.page.locator('.modal').count(), 1);

        await gpuBox(p).uncheck();
        await analyticsBox(p).check();
        await press(p, 'Save');
        await p.waitForCalls('set_settings', 2);
        await p.settle();
        assert.deepEqual(await settingsArgs(p), [
            { settings: { gpu: 'auto', analytics: false, checkUpdates: false } },
            { settings: { gpu: 'off', analytics: true, checkUpdates: false } },
        ]);
        assert.equal(await p.page.locator('.modal').count(), 0);
        assert.equal(await p.text('footer'), 'cannot resolve the app config directory', 'a save does not clear errors');
        await p.close();
    });

    test('Cancel and the backdrop write nothing and put the check boxes back', async () => {
        const p = await h.openPage({ replies: { get_settings: { value: { analytics: false } } } });
        for (const close of [
            () => press(p, 'Cancel'),
            () => p.page.mouse.click(10, 400),
        ]) {
            await openSettings(p, (await p.calls('mcp_info')).length + 1);
            await gpuBox(p).uncheck();
            await analyticsBox(p).check();
            await p.page.click('.modal h3'); // a click inside the panel does not close it
            assert.equal(await p.page.locator('.modal').count(), 1);
            await close();
            await p.settle();
            assert.equal(await p.page.locator('.modal').count(), 0);
            assert.deepEqual(await p.app((app) => [app.useGpu, app.shareAnalytics]), [true, false]);
        }
        await openSettings(p, 3);
        await press(p, 'Save');
        await p.waitForCalls('set_settings');
        assert.deepEqual(await settingsArgs(p), [{ settings: { gpu: 'auto', analytics: false, checkUpdates: true } }]);
        await p.close();
    });

    test('a Save before the stored settings are in waits for them, says so, and keeps what the user set', async () => {
        const waiting = 'Saving as soon as the stored settings have been read…';
        const p = await h.openPage({ replies: { get_settings: { hold: true } } });
        await openSettings(p);
        await gpuBox(p).uncheck();
        await press(p, 'Save');
        await press(p, 'Save'); // a second press while waiting makes one write, not two
        await p.settle();
        assert.equal((await p.calls('set_settings')).length, 0);
        assert.equal(await p.page.locator('.modal').count(), 1);
        assert.deepEqual(await p.page.locator('.save-waiting').allInnerTexts(), [waiting]);
        await p.release('get_settings', { value: { gpu: null, analytics: false, checkUpdates: null } });
        await p.waitForCalls('set_settings');
        await p.settle();
        // GPU as the user left it, the untouched boxes as stored: never the page's defaults over stored values.
        assert.deepEqual(await settingsArgs(p), [{ settings: { gpu: 'off', analytics: false, checkUpdates: true } }]);
        assert.equal(await p.page.locator('.modal').count(), 0);
        await p.close();

        // Cancel drops the waiting Save and goes back to the stored values.
        const q = await h.openPage({ replies: { get_settings: { hold: true } } });
        await openSettings(q);
        await gpuBox(q).uncheck();
        await press(q, 'Save');
        await press(q, 'Cancel');
        await q.release('get_settings', { value: { analytics: false } });
        await q.settle();
        assert.equal((await q.calls('set_settings')).length, 0);
        assert.deepEqual(await q.app((app) => [app.useGpu, app.shareAnalytics]), [true, false]);
        await q.close();

        // Stored values that arrive while the dialog is open are what Cancel goes back to.
        const r = await h.openPage({ replies: { get_settings: { hold: true } } });
        await openSettings(r);
        await r.release('get_settings', { value: { analytics: false } });
        await r.settle();
        assert.deepEqual([await gpuBox(r).isChecked(), await analyticsBox(r).isChecked()], [true, false]);
        await gpuBox(r).uncheck();
        await press(r, 'Cancel');
        assert.deepEqual(await r.app((app) => [app.useGpu, app.shareAnalytics]), [true, false]);
        await r.close();
    });

    test('after a failed read, Save reads again and says why when it still cannot; no defaults written', async () => {
        const p = await h.openPage({
            replies: {
                get_settings: [
                    { error: 'settings file busy' },
                    { error: 'settings file still busy' },
                    { value: { gpu: null, analytics: false, checkUpdates: false } },
                ],
            },
        });
        await openSettings(p);
        await gpuBox(p).uncheck();
        await press(p, 'Save');
        await p.waitForCalls('get_settings', 2);
        await p.settle();
        assert.equal((await p.calls('set_settings')).length, 0);
        assert.equal(
            await p.text('footer'),
            'Settings not saved: the stored ones could not be read (settings file still busy).',
        );
        assert.equal(await p.page.locator('.modal').count(), 1);
        assert.equal(await p.page.locator('.save-waiting').count(), 0);

        await press(p, 'Save');
        await p.waitForCalls('set_settings');
        await p.settle();
        assert.deepEqual(await settingsArgs(p), [{ settings: { gpu: 'off', analytics: false, checkUpdates: false } }]);
        assert.equal(await p.page.locator('.modal').count(), 0);
        await p.close();
    });

    test('"Replay the setup wizard" closes the dialog and opens the wizard', async () => {
        const p = await h.openPage();
        await openSettings(p);
        await p.page.click('text=Replay the setup wizard');
        await p.settle();
        assert.equal(await p.page.locator('.modal').count(), 0);
        assert.equal(await p.page.locator('.wizard-overlay').count(), 1);
        assert.equal((await p.calls('set_settings')).length, 0);
        await p.close();
    });
});

describe('MCP block', () => {
    const notFound = 'The MCP server (zorvik-mcp) was not found next to the app.';
    const noSnippet = "No config to offer: the app's path is not UTF-8 text";

    test('found and not-found forms', async () => {
        for (const [reply, expected] of [
            [mcp({ claudeConfigured: true }), { tag: true, connect: null, note: false, snippet: true }],
            [mcp({}), { tag: false, connect: true, note: false, snippet: true }],
            [mcp({ claudeInstalled: false }), { tag: false, connect: false, note: true, snippet: true }],
            [mcp({ snippet: null }), { tag: false, connect: true, note: false, snippet: false }],
            [mcp({ exe: null, snippet: null }), null],
            [{ error: 'mcp broke' }, null],
        ]) {
            const p = await h.openPage({ replies: { mcp_info: reply } });
            await openSettings(p);
            const label = JSON.stringify(reply);
            const mcpText = await p.text('.mcp');
            assert.equal(mcpText.includes(notFound), expected === null, label);
            if (expected) {
                assert.equal(await p.page.locator('.mcp-tag').count(), expected.tag ? 1 : 0, label);
                if (expected.tag) assert.equal(await p.text('.mcp-tag'), 'connected to Claude Desktop');
                assert.equal(await p.page.locator('text=Disconnect').count(), expected.tag ? 1 : 0, label);
                const connect = p.page.getByRole('button', { name: 'Connect to Claude Desktop' });
                assert.equal(await connect.count(), expected.connect === null ? 0 : 1, label);
                if (expected.connect !== null) assert.equal(await connect.isEnabled(), expected.connect, label);
                assert.equal(mcpText.includes('Claude Desktop not found; use the config below'), expected.note, label);
                assert.equal(await p.page.locator('details').getAttribute('open'), null, 'collapsed at first');
                await p.page.click('details summary');
                assert.equal(await p.page.locator('.mcp-snippet').count(), expected.snippet ? 1 : 0, label);
                const copy = p.page.getByRole('button', { name: 'Copy config' });
                assert.equal(await copy.count(), expected.snippet ? 1 : 0, label);
                assert.equal((await p.text('.mcp')).includes(noSnippet), !expected.snippet, label);
            } else {
                assert.equal(await p.page.locator('.mcp button, .mcp details').count(), 0, label);
            }
            await p.close();
        }
    });

    test('connect, disconnect and their refusals; the message outlives closing the dialog', async () => {
        const p = await h.openPage({
            replies: {
                mcp_info: [mcp({}), mcp({ claudeConfigured: true }), mcp({})],
                mcp_add_claude: { value: null },
                mcp_remove_claude: { error: 'claude_desktop_config.json is not a JSON object; not touching it' },
            },
        });
        await openSettings(p);
        await p.page.click('text=Connect to Claude Desktop');
        await p.waitForCalls('mcp_info', 2);
        await p.settle();
        assert.equal(await p.text('.mcp-message'), 'Added. Restart Claude Desktop and the tools appear automatically.');
        assert.equal(await p.text('.mcp-tag'), 'connected to Claude Desktop');

        await press(p, 'Cancel');
        await openSettings(p, 3);
        assert.equal(await p.text('.mcp-message'), 'Added. Restart Claude Desktop and the tools appear automatically.');

        // The third mcp_info answer (not connected) came with the reopening; a refused disconnect keeps it.
        await p.setReply('mcp_info', mcp({ claudeConfigured: true }));
        await p.app((app) => app.refreshMcpInfo());
        await p.page.click('text=Disconnect');
        await p.waitForCalls('mcp_remove_claude');
        await p.settle();
        assert.equal(await p.text('.mcp-message'), 'claude_desktop_config.json is not a JSON object; not touching it');
        assert.notEqual(await p.text('footer'), 'claude_desktop_config.json is not a JSON object; not touching it');
        assert.equal(await p.page.locator('.mcp-tag').count(), 1);

        await p.setReply('mcp_remove_claude', { value: null });
        await p.setReply('mcp_info', mcp({}));
        await p.page.click('text=Disconnect');
        await p.waitForCalls('mcp_remove_claude', 2);
        await p.settle();
        assert.equal(await p.page.locator('.mcp-message').count(), 0, 'a successful disconnect shows no message');
        assert.equal(await p.page.locator('text=Connect to Claude Desktop').count(), 1);
        await p.close();
    });

    test('a long path in the snippet wraps inside its box', async () => {
        const long = `/home/someone/Applications/${'a-rather-long-folder-name/'.repeat(6)}zorvik-mcp`;
        const longSnippet = snippet.replace(exe, long);
        const p = await h.openPage({ replies: { mcp_info: mcp({ exe: long, snippet: longSnippet }) } });
        await openSettings(p);
        await p.page.click('text=Using Claude Code or another MCP client? Get the config');
        await p.settle();
        const fit = await p.page.$eval('.mcp-snippet', (e) => {
            const box = e.getBoundingClientRect();
            const modal = e.closest('.modal').getBoundingClientRect();
            return {
                text: e.textContent,
                overflows: e.scrollWidth > e.clientWidth,
                inside: box.right <= modal.right && box.left >= modal.left,
                lines: Math.round(box.height / parseFloat(getComputedStyle(e).lineHeight)),
            };
        });
        assert.equal(fit.text, longSnippet, 'the text itself is unchanged');
        assert.equal(fit.overflows, false);
        assert.equal(fit.inside, true);
        assert.ok(fit.lines > 7, `the path takes more than one line (${fit.lines} lines)`);
        await p.screenshot('settings-snippet-long-path.png');
        await p.close();
    });

    test('the snippet is shown verbatim and copied with the page clipboard', async () => {
        const p = await h.openPage({ replies: { mcp_info: mcp({}) } });
        await p.page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: h.origin });
        await openSettings(p);
        await p.page.click('text=Using Claude Code or another MCP client? Get the config');
        assert.equal(await p.page.$eval('.mcp-snippet', (e) => e.textContent), snippet);
        await p.page.click('text=Copy config');
        await p.settle();
        assert.equal(await p.text('.mcp-message'), 'Copied.');
        assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), snippet);

        await p.page.evaluate(() => {
            navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
        });
        await p.page.click('text=Copy config');
        await p.settle();
        assert.equal(await p.text('.mcp-message'), 'Copy failed. Select the snippet text and copy it manually.');
        await p.close();
    });
});
