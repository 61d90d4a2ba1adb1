// The open image of the Find view: opening it, finding instances by prompt, click or box, the selection, and
// what is done with it (erase, undo, save, export, copy). Commands are answered by events, which end the
// pending flags (opening, finding, erasing) that keep the view busy meanwhile.

import * as bridge from './bridge.js';
import { boxFromCorners, fileName, imageExtensions, savedImageName } from './helpers.js';

export const imageFilter = { name: 'Images', extensions: imageExtensions };

/** Asked when another photo would be opened over unsaved erases; the words and buttons of the close question. */
export const openQuestion = {
    title: 'Open without saving?',
    text: 'Unsaved erases will be lost: the erased image has not been saved. Save it first to keep your work.',
    go: 'Open without saving',
    stay: 'Keep working',
};

export class ImageSession {
    currentImage = $state.raw(null); // {id, width, height, url}
    currentImagePath = $state(null);
    instanceList = $state.raw([]);
    selection = $state.raw(new Set());
    hoverIndex = $state(null);
    promptText = $state('');
    opening = $state(false);
    finding = $state(false);
    erasing = $state(false);
    undoAvailable = $state(false);
    erasedOnce = $state(false);
    separateFiles = $state(false);
    /**
     * The image holds erases that no save has written: an engine reload or closing the window would lose them,
     * so both ask first. The window's host is told of every change, so that its close button asks the page.
     */
    unsavedErases = $state(false);

    lastEraseKind = 'erase';
    /** The path of the open that is on its way; it becomes `currentImagePath` once the worker has opened it. */
    openingPath = null;
    /** The request id of the latest save of the whole image; its success makes the erases saved. */
    pendingSaveId = null;
    /** The latest exports answered ok before the host gave their request id back: the event can come first. */
    exportsDone = [];

    selectedIndices = $derived([...this.selection]);

    /** @param {import('./app.svelte.js').AppModel} app */
    constructor(app) {
        this.app = app;
    }

    // ---- opening and finding -------------------------------------------------------------------------------

    async chooseImage() {
        let path;
        try {
            path = await bridge.openDialog({ multiple: false, directory: false, filters: [imageFilter] });
        } catch {
            return;
        }
        if (typeof path === 'string') this.openOver(path);
        else if (Array.isArray(path) && typeof path[0] === 'string') this.openOver(path[0]);
    }

    /**
     * Opens a photo the user chose (the Open dialog, a drop) in place of the open one: when that one holds unsaved
     * erases, only after the user said so. Answers whether the open was sent.
     */
    async openOver(path) {
        if (!(await this.app.confirmLosingErases(openQuestion))) return false;
        return this.loadImage(path);
    }

    /**
     * Sends the open. The photo on screen, its erases, Undo and the path a Save offers stay as they are until the
     * worker has opened the new one (`onOpened`): an open that fails leaves the user where they were.
     */
    async loadImage(path) {
        this.openingPath = path;
        return this.app.send('find', (on) => (this.opening = on), () => bridge.openImage(path));
    }

    async findByPrompt() {
        if (!this.currentImage || !this.promptText.trim() || this.app.busy) return;
        await this.app.send('find', (on) => (this.finding = on), () => bridge.segmentText(this.promptText));
    }

    async segmentAtPoint(x, y) {
        if (!this.currentImage || this.app.busy) return;
        await this.app.send('find', (on) => (this.finding = on), () => bridge.segmentPoint(x, y));
    }

    async segmentInBox(x, y, w, h) {
        if (!this.currentImage || this.app.busy) return;
        const text = this.promptText.trim();
        await this.app.send(
            'find',
            (on) => (this.finding = on),
            () => bridge.segmentBox(x, y, w, h, text === '' ? null : text),
        );
    }

    /** Sends a rubber band given as two corners in image fractions, when it is big enough. */
    segmentBoxCorners(fx0, fy0, fx1, fy1) {
        const box = boxFromCorners(fx0, fy0, fx1, fy1);
        if (box) this.segmentInBox(box.x, box.y, box.w, box.h);
    }

    onOpened(payload) {
        this.opening = false;
        this.currentImage = previewOf(payload);
        if (this.openingPath !== null) this.currentImagePath = this.openingPath;
        this.openingPath = null;
        // Whatever finished during the open belongs to the previous image: a file dropped while an erase
        // ran must not come up with Undo and Save enabled.
        this.forgetErases();
        this.forgetInstances();
        // What the footer said of the image before (erased, saved) no longer holds for the one that opened.
        this.app.notice = null;
        this.app.stage.resetView();
        this.app.stage.buildMaskLayers();
    }

    /** The worker no longer holds the erases (an engine reload): nothing is left to undo, save or ask about. */
    forgetErases() {
        this.undoAvailable = false;
        this.erasedOnce = false;
        this.setUnsavedErases(false);
    }

    /** Records whether the image holds unsaved erases and tells the window's host when that changes. */
    setUnsavedErases(on) {
        if (this.unsavedErases === on) return;
        this.unsavedErases = on;
        bridge.askBeforeClose(on).catch(() => {});
    }

    /** The worker kept the photo it had open: so does the page, erases and Undo included. */
    onOpenedError(payload) {
        this.opening = false;
        this.openingPath = null;
        this.app.setError(payload?.message ?? null, 'find');
    }

