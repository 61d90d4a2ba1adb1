// The texts and values that the download panel, the update notices, the settings dialog and the wizard
// build from the native side's replies.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
    modelStateText,
    modelWizardItem,
    panelProgress,
    progressText,
    settingsPayload,
    withStoredSettings,
} from '../../src/lib/setup.js';

const total = 1_819_361_535;

test('the wizard item: size, installed and progress from the model state', () => {
    const status = (installed, received, t = total) => ({ installed, total: t, received });
    for (const [modelStatus, downloading, progress, expected] of [
        [null, false, null, { size: '…', installed: false, downloading: false, progress: null }],
        [status(false, 0), true, null, { size: '1.82 GB', installed: false, downloading: true, progress: 0 }],
        [status(false, 0), true, { received: 771_409_291, total }, { size: '1.82 GB', progress: 771_409_291 / total }],
        [status(false, 300, 1000), false, { received: 5, total: 0 }, { progress: 0.3 }],
        [status(true, total), false, null, { installed: true, progress: 1 }],
        [status(false, 0, 0), false, null, { size: '0.00 GB', progress: null }],
    ]) {
        const item = modelWizardItem(modelStatus, downloading, progress);
        assert.equal(item.id, 'model');
        assert.equal(item.title, 'Selection and fill models');
        for (const [key, value] of Object.entries(expected)) {
            assert.deepEqual(item[key], value, `${key} of ${JSON.stringify([modelStatus, progress])}`);
        }
    }
});

test('percentages, model line, panel values and the settings argument', () => {
    const percents = [0.424, 0.425, 0, 1, null, undefined, NaN].map(progressText);
    assert.deepEqual(percents, ['42%', '43%', '0%', '100%', '…', '…', '…']);

    assert.equal(modelStateText(null), null);
    assert.equal(modelStateText({ installed: true, total, received: total }), 'installed (1.82 GB)');
    assert.equal(modelStateText({ installed: false, total, received: 0 }), 'not downloaded (0.00 GB of 1.82 GB)');

    assert.deepEqual(panelProgress(null, { installed: false, total, received: 300_000_000 }), {
        received: 300_000_000,
        total,
    });
    assert.deepEqual(panelProgress({ received: 5, total: 10 }, { installed: false, total, received: 0 }), {
        received: 5,
        total: 10,
    });

    assert.deepEqual(settingsPayload({ useGpu: false, shareAnalytics: true, autoCheckUpdates: false }), {
        gpu: 'off',
        analytics: true,
        checkUpdates: false,
    });
    assert.equal(settingsPayload({ useGpu: true, shareAnalytics: false, autoCheckUpdates: true }).gpu, 'auto');
});

test('stored settings fill the check boxes, except those the user already turned off', () => {
    const on = { useGpu: true, shareAnalytics: true, autoCheckUpdates: true };
    for (const [boxes, stored, expected] of [
        [on, { gpu: 'off', analytics: false, checkUpdates: false }, [false, false, false]],
        [on, { gpu: null, analytics: null, checkUpdates: null }, [true, true, true]],
        [on, { gpu: 'auto' }, [true, true, true]],
        [on, null, [true, true, true]],
        [{ ...on, useGpu: false, autoCheckUpdates: false }, { gpu: 'auto', analytics: false }, [false, false, false]],
    ]) {
        const got = withStoredSettings(boxes, stored);
        assert.deepEqual([got.useGpu, got.shareAnalytics, got.autoCheckUpdates], expected, JSON.stringify(stored));
    }
});
