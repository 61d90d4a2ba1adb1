// Browser-test harness: serves the built front-end on 127.0.0.1, drives Debian's Chromium through
// playwright-core, and installs the mock host (mock-host.js) into every page before the bundle runs.
//
//   const h = await startHarness();              // once per test file (before); {dist} serves another build
//   const page = await h.openPage({replies});     // a fresh page with its own mock and scripted replies
//   await page.emit('zorvik:opened', {...});      // deliver an event
//   await page.calls('segment_point');            // invokes logged so far, [{cmd, args}]
//   await h.close();                              // (after)
//
// Preview images: h.addAsset(path, bytes) makes `previewPath` = path load in the page, the way the host's
// asset protocol serves the cache folder.

import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { installMockHost } from './mock-host.js';

export const distDir = resolve(process.env.ZORVIK_WEB_DIST_DIR || 'dist');
let artifacts = process.env.ZORVIK_WEB_ARTIFACTS_DIR ? resolve(process.env.ZORVIK_WEB_ARTIFACTS_DIR) : null;

/** The folder for screenshots: the one ctest names, or else one of this run's own, made at the first call. */
export function artifactsDir() {
    if (artifacts) mkdirSync(artifacts, { recursive: true });
    else artifacts = mkdtempSync(join(tmpdir(), 'zorvik-web-artifacts-'));
    return artifacts;
}

const chromiumPath = process.env.ZORVIK_CHROMIUM || '/usr/bin/chromium';
const chromiumFlags = [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
];

// The policy the desktop host sends with the page, so that the tests fail on anything it would block.
const contentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: asset://localhost data:; style-src 'self' 'unsafe-inline'";

const contentTypes = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
};

function startServer(root) {
    const assets = new Map();
    const server = createServer((req, res) => {
        const url = new URL(req.url, 'http://127.0.0.1');
        if (url.pathname.startsWith('/asset/')) {
            const body = assets.get(decodeURIComponent(url.pathname.slice('/asset/'.length)));
            if (!body) return void res.writeHead(404).end();
            return void res.writeHead(200, { 'content-type': 'image/png' }).end(body);
        }
        const rel = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
        const file = normalize(join(root, rel));
        if (!file.startsWith(root)) return void res.writeHead(404).end();
        try {
            const body = readFileSync(file);
            const headers = { 'content-type': contentTypes[extname(file)] ?? 'application/octet-stream' };
            if (extname(file) === '.html') headers['content-security-policy'] = contentSecurityPolicy;
            res.writeHead(200, headers);
            res.end(body);
        } catch {
            res.writeHead(404).end();
        }
    });
    return new Promise((ok) => {
        server.listen(0, '127.0.0.1', () => {
            const origin = `http://127.0.0.1:${server.address().port}`;
            ok({ origin, assets, close: () => new Promise((done) => server.close(done)) });
        });
    });
}

/** One page of the front-end with its mock host. */
export class MockPage {
    constructor(page, errors) {
        this.page = page;
        this.errors = errors; // uncaught page errors; a test can assert that none happened
    }

    /** Invokes logged so far, optionally only those of one command. */
    async calls(cmd) {
        const all = await this.page.evaluate(() => window.__mock.calls);
        return cmd ? all.filter((c) => c.cmd === cmd) : all;
    }

    /** The command names invoked so far, in order. */
    async commandNames() {
        return (await this.calls()).map((c) => c.cmd);
    }

    /** Waits until `cmd` has been invoked at least `count` times; answers its calls. */
    async waitForCalls(cmd, count = 1) {
        await this.page.waitForFunction(
            ([c, n]) => window.__mock.calls.filter((x) => x.cmd === c).length >= n,
            [cmd, count],
        );
        return this.calls(cmd);
    }

    emit(event, payload) {
        return this.page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]);
    }

    setReply(cmd, reply) {
        return this.page.evaluate(([c, r]) => window.__mock.setReply(c, r), [cmd, reply]);
    }

    release(cmd, reply) {
        return this.page.evaluate(([c, r]) => window.__mock.release(c, r), [cmd, reply]);
    }

    /** Reads a value of the main view's model: `await p.app((app) => app.busy)`. */
    app(fn, arg) {
        return this.page.evaluate(
            ([src, a]) => new Function('app', 'arg', `return (${src})(app, arg)`)(window.__zorvikApp, a),
            [fn.toString(), arg],
        );
    }

    /** Lets pending promise callbacks and one animation frame run. */
    settle() {
        return this.page.evaluate(
            () => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0))),
        );
    }

    text(selector) {
        return this.page.locator(selector).innerText();
    }

    async screenshot(name) {
        const path = join(artifactsDir(), name);
        await this.page.screenshot({ path });
        return path;
    }

    close() {
        return this.page.context().close();
    }
}

/** `dist`: the build to serve, by default the one the tests were given. */
export async function startHarness({ dist = distDir } = {}) {
    const server = await startServer(resolve(dist));
    // No time limits of playwright's own (0 turns them off): on a busy machine the browser starts and answers in its
    // own time, and ctest's limit for the test file is the backstop.
    const browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumFlags, headless: true,
                                            timeout: 0 });
    return {
        origin: server.origin,
        browser,
        addAsset(path, bytes) {
            server.assets.set(path, bytes);
        },
        /**
         * Opens the front-end in a new browser context. `replies` scripts the mock's answers (see
         * mock-host.js); the page is ready once the header is drawn and the start-up invokes went out.
         * `automation: false` makes the mock a host outside the test mode.
         */
        async openPage({
            replies = {},
            viewport = { width: 1100, height: 760 },
            hostListen = true,
            automation = true,
        } = {}) {
            const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
            context.setDefaultTimeout(0);
            const page = await context.newPage();
            const errors = [];
            page.on('pageerror', (err) => errors.push(err));
            page.on('console', (msg) => {
                if (msg.type() === 'error' && /Content Security Policy/.test(msg.text())) errors.push(msg.text());
            });
            await page.addInitScript(installMockHost, {
                replies,
                hostListen,
                automation,
                assetOrigin: `${server.origin}/asset`,
            });
            await page.goto(`${server.origin}/`);
            await page.waitForSelector('header');
            const mock = new MockPage(page, errors);
            await mock.waitForCalls('get_settings');
            await mock.settle();
            return mock;
        },
        async close() {
            await browser.close();
            await server.close();
        },
    };
}
