// The build output is exactly the four files the desktop program embeds, and they refer to each other by
// those names.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { test } from 'node:test';

const dist = resolve(process.env.ZORVIK_WEB_DIST_DIR || 'dist');

function files(dir) {
    return readdirSync(dir).flatMap((name) => {
        const path = join(dir, name);
        return statSync(path).isDirectory() ? files(path) : [relative(dist, path)];
    });
}

test('the dist holds exactly the four files', () => {
    assert.deepEqual(files(dist).sort(), [
        'assets/index-B-RdGWXp.css',
        'assets/index-DOr5TUH8.js',
        'assets/index-EcH30txw.js',
        'index.html',
    ]);
});

test('the page loads the bundle and the style sheet, the bundle loads the opener chunk', () => {
    const html = readFileSync(join(dist, 'index.html'), 'utf8');
    assert.match(html, /<html lang="en">/);
    assert.match(html, /<title>Ulvarnest Zorvik<\/title>/);
    assert.match(html, /<script type="module" crossorigin src="\/assets\/index-DOr5TUH8\.js"><\/script>/);
    assert.match(html, /<link rel="stylesheet" crossorigin href="\/assets\/index-B-RdGWXp\.css">/);
    assert.match(html, /<div id="app"><\/div>/);
    const bundle = readFileSync(join(dist, 'assets/index-DOr5TUH8.js'), 'utf8');
    assert.match(bundle, /index-EcH30txw\.js/);
    const chunk = readFileSync(join(dist, 'assets/index-EcH30txw.js'), 'utf8');
    assert.match(chunk, /from"\.\/index-DOr5TUH8\.js"/);
    assert.match(chunk, /plugin:opener\|open_url/);
});