    onResult(payload) {
        this.finding = false;
        if (!payload?.ok) {
            this.app.setError(payload?.error ?? 'segmentation failed', 'find');
            return;
        }
        const instances = Array.isArray(payload.instances) ? payload.instances : [];
        this.instanceList = instances;
        this.selection = new Set(instances.map((inst) => inst.index));
        this.hoverIndex = null;
        this.app.showNotice(
            instances.length === 0 ? 'Nothing found — try a different prompt or click closer to the object.' : null,
            'find',
        );
        this.app.stage.buildMaskLayers();
    }

    forgetInstances() {
        this.instanceList = [];
        this.selection = new Set();
        this.hoverIndex = null;
    }

    // ---- the selection -------------------------------------------------------------------------------------

    toggleInstance(index) {
        const next = new Set(this.selection);
        if (next.has(index)) next.delete(index);
        else next.add(index);
        this.selection = next;
    }

    selectAll() {
        this.selection = new Set(this.instanceList.map((inst) => inst.index));
    }

    selectNone() {
        this.selection = new Set();
    }

    setHover(index) {
        this.hoverIndex = index;
        this.app.stage.drawOverlay();
    }

    // ---- erase, undo, save, export, copy ---------------------------------------------------------------------

    async eraseSelection() {
        if (!this.currentImage || this.app.busy || this.selection.size === 0) return;
        this.lastEraseKind = 'erase';
        await this.app.send('find', (on) => (this.erasing = on), () => bridge.eraseSelected(this.selectedIndices));
    }

    async undoLastErase() {
        if (!this.currentImage || this.app.busy || !this.undoAvailable) return;
        this.lastEraseKind = 'undo';
        await this.app.send('find', (on) => (this.erasing = on), () => bridge.undoErase());
    }

    async saveResult() {
        if (!this.currentImage) return;
        let dest;
        try {
            dest = await bridge.saveDialog({
                defaultPath: savedImageName(this.currentImagePath),
                filters: [
                    { name: 'PNG image', extensions: ['png'] },
                    { name: 'JPEG image', extensions: ['jpg', 'jpeg'] },
                ],
            });
        } catch {
            return;
        }
        if (typeof dest !== 'string') return;
        await this.app.send('find', null, async () => {
            const id = await bridge.saveImage(dest);
            this.pendingSaveId = id;
            if (this.exportsDone.includes(id)) this.setUnsavedErases(false);
        });
    }

    async exportSelection() {
        const indices = this.selectedIndices;
        if (!this.currentImage || indices.length === 0) return;
        let dest;
        try {
            dest = await bridge.saveDialog({
                defaultPath: 'cutout.png',
                filters: [{ name: 'PNG image', extensions: ['png'] }],
            });
        } catch {
            return;
        }
        if (typeof dest !== 'string') return;
        await this.app.send('find', null, () => bridge.exportCutout(indices, dest, true, this.separateFiles));
    }

    async copySelection() {
        const indices = this.selectedIndices;
        if (!this.currentImage || indices.length === 0) return;
        await this.app.send('find', null, () => bridge.copyCutout(indices));
    }

    onErased(payload) {
        this.erasing = false;
        if (!payload?.ok) {
            this.app.setError(payload?.error ?? 'erase failed', 'find');
            return;
        }
        this.currentImage = previewOf(payload);
        this.forgetInstances();
        this.undoAvailable = payload.canUndo === true;
        this.erasedOnce = true;
        // An undo back to the photo as opened leaves nothing that a save has not kept.
        this.setUnsavedErases(this.lastEraseKind === 'erase' || this.undoAvailable);
        this.app.showNotice(
            this.lastEraseKind === 'erase'
                ? 'Erased — select more, undo, or save the image.'
                : 'Restored the previous image.',
            'find',
        );
        this.app.stage.buildMaskLayers();
    }

    onExport(payload) {
        if (payload?.ok && payload.id === this.pendingSaveId) {
            this.setUnsavedErases(false);
        } else if (payload?.ok) {
            // Perhaps a save whose id is still on its way back (saveResult looks here once it has it).
            this.exportsDone = [...this.exportsDone.slice(-7), payload.id];
        }
        if (payload?.ok) {
            this.app.showNotice(payload.dest === 'clipboard' ? 'Copied to clipboard' : savedNotice(payload), 'find');
        } else {
            this.app.setError(payload?.error ?? 'export failed', 'find');
        }
    }
}

/**
 * "Saved /out/cut.png", or for separate files the names they got, since a name that was taken gets the next
 * number: "Saved 2 files in /out: cut_1.png, cut_3.png".
 */
function savedNotice(payload) {
    const files = Array.isArray(payload.files) ? payload.files : [];
    if (files.length < 2) return `Saved ${payload.dest}`;
    return `Saved ${payload.dest}: ${files.map(fileName).join(', ')}`;
}

/** The image an `opened` or `erased` event describes, with the address its preview is served under. */
function previewOf(payload) {
    return {
        id: payload.id,
        width: payload.width,
        height: payload.height,
        url: bridge.previewUrl(payload.previewPath),
    };
}
