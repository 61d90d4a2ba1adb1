// Looks at `make try` as a newcomer gets it: scripts/try.sh starts the program (here its test build, so that
// WebDriver can see the page) on the stand-in networks, and the window must open past the set-up wizard, ready.
// Saves try-start.png in the folder given second (default: a new temporary folder) and prints what it saw.
//
//   xvfb-run -a dbus-run-session third_party/node/node_modules/.bin/node tests/window/try_look.mjs build [folder]
//
// The try's own settings go to a temporary build-like folder whose bin/zorvik is build/bin/zorvik-test, so the
// build's build/try stays as it is.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startWindow } from './harness.mjs';

const build = path.resolve(process.argv[2] ?? 'build');
const out = process.argv[3] ?? fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-try-look-'));
const tryScript = fileURLToPath(new URL('../../scripts/try.sh', import.meta.url));

const fake = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-try-build-'));
fs.mkdirSync(path.join(fake, 'bin'));
fs.symlinkSync(path.join(build, 'bin', 'zorvik-test'), path.join(fake, 'bin', 'zorvik'));
fs.symlinkSync(path.join(build, 'test-models'), path.join(fake, 'test-models'));

const home = path.join(fake, 'home');
const w = await startWindow({
    binary: tryScript,
    args: [fake, '--automation'],
    env: { HOME: home, XDG_CACHE_HOME: path.join(home, 'cache'), XDG_DATA_HOME: path.join(home, 'data'),
           ULVARNEST_API_BASE: 'http://127.0.0.1:9' },
});
try {
    const status = await w.waitFor(`
        const s = document.querySelector('.status');
        return s && s.dataset.state !== 'loading' ? s.innerText : null;`);
    // The wizard is decided once the model status and the onboarding marker are known; one more round trip
    // after the model status has arrived lets that decision land.
    await w.waitFor(`return window.__zorvikApp?.modelStatus != null;`);
    const seen = await w.page(`
        const onboarded = await window.__ZORVIK__.invoke('onboarded', {});
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return { onboarded, wizard: window.__zorvikApp.wizardOpen || document.querySelector('.wizard-overlay') !== null,
                 footer: document.querySelector('footer').innerText };`);
    await w.page(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
    fs.mkdirSync(out, { recursive: true });
    fs.writeFileSync(path.join(out, 'try-start.png'), Buffer.from(await w.driver.takeScreenshot(), 'base64'));
    console.log(JSON.stringify({ status, ...seen, screenshot: path.join(out, 'try-start.png') }, null, 2));
    assert.equal(seen.wizard, false, 'the set-up wizard is shown');
    assert.equal(fs.existsSync(path.join(fake, 'try', 'config', 'com.ulvarnest.zorvik', 'onboarded')), true);
} finally {
    await w.stop();
    fs.rmSync(fake, { recursive: true, force: true });
}
