// Mounts the set-up wizard alone, without the main view or its theme, for the browser tests.
import { mount } from 'svelte';
import WizardHost from './WizardHost.svelte';

mount(WizardHost, { target: document.getElementById('host') });
