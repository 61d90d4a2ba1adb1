// The set-up wizard mounted alone: a small Vite build of wizard-host/ (made once per test file into a
// temporary folder) served to a page of the harness's browser through request routing.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { build } from 'vite';

const hostRoot = fileURLToPath(new URL('./wizard-host/', import.meta.url));
const origin = 'http://wizard.test';
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

/** Builds the wizard host; answers {outDir, remove}. */
export async function buildWizardHost() {
    const outDir = mkdtempSync(join(tmpdir(), 'zorvik-wizard-'));
    await build({
        configFile: false,
        root: hostRoot,
        base: '/',
        logLevel: 'warn',
        plugins: [svelte()],
        build: { outDir, emptyOutDir: true, sourcemap: false, reportCompressedSize: false },
    });
    return { outDir, remove: () => rmSync(outDir, { recursive: true, force: true }) };
}

/**
 * Opens the built wizard with its first properties. `without` names callbacks to leave out.
 * Answers {page, errors, close}; in the page `window.__wizard` holds `log`, `set(props)` and `values()`.
 */
export async function openWizardPage(browser, outDir, { props = {}, without = [] } = {}) {
    const context = await browser.newContext({ viewport: { width: 900, height: 760 }, deviceScaleFactor: 1 });
    context.setDefaultTimeout(0);  // as the harness's pages: no time limit but ctest's
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err));
    await context.route(`${origin}/**`, (route) => {
        const path = new URL(route.request().url()).pathname;
        const file = normalize(join(outDir, path === '/' ? 'index.html' : path));
        if (!file.startsWith(outDir)) return route.fulfill({ status: 404 });
        try {
            const body = readFileSync(file);
            const contentType = types[extname(file)] ?? 'application/octet-stream';
            return route.fulfill({ status: 200, body, contentType });
        } catch {
            return route.fulfill({ status: 404 });
        }
    });
    await page.addInitScript((initial) => (window.__wizardProps = initial), { props, without });
    await page.goto(`${origin}/`);
    await page.waitForSelector('.wizard-overlay');
    return { page, errors, close: () => context.close() };
}
