// The real window, end to end: page and policy, bridge round trips, events, grants, the asset scheme, drops,
// dialogs answered by the test, the clipboard, navigation lock-down, single instance, and a screenshot.
//
// Environment: ZORVIK_HOST_BIN (absolute path of the program to drive), ZORVIK_WINDOW_ARTIFACTS (folder for the
// screenshot). Run under `xvfb-run -a dbus-run-session`.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Key, Origin } from 'selenium-webdriver';
import { startWindow } from './harness.mjs';

const binary = process.env.ZORVIK_HOST_BIN;
// Outside ctest the screenshot goes to a folder of this run's own.
const artifacts = process.env.ZORVIK_WINDOW_ARTIFACTS ?? fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-window-artifacts-'));
const ONE_PIXEL_PNG = Buffer.from(
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

// A home of our own: the program's folders resolve under it.
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-window-'));
const env = {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_DATA_HOME: path.join(home, 'data'),
    ZORVIK_AUTOMATION: '1',
    ZORVIK_TEST_EXIT_MARKER: path.join(home, 'exit-marker'),
};
const cache = path.join(env.XDG_CACHE_HOME, 'com.ulvarnest.zorvik');
const view = path.join(cache, 'view');
const preview = path.join(view, '7.png');
const outside = path.join(cache, 'outside.png');
const settings = path.join(env.XDG_CONFIG_HOME, 'com.ulvarnest.zorvik', 'settings.json');
fs.mkdirSync(view, { recursive: true });
fs.mkdirSync(path.dirname(settings), { recursive: true });
fs.writeFileSync(preview, ONE_PIXEL_PNG);
fs.writeFileSync(outside, ONE_PIXEL_PNG);
fs.writeFileSync(settings, '{"gpu":"auto"}');
fs.symlinkSync(outside, path.join(view, 'link.png'));

// Loads an <img> in the page and reports whether it loaded (an image always ends in load or error) and whether
// the policy blocked it. With args[1] set, the policy's report is awaited as well: it is a queued event that may
// come after the error event; without, only a report that came before the image's end counts.
const loadImage = `
    const [src, refused] = args;
    let blocked = false;
    const reported = new Promise((resolve) => {
        document.addEventListener('securitypolicyviolation', function seen(e) {
            if (e.blockedURI !== src) return;
            blocked = true;
            document.removeEventListener('securitypolicyviolation', seen);
            resolve();
        });
    });
    const img = new Image();
    const loaded = await new Promise((resolve) => {
        img.onload = () => resolve(true);
        img.onerror = () => resolve(false);
        img.src = src;
    });
    if (refused) await reported;
    return { loaded, width: img.naturalWidth, blocked };`;

const assetUrl = (p) => `asset://localhost/${encodeURIComponent(p)}`;

describe('the real window', () => {
    let w;

    before(async () => {
        assert.ok(binary && path.isAbsolute(binary), 'ZORVIK_HOST_BIN must name the program');
        w = await startWindow({ binary, env });
        await w.waitFor(`return document.readyState === 'complete' && !!window.__ZORVIK__;`);
        // Record every event the host delivers, in order, whatever page is loaded.
        await w.page(`
            window.__seen = [];
            const inner = window.__ZORVIK__.__dispatch;
            window.__ZORVIK__.__dispatch = (event, payload) => {
                window.__seen.push({ event, payload });
                return inner.call(window.__ZORVIK__, event, payload);
            };`);
    });

    after(async () => {
        if (w) await w.stop();
        fs.rmSync(home, { recursive: true, force: true });
    });

    it('shows the embedded page in window `main` under the policy', async () => {
        const page = await w.page(`return { href: location.href, title: document.title, origin: location.origin,
                                             secure: window.isSecureContext };`);
        assert.equal(page.href, 'zorvik://localhost/index.html');
        assert.equal(page.title, 'Ulvarnest Zorvik');
        assert.equal(page.secure, true);
        // The set-up hook's status event was sent before the page loaded; the front-end (when built in) shows it.
        const frontEnd = await w.page(`return document.querySelector('.status') !== null;`);
        if (frontEnd) await w.waitFor(`return document.querySelector('.status').dataset.state === 'ready';`);

        // An inline script is refused by the policy header; a data: image and an asset image are allowed.
        // An allowed inline script would have run by the end of appendChild; the policy's report is a queued event.
        const inline = await w.page(`
            const violated = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
                (e) => resolve(e.violatedDirective), { once: true }));
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true;';
            document.body.appendChild(s);
            const ran = window.__inlineRan === true;
            return { ran, violated: ran ? null : await violated };`);
        assert.equal(inline.ran, false);
        assert.match(String(inline.violated), /script-src/);

        // Style sheets only from the page's origin; inline style attributes apply.
        const styles = await w.page(`
            const blocked = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
                function seen(e) {
                    if (!e.blockedURI.includes('example.invalid')) return;
                    document.removeEventListener('securitypolicyviolation', seen);
                    resolve(true);
                }));
            const link = document.createElement('link');
            link.rel = 'stylesheet';
            link.href = 'https://example.invalid/x.css';
            document.head.appendChild(link);
            const probe = document.createElement('div');
            probe.setAttribute('style', 'color: rgb(1, 2, 3)');
            document.body.appendChild(probe);
            const color = getComputedStyle(probe).color;
            probe.remove();
            const result = { blocked: await blocked, color };
            link.remove();
            return result;`);
        assert.deepEqual(styles, { blocked: true, color: 'rgb(1, 2, 3)' });

        const state = (await w.invoke('__test:state', {})).value;
        assert.equal(state.title, 'Ulvarnest Zorvik');
        assert.equal(state.width, 1100);
        assert.equal(state.height, 760);
        assert.equal(state.resizable, true);
        assert.equal(state.hasIcon, true);
        assert.equal(state.setupDone, true);
        assert.deepEqual(await w.invoke('plugin:app|name', {}), { value: 'Ulvarnest Zorvik' });
        assert.deepEqual(await w.invoke('plugin:app|version', {}), { value: '0.7.0' });
        assert.deepEqual(await w.invoke('plugin:app|identifier', {}), { value: 'com.ulvarnest.zorvik' });
    });

    it('round-trips commands, replies from other threads and rejects with the bare text', async () => {
        const args = { a: 1, text: 'é \u2028 "quoted" </script>', list: [1, null, true] };
        assert.deepEqual(await w.invoke('echo', args), { value: args });
        assert.deepEqual(await w.invoke('reply_later', { x: 2 }), { value: { x: 2 } });
        assert.deepEqual(await w.invoke('fail', { message: 'it broke' }), { error: 'it broke', type: 'string' });
        assert.deepEqual(await w.invoke('nope', {}), { error: 'unknown command nope', type: 'string' });
        // Posting to the message handler without the token of the injected invoke is refused.
        const direct = await w.page(`
            try { return await window.webkit.messageHandlers.bridge.postMessage(
                      JSON.stringify({ t: 'guess', cmd: 'echo', args: {} })); }
            catch (e) { return 'rejected'; }`);
        assert.match(String(direct), /only the application's page/);
    });

    it('refuses a message nested too deeply as malformed and goes on', async () => {
        // Page script can rewrite what invoke() posts; here args become an array nested 100,000 levels deep.
        const r = await w.page(`
            const stringify = JSON.stringify;
            JSON.stringify = (v) => stringify(v).replace('"args":{}',
                '"args":{"v":' + '['.repeat(100000) + ']'.repeat(100000) + '}');
            try { return { value: await window.__ZORVIK__.invoke('echo', {}) }; }
            catch (e) { return { error: e }; }
            finally { JSON.stringify = stringify; }`);
        assert.deepEqual(r, { error: 'malformed bridge message' });
        assert.deepEqual(await w.invoke('echo', { still: 'here' }), { value: { still: 'here' } });
    });

    it('refuses a message with a NUL after its end as malformed and goes on', async () => {
        // Read as a C string, the message would end at the NUL and pass as the good call before it.
        const r = await w.page(`
            const stringify = JSON.stringify;
            JSON.stringify = (v) => stringify(v) + '\\u0000junk';
            try { return { value: await window.__ZORVIK__.invoke('echo', { a: 1 }) }; }
            catch (e) { return { error: e }; }
            finally { JSON.stringify = stringify; }`);
        assert.deepEqual(r, { error: 'malformed bridge message' });
        assert.deepEqual(await w.invoke('echo', { still: 'here' }), { value: { still: 'here' } });
    });

    it('refuses a message longer than the bound and goes on', async (t) => {
        // 65 MiB of text through invoke() is refused before posting; 22 Mi euro signs pass that count of UTF-16
        // units but take 66 MiB as UTF-8, which the host refuses; so does a post that bypasses invoke(). The bound
        // is the program's own, so only messages over it prove it: the two that reach the host take seconds to cross
        // to it (a minute on a busy machine), and their answers are awaited for as long as that takes.
        const r = await w.page(`
            const timed = async (call) => {
                const started = performance.now();
                try { await call(); return { error: null }; }
                catch (e) { return { error: String(e), ms: Math.round(performance.now() - started) }; }
            };
            const big = 'x'.repeat(65 * 1024 * 1024);
            const wide = '\u20ac'.repeat(22 * 1024 * 1024);
            return [
                await timed(() => window.__ZORVIK__.invoke('echo', { big })),
                await timed(() => window.__ZORVIK__.invoke('echo', { wide })),
                await timed(async () => {
                    const answer = await window.webkit.messageHandlers.bridge.postMessage(
                        JSON.stringify({ t: 'guess', cmd: 'echo', args: { big } }));
                    throw JSON.parse(answer).err;
                }),
            ];`);
        assert.deepEqual(r.map((x) => x.error), Array(3).fill('bridge message too long'));
        t.diagnostic(`refused in ${r.map((x) => x.ms).join(' ms, ')} ms`);
        assert.deepEqual(await w.invoke('echo', { still: 'here' }), { value: { still: 'here' } });
    });

    it('delivers events from a worker thread in order', async () => {
        await w.page(`window.__seen.length = 0;`);
        assert.deepEqual(await w.invoke('emit_burst', { event: 'test:burst', n: 200 }), { value: null });
        const seen = await w.waitFor(`
            const got = window.__seen.filter((e) => e.event === 'test:burst');
            return got.length === 200 ? got.map((e) => e.payload.seq) : null;`);
        assert.deepEqual(seen, Array.from({ length: 200 }, (_, i) => i));
    });

    it('refuses plugin commands outside the grants, and urls outside the opener scope', async () => {
        for (const cmd of ['plugin:window|close', 'plugin:window|set_title', 'plugin:opener|open_path',
                           'plugin:opener|reveal_item_in_dir', 'plugin:clipboard-manager|write_text',
                           'plugin:clipboard-manager|read_image']) {
            assert.deepEqual(await w.invoke(cmd, { value: 'x' }),
                             { error: `Command ${cmd} not allowed by ACL`, type: 'string' });
        }
        assert.deepEqual(await w.invoke('plugin:event|unlisten', {}), { value: null });
        assert.deepEqual(await w.invoke('plugin:opener|open_url', { url: 'https://ulvarnest.example/a/b' }),
                         { value: null });
        for (const url of ['http://ulvarnest.example', 'https://ULVARNEST.example', 'mailto:a@ulvarnest.example']) {
            assert.deepEqual(await w.invoke('plugin:opener|open_url', { url }),
                             { error: `Not allowed to open url ${url}`, type: 'string' });
        }
        const state = (await w.invoke('__test:state', {})).value;
        assert.deepEqual(state.openedUrls, ['https://ulvarnest.example/a/b']);
        assert.equal(state.title, 'Ulvarnest Zorvik');  // set_title did not run
    });

    it('serves previews under view/ through the asset scheme and nothing else', async () => {
        const ok = await w.page(loadImage, assetUrl(preview));
        assert.deepEqual(ok, { loaded: true, width: 1, blocked: false });
        for (const p of [outside, settings, path.join(view, 'link.png'), `${view}/../outside.png`, view,
                         path.join(view, 'missing.png')]) {
            const r = await w.page(loadImage, assetUrl(p));
            assert.equal(r.loaded, false, p);
        }
        const data = await w.page(loadImage, `data:image/png;base64,${ONE_PIXEL_PNG.toString('base64')}`);
        assert.equal(data.loaded, true);
        const web = await w.page(loadImage, 'https://example.invalid/x.png', true);
        assert.deepEqual({ loaded: web.loaded, blocked: web.blocked }, { loaded: false, blocked: true });
    });

    it('hands dropped files to the page as one drop event with every path in order', async () => {
        // The window, not the web view, is the drop target: WebKit never sees a drop (it would open the file).
        const state = (await w.invoke('__test:state', {})).value;
        assert.deepEqual([state.viewTakesDrops, state.windowTakesDrops], [false, true]);
        await w.page(`window.__seen.length = 0;`);
        const uriList = 'file:///tmp/a%20b.PNG\r\nhttps://x.example/y.png\r\nfile:///tmp/c.txt\r\n';
        await w.invoke('__test:drop', { uriList, x: 40, y: 50 });
        const drop = await w.waitFor(`return window.__seen.find((e) => e.event === 'zorvik:drag-drop');`);
        assert.deepEqual(drop.payload, { type: 'drop', paths: ['/tmp/a b.PNG', '/tmp/c.txt'], position: { x: 40, y: 50 } });
    });

    it('takes a real drop through the X server without WebKit opening the file', async () => {
        await w.page(`window.__seen.length = 0;`);
        const uris = `file://${encodeURI(preview)}\r\nfile:///tmp/second%20one.jpg\r\n`;
        assert.deepEqual(await w.invoke('native_drop', { uris, x: 300, y: 320 }), { value: null });
        const drop = await w.waitFor(`return window.__seen.find((e) => e.event === 'zorvik:drag-drop');`);
        assert.deepEqual(drop.payload, { type: 'drop', paths: [preview, '/tmp/second one.jpg'],
                                         position: { x: 300, y: 320 } });
        assert.equal(await w.page(`return location.href;`), 'zorvik://localhost/index.html');
    });

    it('answers dialogs with the injected answers and logs their options', async () => {
        await w.invoke('__test:dialog_log', {});
        await w.invoke('__test:dialog_answers', { answers: ['/tmp/x.png', null, ['/a', '/b']] });
        const filters = [{ name: 'Images', extensions: ['png', 'jpg'] }];
        assert.deepEqual(await w.invoke('plugin:dialog|open', { options: { multiple: false, filters } }),
                         { value: '/tmp/x.png' });
        assert.deepEqual(await w.invoke('plugin:dialog|save', { options: { defaultPath: 'cutout.png' } }),
                         { value: null });
        assert.deepEqual(await w.invoke('plugin:dialog|open', { options: { multiple: true } }),
                         { value: ['/a', '/b'] });
        const log = (await w.invoke('__test:dialog_log', {})).value;
        assert.deepEqual(log.map((e) => e.command), ['plugin:dialog|open', 'plugin:dialog|save', 'plugin:dialog|open']);
        assert.deepEqual(log[0].args.options.filters, filters);
        assert.deepEqual(await w.invoke('plugin:dialog|open', { options: { multiple: 'yes' } }),
                         { error: 'invalid dialog options: multiple', type: 'string' });
        // Arguments of the wrong type are refused; the program goes on.
        const bad = await w.invoke('__test:drop', { uriList: 7 });
        assert.match(bad.error, /^invalid args for command __test:drop/);
        assert.deepEqual(await w.invoke('echo', { still: 'here' }), { value: { still: 'here' } });
    });

    it('shows the native save dialog with case-blind filters, the proposed name and overwrite confirmation',
       async () => {
        const filters = [{ name: 'PNG image', extensions: ['png'] }, { name: 'JPEG image', extensions: ['jpg', 'jpeg'] }];
        await w.page(`window.__saving = window.__ZORVIK__.invoke('plugin:dialog|save',
                          { options: { defaultPath: 'beach.trip_erased.png', filters: args[0] } });`, filters);
        const probe = ['a.png', 'B.PNG', 'c.Jpeg', 'd.JPG', 'e.txt', 'png'];
        const shown = await w.waitFor(
            `return window.__ZORVIK__.invoke('__test:dialog_shown', { probe: args[0] });`, probe);
        assert.deepEqual(shown, {
            action: 'save', multiple: false, confirmOverwrite: true, currentName: 'beach.trip_erased.png',
            filters: [{ name: 'PNG image', admits: ['a.png', 'B.PNG'] },
                      { name: 'JPEG image', admits: ['c.Jpeg', 'd.JPG'] }],
        });
        await w.invoke('__test:dialog_respond', { folder: home, name: 'out.png' });
        assert.equal(await w.page(`return await window.__saving;`), path.join(home, 'out.png'));

        await w.page(`window.__opening = window.__ZORVIK__.invoke('plugin:dialog|open',
                          { options: { multiple: true, filters: [{ name: 'Images', extensions: ['tif'] }] } });`);
        const open = await w.waitFor(
            `return window.__ZORVIK__.invoke('__test:dialog_shown', { probe: ['x.TIF', 'y.tiff'] });`);
        assert.deepEqual([open.action, open.multiple, open.filters[0].admits], ['open', true, ['x.TIF']]);
        await w.invoke('__test:dialog_respond', {});
        assert.equal(await w.page(`return await window.__opening;`), null);

        // With no file dialog on screen there is nothing to read or press; an unknown test command is refused.
        assert.deepEqual(await w.invoke('__test:dialog_shown', { probe: [] }), { value: null });
        assert.deepEqual(await w.invoke('__test:dialog_respond', {}),
                         { error: 'no file dialog is shown', type: 'string' });
        assert.deepEqual(await w.invoke('__test:dialog_press', {}),
                         { error: 'unknown test command __test:dialog_press', type: 'string' });
    });

    it('puts an image on the clipboard from a worker thread', async () => {
        assert.deepEqual(await w.invoke('clipboard_write', { w: 3, h: 2 }), { value: null });
        const got = (await w.invoke('clipboard_read', {})).value;
        assert.deepEqual(got, { width: 3, height: 2, rgb0: [200, 30, 60] });
    });

    it('never navigates away from the page and opens no window', async () => {
        for (const target of ['https://example.invalid/', 'zorvik://localhost/nope', 'zorvik://localhost/',
                              'zorvik://localhost/index.html?again']) {
            const r = await w.page(`
                const opened = window.open('zorvik://localhost/index.html');
                location.href = args[0];
                await new Promise((res) => setTimeout(res, 300));
                return { opened: opened === null, href: location.href };`, target);
            assert.deepEqual(r, { opened: true, href: 'zorvik://localhost/index.html' }, target);
        }
        const handles = await w.driver.getAllWindowHandles();
        assert.equal(handles.length, 1);
        assert.deepEqual(await w.invoke('echo', { still: 'here' }), { value: { still: 'here' } });
    });

    it('serves every answer of the page scheme under the policy, the not-found one too', async () => {
        const answers = await w.page(`
            const out = {};
            for (const p of ['index.html', 'nope', 'assets/none.js', '%2e%2e/x']) {
                const r = await fetch('zorvik://localhost/' + p);
                out[p] = [r.status, r.headers.get('content-security-policy') !== null];
            }
            return out;`);
        assert.deepEqual(answers, { 'index.html': [200, true], nope: [404, true], 'assets/none.js': [404, true],
                                    '%2e%2e/x': [404, true] });
    });

    it('keeps its minimum size of 760x540 and grows without a maximum', async () => {
        // Asks for a size, then waits until the window has settled on the expected one. The window manager
        // answers in its own time; a window that never gets there holds the test until ctest ends it.
        const sizeAfter = async (width, height, expected) => {
            await w.driver.manage().window().setRect({ width, height });
            return w.waitFor(`
                const s = await window.__ZORVIK__.invoke('__test:state', {});
                return s.width === args[0] && s.height === args[1] ? [s.width, s.height] : null;`, ...expected);
        };
        assert.deepEqual(await sizeAfter(500, 400, [760, 540]), [760, 540]);
        assert.deepEqual(await sizeAfter(1300, 900, [1300, 900]), [1300, 900]);
        await w.driver.manage().window().setRect({ width: 1100, height: 760 });
    });

    it('has no page zoom on the keyboard or on Ctrl+wheel', async () => {
        await w.driver.actions().keyDown(Key.CONTROL).sendKeys('+').sendKeys('=').sendKeys('-').keyUp(Key.CONTROL)
            .perform();
        await w.driver.actions().clear();
        await w.driver.actions().keyDown(Key.CONTROL).scroll(100, 100, 0, -300, Origin.VIEWPORT).keyUp(Key.CONTROL)
            .perform();
        await w.driver.actions().clear();
        const state = (await w.invoke('__test:state', {})).value;
        assert.equal(state.zoomLevel, 1);
    });

    it('a second start focuses the first window and exits 0', async () => {
        const before = (await w.invoke('__test:state', {})).value;
        const second = spawn(binary, [], { env: { ...process.env, ...env, ZORVIK_AUTOMATION: '' }, stdio: 'ignore' });
        const code = await new Promise((resolve) => second.on('exit', resolve));
        assert.equal(code, 0);
        const now = await w.waitFor(`
            return window.__ZORVIK__.invoke('__test:state', {}).then((s) => s.presents > args[0] ? s : null);`,
            before.presents);
        assert.equal(now.activations, before.activations + 1);
        assert.equal((await w.driver.getAllWindowHandles()).length, 1);
    });

    it('takes a screenshot of the window', async () => {
        await w.page(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
        const png = Buffer.from(await w.driver.takeScreenshot(), 'base64');
        fs.mkdirSync(artifacts, { recursive: true });
        fs.writeFileSync(path.join(artifacts, 'window-main.png'), png);
        assert.equal(png.subarray(1, 4).toString(), 'PNG');
    });

    it('asks the page before closing while it holds unsaved work, and closes only on its word', async () => {
        // The test answers for the page (the embedded front-end would answer at once, holding nothing unsaved); the
        // requests are still recorded.
        await w.page(`
            const inner = window.__ZORVIK__.__dispatch;
            window.__ZORVIK__.__dispatch = (event, payload) =>
                event === 'zorvik:close-requested' ? undefined : inner.call(window.__ZORVIK__, event, payload);`);
        await w.recordEvents();
        assert.deepEqual(await w.invoke('answer_close', { close: true }),
            { error: 'no close was requested', type: 'string' }, 'the page cannot close the window on its own');
        await w.invoke('ask_before_close', { ask: true });
        for (const round of [1, 2]) {
            assert.deepEqual((await w.invoke('__test:close_window', {})).value, { asked: true });
            await w.waitFor(`return window.__seen.filter(([e]) => e === 'zorvik:close-requested').length === args[0];`,
                round);
            assert.deepEqual(await w.invoke('answer_close', { close: false }), { value: null });
            assert.deepEqual(await w.invoke('echo', { still: 'here' }), { value: { still: 'here' } });
        }
        assert.equal(fs.existsSync(env.ZORVIK_TEST_EXIT_MARKER), false);
        // The page says it holds nothing any more: the next close needs no answer (the last test closes the window).
        await w.invoke('ask_before_close', { ask: false });
        assert.equal((await w.invoke('__test:state', {})).value.title, 'Ulvarnest Zorvik');
    });

    it('does not close when the page asks: window.close() leaves the program running', async () => {
        await w.page(`window.close(); await new Promise((r) => setTimeout(r, 500));`);
        const state = (await w.invoke('__test:state', {})).value;
        assert.equal(state.title, 'Ulvarnest Zorvik');
        assert.equal(state.pageUri, 'zorvik://localhost/index.html');
        assert.deepEqual(await w.invoke('echo', { still: 'here' }), { value: { still: 'here' } });
        assert.equal(fs.existsSync(env.ZORVIK_TEST_EXIT_MARKER), false);
    });

    it('closing the window ends the event loop and runs the exit hook once', async () => {
        const stopping = w;
        w = null;
        await stopping.stop();  // closes window `main` as its title bar's close button does
        // The hook writes the marker before the program ends, and stop() has seen it end.
        assert.equal(fs.readFileSync(env.ZORVIK_TEST_EXIT_MARKER, 'utf8'), 'exit\n');
    });
});
