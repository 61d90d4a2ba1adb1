// `make try` as a newcomer runs it: scripts/try.sh starts the program (here its test build, so that WebDriver can
// see the page) past the set-up wizard, and so past the choices the wizard shows. A try therefore sends nothing to
// the maker's API, neither usage statistics nor an update check; a choice the user then makes in the try's
// Settings is kept.
//
// What was sent is read from both ends: the API stand-in's log, and the telemetry queue the program leaves when an
// upload at exit was not accepted (it is written before that upload), so that a request still in flight when the
// program ended counts too.
//
// Environment: ZORVIK_PROGRAM_BIN (zorvik-test), ZORVIK_TEST_MODELS_DIR (the stand-in networks). Run under
// `xvfb-run -a dbus-run-session` from tests/window.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { programEnv, removeScratch, startWindow } from '../../tests/window/harness.mjs';

const tryScript = fileURLToPath(new URL('../../scripts/try.sh', import.meta.url));

// A build folder as try.sh reads it, whose bin/zorvik is the test build; the try's settings land in its try/config.
const build = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-try-'));
fs.mkdirSync(path.join(build, 'bin'));
fs.symlinkSync(process.env.ZORVIK_PROGRAM_BIN, path.join(build, 'bin', 'zorvik'));
fs.symlinkSync(process.env.ZORVIK_TEST_MODELS_DIR, path.join(build, 'test-models'));
const dataDir = path.join(build, 'try', 'config', 'com.ulvarnest.zorvik');
const settingsFile = path.join(dataDir, 'settings.json');
const queueFile = path.join(dataDir, 'telemetry-queue.jsonl');

// The maker's API stand-in: every request is logged and accepted.
const requests = [];
const api = http.createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    req.resume();
    res.writeHead(204);
    res.end();
});

// One try from start to end: the window ready past the wizard, then closed as a user closes it. Answers what the
// page saw.
async function tryOnce() {
    const home = path.join(build, 'home');
    const w = await startWindow({
        binary: tryScript,
        args: [build, '--automation'],
        env: programEnv(home, { ULVARNEST_API_BASE: `http://127.0.0.1:${api.address().port}` }),
    });
    try {
        await w.waitFor(`return window.__zorvikApp?.modelStatus != null;`);
        return await w.page(`
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            // The stored settings; whether the GPU box decides the device is the machine's, not the try's.
            const { gpuSettingApplies, ...stored } = await window.__ZORVIK__.invoke('get_settings', {});
            return { settings: stored,
                     wizard: window.__zorvikApp.wizardOpen || document.querySelector('.wizard-overlay') !== null };`);
    } finally {
        await w.stop();
    }
}

describe('a try', () => {
    before(() => new Promise((resolve) => api.listen(0, '127.0.0.1', resolve)));
    after(() => {
        api.close();
        removeScratch(build);
    });

    it('starts past the wizard with statistics and the update check off, and sends nothing', async () => {
        const seen = await tryOnce();
        assert.equal(seen.wizard, false, 'the set-up wizard is shown');
        assert.deepEqual(seen.settings, { gpu: null, analytics: false, checkUpdates: false });
        assert.deepEqual(requests, []);
        assert.equal(fs.existsSync(queueFile), false, 'usage events were kept for a later upload');
    });

    it('keeps what the user switched on in its Settings', async () => {
        const chosen = '{\n  "gpu": "off",\n  "analytics": true,\n  "checkUpdates": false\n}';
        fs.writeFileSync(settingsFile, chosen);
        requests.length = 0;
        const seen = await tryOnce();
        assert.deepEqual(seen.settings, { gpu: 'off', analytics: true, checkUpdates: false });
        assert.equal(fs.readFileSync(settingsFile, 'utf8'), chosen);
        // The usage statistics went out at the end, or wait in the queue for the next start: either way they are
        // on, as chosen (and the first case's check would have seen them).
        assert.ok(requests.includes('POST /api/telemetry') || fs.existsSync(queueFile), JSON.stringify(requests));
    });
});
