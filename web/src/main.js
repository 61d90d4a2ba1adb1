// Entry of the front-end: mounts the main view into the page's #app element.
import { mount } from 'svelte';
import App from './App.svelte';
import './app.css';

mount(App, { target: document.getElementById('app') });

// The URL-opener chunk reaches the bridge through the bundle's exports.
export { invoke } from './lib/bridge.js';
