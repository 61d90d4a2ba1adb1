// Drives a real Zorvik window through WebKitWebDriver (Debian's webkit2gtk-driver).
//
//   const h = await startWindow({ binary, env });   // spawns the driver, opens a session on the program
//   const v = await h.page(`return await window.__ZORVIK__.invoke('echo', {a: 1});`);
//   await h.stop();
//
// Run under `xvfb-run -a dbus-run-session`: every run gets its own display and session bus, so the program is
// alone on the bus and a second start finds exactly this instance.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Builder } from 'selenium-webdriver';

// The keys of WebDriver's actions, for tests outside this folder (they do not see its node_modules).
export { Key } from 'selenium-webdriver';

// A wait that takes this long is reported on stderr (and again as often), so that a run the overall time limit of
// ctest ends says what it was waiting for; the wait itself goes on, since a busy machine only makes it slower.
const NOTE_EVERY_MS = 60000;

// Awaits `promise`; while it takes long, notes on stderr what() it waits for. A timer, so that a single step that
// never answers (a page script, the session's start) is reported too.
async function noting(promise, what) {
    const started = Date.now();
    const timer = setInterval(() => {
        process.stderr.write(`still waiting after ${Math.round((Date.now() - started) / 1000)} s: ${what()}\n`);
    }, NOTE_EVERY_MS);
    try {
        return await promise;
    } finally {
        clearInterval(timer);
    }
}

// Calls `check` until it answers something truthy and answers that; notes on stderr while it takes long.
function until(check, what) {
    return noting((async () => {
        for (;;) {
            const v = await check();
            if (v) return v;
            await sleep(50);
        }
    })(), what);
}

// A page script and its arguments on one line, cut to a readable length: the first line alone
// (`const [name, id] = args;`) says nothing.
function describe(body, args) {
    const text = body.replace(/\s+/g, ' ').trim() + (args.length ? ` with args ${JSON.stringify(args)}` : '');
    return text.length > 500 ? `${text.slice(0, 500)}...` : text;
}

async function freePort() {
    return new Promise((resolve, reject) => {
        const srv = net.createServer();
        srv.once('error', reject);
        srv.listen(0, '127.0.0.1', () => {
            const { port } = srv.address();
            srv.close(() => resolve(port));
        });
    });
}

const running = (proc) => proc.exitCode === null && proc.signalCode === null;

// Waits until the driver answers at `url`; fails only when it ends without having answered.
async function waitForStatus(url, proc) {
    await until(async () => {
        if (!running(proc)) throw new Error(`WebKitWebDriver ended (${proc.exitCode ?? proc.signalCode}) before it answered`);
        try {
            return (await fetch(`${url}/status`)).ok;
        } catch {
            return false;  // not listening yet
        }
    }, () => `WebKitWebDriver at ${url}`);
}

// Whether process `pid` has ended (gone, or a zombie its parent has not reaped yet).
export function hasEnded(pid) {
    let stat;
    try {
        stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    } catch {
        return true;
    }
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
}

async function startDriver(env) {
    const port = await freePort();
    const proc = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    const url = `http://127.0.0.1:${port}`;
    try {
        await waitForStatus(url, proc);
    } catch (err) {
        proc.kill('SIGTERM');
        throw new Error(`${err.message}\n${stderr}`);
    }
    return { proc, url, stderr: () => stderr };
}

/**
 * Starts the program under WebDriver with the test mode on. The session is there once the driver has started the
 * program and its page has loaded, however long a busy machine takes for that.
 * @param {{binary: string, env?: Record<string,string>, args?: string[]}} opts
 */
export async function startWindow({ binary, env = {}, args = ['--automation'] }) {
    const driverProc = await startDriver({ ...process.env, ...env });
    try {
        const driver = await noting(
            new Builder()
                .usingServer(driverProc.url)
                .withCapabilities({ browserName: 'zorvik', 'webkitgtk:browserOptions': { binary, args } })
                .build(),
            () => `a WebDriver session on ${binary} (the program started and its page loaded)`);
        // A script may take as long as the page needs to answer: a starved web process can take a minute to run
        // one, and what a test waits for is the answer, not a moment. WebDriver has no endless page load, so a day
        // stands for one; ctest's time limit for the test is the backstop of both.
        await driver.manage().setTimeouts({ script: null, pageLoad: 24 * 3600 * 1000 });
        return new WindowHandle(driver, driverProc);
    } catch (err) {
        driverProc.proc.kill('SIGTERM');
        throw err;
    }
}

