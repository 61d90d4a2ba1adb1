// The Batch view's state: the list of files, the prompt, the output folder, and the run with each file's
// outcome (what was found, the file written), its count of files done, and the summary line at its end.

import * as bridge from './bridge.js';
import { batchSummaryText, isImagePath, mergePaths } from './helpers.js';
import { imageFilter } from './image.svelte.js';

export class Batch {
    paths = $state.raw([]);
    prompt = $state('');
    outDir = $state(null);
    running = $state(false);
    /** A cancel was asked for: the worker stops after the file it is on, and the done event ends the run. */
    cancelling = $state(false);
    rows = $state.raw([]); // {path, found, output, error}: output is the file written, null when none
    summary = $state(null);

    /** How many of the run's files have their outcome. */
    doneCount = $derived(this.rows.filter((row) => row.found !== null || row.error !== null).length);

    /** @param {import('./app.svelte.js').AppModel} app */
    constructor(app) {
        this.app = app;
    }

    async addImages() {
        let chosen;
        try {
            chosen = await bridge.openDialog({ multiple: true, directory: false, filters: [imageFilter] });
        } catch {
            return;
        }
        if (typeof chosen === 'string') chosen = [chosen];
        if (Array.isArray(chosen)) this.paths = mergePaths(this.paths, chosen);
    }

    /** Dropped files join the list when they name images; the rest are left out without a word. */
    addDropped(paths) {
        this.paths = mergePaths(this.paths, paths.filter(isImagePath));
    }

    clear() {
        this.paths = [];
        this.rows = [];
        this.summary = null;
    }

    async chooseOutputFolder() {
        let folder;
        try {
            folder = await bridge.openDialog({ multiple: false, directory: true });
        } catch {
            return;
        }
        if (typeof folder === 'string') this.outDir = folder;
    }

    async run() {
        if (this.paths.length === 0 || !this.prompt.trim() || this.running) return;
        this.summary = null;
        this.cancelling = false;
        this.rows = this.paths.map((path) => ({ path, found: null, output: null, error: null }));
        const sent = await this.app.send(
            'batch',
            (on) => (this.running = on),
            () => bridge.batchRun(this.paths, this.prompt, this.outDir),
        );
        if (!sent) this.rows = [];
    }

    async cancel() {
        if (!this.running || this.cancelling) return;
        this.cancelling = true;
        try {
            await bridge.batchCancel();
        } catch (err) {
            // Not taken: the run goes on, and Cancel is offered again.
            this.cancelling = false;
            this.app.setError(err, 'batch');
        }
    }

    onProgress(payload) {
        const index = payload?.index;
        if (!Number.isInteger(index) || index < 0 || index >= this.rows.length) return;
        const rows = [...this.rows];
        // The row keeps the path it was laid out for: the list is keyed by it, so an echo naming another row's
        // file must not make two rows one.
        rows[index] = {
            path: rows[index].path,
            found: payload.found ?? null,
            output: typeof payload.output === 'string' ? payload.output : null,
            error: payload.error ?? null,
        };
        this.rows = rows;
    }

    onDone(payload) {
        this.running = false;
        this.cancelling = false;
        if (payload?.ok === false) {
            // The engine went away between the press and the worker's turn: no counts came back.
            this.app.setError(payload.error ?? payload.message ?? 'batch failed', 'batch');
            return;
        }
        this.summary = batchSummaryText(payload ?? {});
    }
}
