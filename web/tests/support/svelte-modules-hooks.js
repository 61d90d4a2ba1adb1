// The loader hook that `svelte-modules.js` registers: runs in node's loader thread.
import { fileURLToPath } from 'node:url';
import { compileModule } from 'svelte/compiler';

export async function load(url, context, nextLoad) {
    const loaded = await nextLoad(url, context);
    if (!url.startsWith('file:') || !url.endsWith('.svelte.js')) return loaded;
    const { js } = compileModule(String(loaded.source), { filename: fileURLToPath(url), generate: 'client' });
    return { format: 'module', source: js.code, shortCircuit: true };
}