/**
 * The environment of a program under test: its folders under home, the test mode on, the CPU only, and an API
 * address where nothing answers; `more` adds to it or replaces entries.
 */
export function programEnv(home, more = {}) {
    return {
        HOME: home,
        XDG_CONFIG_HOME: path.join(home, 'config'),
        XDG_CACHE_HOME: path.join(home, 'cache'),
        XDG_DATA_HOME: path.join(home, 'data'),
        ZORVIK_AUTOMATION: '1',
        ZORVIK_CPU: '',
        ULVARNEST_API_BASE: 'http://127.0.0.1:9',
        ...more,
    };
}

/**
 * Removes a test's scratch folder after its window has stopped. The window's web process may still be writing its
 * shader cache while it ends, so the removal is tried again a few times; a folder left over under the temporary
 * folder is harmless, and its removal never fails the test.
 */
export function removeScratch(folder) {
    try {
        fs.rmSync(folder, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    } catch {
        // a leftover folder under the temporary folder is harmless
    }
}

class WindowHandle {
    constructor(driver, driverProc) {
        this.driver = driver;
        this.driverProc = driverProc;
    }

    /** Runs an async function body in the page (`args` is its argument list); answers what it returns. */
    page(body, ...args) {
        return noting(this.#run(body, args), () => `the page's answer to: ${describe(body, args)}`);
    }

    async #run(body, args) {
        const script = `const done = arguments[arguments.length - 1];
            const args = Array.prototype.slice.call(arguments, 0, -1);
            (async (...args) => { ${body} })(...args).then(
                (v) => done({ ok: true, value: v === undefined ? null : v }),
                (e) => done({ ok: false, error: typeof e === 'string' ? e : String(e && e.message || e), type: typeof e }));`;
        const r = await this.driver.executeAsyncScript(script, ...args);
        if (!r.ok) {
            const err = new Error(r.error);
            err.pageRejection = r.error;
            err.rejectionType = r.type;
            throw err;
        }
        return r.value;
    }

    /** Invokes a command through the page's bridge; answers {value} or {error, type}. */
    async invoke(cmd, args) {
        return this.page(`
            try { return { value: await window.__ZORVIK__.invoke(args[0], args[1]) }; }
            catch (e) { return { error: e, type: typeof e }; }`, cmd, args);
    }

    /** From now on keeps every event the page receives in window.__seen, as [event, payload] pairs. */
    async recordEvents() {
        await this.page(`
            window.__seen = [];
            const inner = window.__ZORVIK__.__dispatch;
            window.__ZORVIK__.__dispatch = (event, payload) => {
                window.__seen.push([event, payload]);
                return inner.call(window.__ZORVIK__, event, payload);
            };`);
    }

    /** Runs `body` in the page until it answers something truthy; answers that. */
    waitFor(body, ...args) {
        return until(() => this.#run(body, args), () => `the page: ${describe(body, args)}`);
    }

    /** What the driver and the program it started (they share the stream) have written on stderr so far. */
    stderr() {
        return this.driverProc.stderr();
    }

    /** Waits until process `pid` (the program's, from `__test:state`) has ended. */
    waitForEnd(pid) {
        return until(() => hasEnded(pid), () => `the program (pid ${pid}) to end`);
    }

    /**
     * Closes the window as its title bar's close button does (the view's own close request, which Delete Session
     * sends, leaves the program running), waits for the program to end, then ends the session and the driver.
     * A page that holds unsaved work is asked first; the test's end answers for the user that the window closes.
     */
    async stop() {
        try {
            const state = await this.invoke('__test:state', {}).catch(() => null);
            const pid = state?.value?.pid;
            if (pid) {
                // The answer may be lost with the page when the window goes first; the exit is what counts.
                const closing = await this.invoke('__test:close_window', {}).catch(() => null);
                if (closing?.value?.asked) await this.invoke('answer_close', { close: true }).catch(() => {});
                await until(() => hasEnded(pid), () => `the program (pid ${pid}) to end after its window closed`);
            }
            // The program is gone: the driver may answer with an error about its ended session, or not at all.
            // Nothing here is under test and the driver is ended below either way, so its answer is awaited a
            // while only. The timer does not hold the test's process open: once quit() has answered, it may end.
            await Promise.race([this.driver.quit().catch(() => {}), sleep(10000, undefined, { ref: false })]);
        } finally {
            this.driverProc.proc.kill('SIGTERM');
        }
    }
}
