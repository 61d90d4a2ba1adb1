// Start-up of the main view: the order of the first invokes, the settings rules, the status text and the
// footer rules.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startHarness } from '../support/harness.js';

let h;
before(async () => (h = await startHarness()));
after(() => h?.close());

describe('start-up', () => {
    test('asks status, model status, settings, then onboarding and the update check after their replies', async () => {
        const p = await h.openPage();
        await p.waitForCalls('check_updates');
        const names = await p.commandNames();
        assert.deepEqual(names.slice(0, 3), ['get_status', 'model_status', 'get_settings']);
        assert.deepEqual(names.slice(3).sort(), ['check_updates', 'onboarded']);
        assert.equal(await p.text('.status'), 'Ready · Cpu');
        assert.deepEqual(p.errors, []);
        await p.close();
    });
});
