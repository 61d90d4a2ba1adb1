// Build of the front-end that the desktop program embeds. The host serves exactly four files under fixed
// names (the page, the bundle, the lazily loaded URL-opener chunk and the style sheet), so the names are
// pinned in dist-files.json (CMake reads the same file) and the build fails when anything else would be written.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vite';

const names = JSON.parse(readFileSync(fileURLToPath(new URL('./dist-files.json', import.meta.url)), 'utf8'));
export const bundleFile = names.bundle;
export const openerChunkFile = names.openerChunk;
export const styleFile = names.style;
export const distFiles = [names.page, bundleFile, openerChunkFile, styleFile];

const outDir = resolve(process.env.ZORVIK_WEB_DIST_DIR || 'dist');

// The maker's web site, from the CMake setting ZORVIK_WEBSITE: the header link opens it, and the native opener
// admits that one site only, so the page must take it from the same setting. A build outside CMake gets the
// setting's default.
export const website = process.env.ZORVIK_WEBSITE || 'https://ulvarnest.example';

function listFiles(dir) {
    const found = [];
    for (const entry of readdirSync(dir)) {
        const path = join(dir, entry);
        if (statSync(path).isDirectory()) found.push(...listFiles(path));
        else found.push(relative(outDir, path).split(sep).join('/'));
    }
    return found.sort();
}

// Fails the build unless the output folder holds exactly the four expected files.
function exactOutput() {
    return {
        name: 'zorvik-exact-output',
        apply: 'build',
        writeBundle() {
            const found = listFiles(outDir);
            const expected = [...distFiles].sort();
            if (found.join('\n') !== expected.join('\n')) {
                throw new Error(`front-end build wrote [${found.join(', ')}], expected exactly [${expected.join(', ')}]`);
            }
        },
    };
}

export default defineConfig({
    plugins: [svelte(), exactOutput()],
    define: { __ZORVIK_WEBSITE__: JSON.stringify(website) },
    publicDir: false,
    base: '/',
    build: {
        outDir,
        emptyOutDir: true,
        assetsInlineLimit: 0,
        cssCodeSplit: false,
        sourcemap: false,
        reportCompressedSize: false,
        rollupOptions: {
            output: {
                entryFileNames: bundleFile,
                chunkFileNames: openerChunkFile,
                assetFileNames: styleFile,
            },
        },
    },
});
