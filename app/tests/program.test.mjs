// The program end to end in its real window: the set-up hook, the command dispatcher, the worker's
// answers through events, the settings and onboarding files, the model status, the update check, the maker's
// site behind the header link and the registration of the MCP server with Claude Desktop.
//
// Environment: ZORVIK_PROGRAM_BIN (absolute path of zorvik-test, the program with its test mode), ZORVIK_WEBSITE
// (the site the build was configured with; its default when unset). Run under
// `xvfb-run -a dbus-run-session` from the folder tests/window, whose node_modules hold the WebDriver client.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { programEnv, removeScratch, startWindow } from '../../tests/window/harness.mjs';
import { connectClient } from '../mcp-server/tests/mcp_client.mjs';

const binary = process.env.ZORVIK_PROGRAM_BIN;
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-program-'));
const configDir = path.join(home, 'config', 'com.ulvarnest.zorvik');

// The maker's API stand-in on the loopback: the update manifest, and a 204 for telemetry uploads.
const requests = [];
const api = http.createServer((req, res) => {
    requests.push(req.url);
    if (req.url.startsWith('/api/updates/zorvik')) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ latest: '0.9.1', minSupported: '0.7.0', url: 'https://u.example', notes: 'n' }));
        return;
    }
    req.resume();
    res.writeHead(204);
    res.end();
});

describe('the program', () => {
    let w;

    before(async () => {
        await new Promise((resolve) => api.listen(0, '127.0.0.1', resolve));
        const env = programEnv(home, {
            ZORVIK_MODEL_DIR: path.join(home, 'no-models'),
            ULVARNEST_API_BASE: `http://127.0.0.1:${api.address().port}`,
        });
        // Without ZORVIK_CPU, so that the GPU setting decides the device (and a change of it reloads the engine).
        delete env.ZORVIK_CPU;
        w = await startWindow({ binary, env });
        await w.recordEvents();
    });

    after(async () => {
        if (w) await w.stop();
        api.close();
        removeScratch(home);
    });

    it('reports the engine status: loading, then the load error', async () => {
        const status = await w.waitFor(`
            const r = await window.__ZORVIK__.invoke('get_status', {});
            return r.state === 'error' ? r : null;`);
        assert.equal(status.device, null);
        assert.match(status.message, /model file not found: .*no-models\/sam3_image_encoder\.onnx/);
    });

    it('answers the dispatcher\'s own errors', async () => {
        assert.deepEqual(await w.invoke('Get_status', {}), { error: 'Command Get_status not found', type: 'string' });
        assert.deepEqual(await w.invoke('segment_point', { x: 0.5 }), {
            error: 'invalid args `y` for command `segment_point`: command segment_point missing required key y',
            type: 'string',
        });
    });

    it('sends worker requests and gets their answers as events', async () => {
        const id = (await w.invoke('segment_point', { x: 0.5, y: 0.5 })).value;
        assert.equal(id, 1);
        const event = await w.waitFor(`
            const hit = window.__seen.find(([e, p]) => e === 'zorvik:result' && p.id === args[0]);
            return hit ? hit[1] : null;`, id);
        assert.equal(event.ok, false);
        assert.match(event.error, /^engine not loaded: /);
        assert.equal((await w.invoke('segment_text', { text: ' \t ' })).error, 'empty prompt');
        assert.equal((await w.invoke('undo_erase', {})).value, 2);
    });

    it('keeps the settings and the onboarding marker in the config folder', async () => {
        assert.deepEqual((await w.invoke('get_settings', {})).value,
            { gpu: null, analytics: null, checkUpdates: null, gpuSettingApplies: true });
        assert.deepEqual(await w.invoke('set_settings', { settings: { gpu: 'off', analytics: true, checkUpdates: false } }),
            { value: null });
        assert.equal(fs.readFileSync(path.join(configDir, 'settings.json'), 'utf8'),
            '{\n  "gpu": "off",\n  "analytics": true,\n  "checkUpdates": false\n}');
        // "off" after unset moves the engine from the GPU to the CPU: it is loaded again, which passes through
        // "loading".
        await w.waitFor(`return window.__seen.some(([e, p]) => e === 'zorvik:status' && p.state === 'loading');`);

        assert.equal((await w.invoke('onboarded', {})).value, false);
        assert.deepEqual(await w.invoke('set_onboarded', { on: true }), { value: null });
        assert.equal(fs.readFileSync(path.join(configDir, 'onboarded'), 'utf8'), '1');
        assert.equal((await w.invoke('onboarded', {})).value, true);
    });

    it('reports the model folder and checks for updates', async () => {
        assert.deepEqual((await w.invoke('model_status', {})).value,
            { installed: false, total: 1819361535, received: 0 });
        assert.deepEqual((await w.invoke('check_updates', {})).value, {
            latest: '0.9.1', url: 'https://u.example', notes: 'n', updateAvailable: true, updateRequired: false,
        });
        assert.ok(requests.includes('/api/updates/zorvik?platform=linux'));
        assert.equal((await w.invoke('open_update_url', { url: 'http://u.example' })).error,
            'refusing to open a non-https url');
        const info = (await w.invoke('mcp_info', {})).value;
        assert.equal(info.exe, path.join(path.dirname(binary), 'zorvik-mcp'));
        assert.deepEqual([info.claudeInstalled, info.claudeConfigured], [false, false]);
    });

    it('opens the maker\'s site from the header link: the page and the opener name the same site', async () => {
        const site = process.env.ZORVIK_WEBSITE || 'https://ulvarnest.example';
        await w.page(`document.querySelector('.site-link').click();`);
        const opened = await w.waitFor(`
            const state = (await window.__ZORVIK__.invoke('__test:state', {}));
            return state.openedUrls.length > 0 ? state.openedUrls : null;`);
        assert.deepEqual(opened, [site]);
    });

    it('connects Claude Desktop to a server command that runs', async () => {
        fs.mkdirSync(path.join(home, 'config', 'Claude'));
        await w.page(`window.__zorvikApp.settingsOpen = true;`);
        await w.waitFor(`
            const button = [...document.querySelectorAll('button')]
                .find((b) => b.textContent.trim() === 'Connect to Claude Desktop' && !b.disabled);
            if (!button) return null;
            button.click();
            return true;`);
        await w.waitFor(`return document.body.textContent.includes('connected to Claude Desktop') || null;`);
        const config = JSON.parse(fs.readFileSync(path.join(home, 'config', 'Claude', 'claude_desktop_config.json')));
        const entry = config.mcpServers['ulvarnest-zorvik'];
        assert.equal(entry.command, path.join(path.dirname(binary), 'zorvik-mcp'));

        // Started as Claude Desktop starts it: the command alone, in some other folder.
        const { client } = await connectClient(entry.command, entry.args ?? [], {
            HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), ZORVIK_MODEL_DIR: path.join(home, 'no-models'),
        });
        try {
            assert.equal(client.getServerVersion().name, 'zorvik-mcp');
            const { tools } = await client.listTools();
            assert.deepEqual(tools.map((t) => t.name).sort(),
                ['cut_out_objects', 'erase_in_images', 'erase_objects', 'find_objects']);
        } finally {
            await client.close();
        }
    });
});
