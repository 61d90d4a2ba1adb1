// Lets node's test runner import the front-end's `.svelte.js` modules: each is compiled by Svelte's compiler
// as it loads, as the build does, so their runes work without a page. Import this module first, then the
// modules under test with `await import(...)` (a static import would load them before the hook is in).
import { register } from 'node:module';

register('./svelte-modules-hooks.js', import.meta.url);

// What the build defines for the page (vite.config.js), here with the build's default.
globalThis.__ZORVIK_WEBSITE__ ??= 'https://ulvarnest.example';
