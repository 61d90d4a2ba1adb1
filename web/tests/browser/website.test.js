// The maker's web site comes from the build: a front-end built with another ZORVIK_WEBSITE shows and opens that
// site (the one the native opener of such a build admits) and names no other.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { startHarness } from '../support/harness.js';

const site = 'https://elsewhere.example';
const webDir = fileURLToPath(new URL('../../', import.meta.url));
const dist = mkdtempSync(join(tmpdir(), 'zorvik-web-site-'));

let h;
before(async () => {
    execFileSync(process.execPath, ['node_modules/vite/bin/vite.js', 'build', '--logLevel', 'warn'], {
        cwd: webDir,
        env: { ...process.env, ZORVIK_WEB_DIST_DIR: dist, ZORVIK_WEBSITE: site },
        stdio: ['ignore', 'inherit', 'inherit'],
    });
    h = await startHarness({ dist });
});
after(async () => {
    await h?.close();
    rmSync(dist, { recursive: true, force: true });
});

test('a build for another site shows and opens that site, and names no other', async () => {
    const p = await h.openPage();
    assert.equal(await p.text('.site-link'), 'elsewhere.example');
    await p.page.click('.site-link');
    const [open] = await p.waitForCalls('plugin:opener|open_url');
    assert.deepEqual(open.args, { url: site });
    const bundle = readFileSync(join(dist, 'assets/index-DOr5TUH8.js'), 'utf8');
    assert.ok(!bundle.includes('ulvarnest.example'), 'the bundle names the default site');
    assert.deepEqual(p.errors, []);
    await p.close();
});
