// The update check's answer reaches the page in the real window whichever allocation of its thread fails: each one
// is refused in turn (libzorvik-fail-alloc.so, preloaded, re-armed by a signal before each check), and every check
// must settle the page's promise, with the manifest's result or an error text. The answer goes from the check's
// thread to the main thread, and that hand-over may not be lost for want of memory.
//
// Environment: ZORVIK_PROGRAM_BIN (zorvik-test), ZORVIK_FAIL_ALLOC_LIB. Run under `xvfb-run -a dbus-run-session`
// from the folder tests/window, as the other window tests.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { programEnv, removeScratch, startWindow } from '../../tests/window/harness.mjs';

const binary = process.env.ZORVIK_PROGRAM_BIN;
const preload = process.env.ZORVIK_FAIL_ALLOC_LIB;
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-update-oom-'));
const armSignal = os.constants.signals.SIGUSR2;
const nthFile = path.join(home, 'nth');
const report = path.join(home, 'report');
const countFile = path.join(home, 'count');

const api = http.createServer((req, res) => {
    req.resume();
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ latest: '0.9.1', minSupported: '0.7.0', url: 'https://u.example', notes: 'n' }));
});

const reportText = () => (fs.existsSync(report) ? fs.readFileSync(report, 'utf8') : '');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('the update check when an allocation of its thread fails', () => {
    let w;
    let pid;

    before(async () => {
        await new Promise((resolve) => api.listen(0, '127.0.0.1', resolve));
        // Set up already, and no check of the page's own at start: the checks counted are the test's.
        const config = path.join(home, 'config', 'com.ulvarnest.zorvik');
        fs.mkdirSync(config, { recursive: true });
        fs.writeFileSync(path.join(config, 'settings.json'), '{"gpu":"off","analytics":false,"checkUpdates":false}');
        fs.writeFileSync(path.join(config, 'onboarded'), '1');
        w = await startWindow({ binary, env: programEnv(home, {
            ZORVIK_MODEL_DIR: path.join(home, 'no-models'),
            ULVARNEST_API_BASE: `http://127.0.0.1:${api.address().port}`,
            LD_PRELOAD: preload,
            ZORVIK_FAIL_ALLOC_THREAD: 'update-check',
            ZORVIK_FAIL_ALLOC_ARM_SIGNAL: String(armSignal),
            ZORVIK_FAIL_ALLOC_NTH_FILE: nthFile,
            ZORVIK_FAIL_ALLOC_REPORT: report,
            ZORVIK_FAIL_ALLOC_COUNT: countFile,
        }) });
        pid = (await w.invoke('__test:state', {})).value.pid;
    });

    after(async () => {
        if (w) await w.stop();
        api.close();
        removeScratch(home);
    });

    // Refuses the n-th allocation of the next check (none for 0), once the program has taken the signal.
    const arm = async (n) => {
        fs.writeFileSync(nthFile, String(n));
        const before = reportText().split('armed\n').length;
        process.kill(pid, armSignal);
        while (reportText().split('armed\n').length === before) await sleep(2);
    };

    it('settles every check, with the result or an error text', async () => {
        await arm(0);
        const counting = await w.invoke('check_updates', {});
        assert.equal(counting.value?.latest, '0.9.1', JSON.stringify(counting));
        const counted = Number(fs.readFileSync(countFile, 'utf8').trim());
        assert.ok(counted > 0, 'the check made no allocation on its thread');
        let refused = 0;
        const errors = new Set();
        for (let n = 1; n <= counted; ++n) {
            const before = reportText().length;
            await arm(n);
            // No deadline of its own: a check whose answer was lost never settles, and the test's limit ends it.
            const answer = await w.invoke('check_updates', {});
            if (answer.value === undefined) {
                assert.equal(answer.type, 'string', `n = ${n}: ${JSON.stringify(answer)}`);
                errors.add(answer.error);
            } else {
                assert.equal(answer.value.latest, '0.9.1', `n = ${n}`);
            }
            if (/^failed /m.test(reportText().slice(before))) refused += 1;
        }
        console.log(`${counted} allocations counted, ${refused} refused in turn; errors: ${[...errors].join(' | ')}`);
        // The count of one check moves a little with libcurl's own work; nearly every round must have refused one.
        assert.ok(refused >= counted * 0.9, `${refused} of ${counted} rounds refused an allocation`);
        assert.equal((await w.invoke('__test:state', {})).value.pid, pid, 'the program runs on');
    });
});
