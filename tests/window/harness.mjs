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

const SESSION_TIMEOUT_MS = 30000;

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

async function waitForStatus(url, ms) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
        try {
            const r = await fetch(`${url}/status`);
            if (r.ok) return;
        } catch {
            // not listening yet
        }
        await sleep(50);
    }
    throw new Error(`WebKitWebDriver did not answer at ${url} within ${ms} ms`);
}

function withTimeout(promise, ms, what) {
    let timer;
    const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms);
    });
    return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Waits until process `pid` has ended (gone, or a zombie its parent has not reaped yet).
async function waitForExit(pid, ms) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
        let stat;
        try {
            stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
        } catch {
            return;
        }
        if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) return;
        await sleep(50);
    }
    throw new Error(`the program (pid ${pid}) did not end within ${ms} ms of closing its window`);
}

async function startDriver(env) {
    const port = await freePort();
    const proc = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    const url = `http://127.0.0.1:${port}`;
    try {
        await waitForStatus(url, 10000);
    } catch (err) {
        proc.kill('SIGTERM');
        throw new Error(`${err.message}\n${stderr}`);
    }
    return { proc, url };
}

/**
 * Starts the program under WebDriver with the test mode on. Retries once with a fresh driver when the session
 * does not come up (a slow first start of the web process on a loaded machine).
 * @param {{binary: string, env?: Record<string,string>, args?: string[]}} opts
 */
export async function startWindow({ binary, env = {}, args = ['--automation'] }) {
    const fullEnv = { ...process.env, ...env };
    let lastError;
    for (let attempt = 0; attempt < 2; ++attempt) {
        const driverProc = await startDriver(fullEnv);
        try {
            const driver = await withTimeout(
                new Builder()
                    .usingServer(driverProc.url)
                    .withCapabilities({ browserName: 'zorvik', 'webkitgtk:browserOptions': { binary, args } })
                    .build(),
                SESSION_TIMEOUT_MS,
                'New Session',
            );
            // Generous: on a machine busy with other builds a starved web process can take many seconds to run a
            // script; a test's own waits decide how long a condition may take.
            await driver.manage().setTimeouts({ script: 60000, pageLoad: 60000 });
            return new WindowHandle(driver, driverProc);
        } catch (err) {
            lastError = err;
            driverProc.proc.kill('SIGTERM');
        }
    }
    throw lastError;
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

class WindowHandle {
    constructor(driver, driverProc) {
        this.driver = driver;
        this.driverProc = driverProc;
    }

    /** Runs an async function body in the page (`args` is its argument list); answers what it returns. */
    async page(body, ...args) {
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

    async waitFor(body, ms = 5000, ...args) {
        const end = Date.now() + ms;
        for (;;) {
            const v = await this.page(body, ...args);
            if (v) return v;
            if (Date.now() > end) throw new Error(`condition not met within ${ms} ms: ${body}`);
            await sleep(50);
        }
    }

    /**
     * Closes the window as its title bar's close button does (the view's own close request, which Delete Session
     * sends, leaves the program running), waits for the program to end, then ends the session and the driver.
     */
    async stop() {
        try {
            const state = await this.invoke('__test:state', {}).catch(() => null);
            const pid = state?.value?.pid;
            if (pid) {
                // The answer may be lost with the page when the window goes first; the exit is what counts.
                await this.invoke('__test:close_window', {}).catch(() => {});
                await waitForExit(pid, 15000);
            }
            // The program is gone: the driver may answer with an error about its ended session.
            await withTimeout(this.driver.quit(), 10000, 'Delete Session').catch(() => {});
        } finally {
            this.driverProc.proc.kill('SIGTERM');
        }
    }
}
