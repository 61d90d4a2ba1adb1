// State and actions of the main view. `App.svelte` makes one `AppModel` and hands it to every component it
// renders; the components draw from it and call its actions. The model keeps all of the user interface's
// state in memory only: nothing survives a reload of the page.
//
// Reactive values are `$state` fields, derived ones `$derived`, and the plain values (changing them redraws
// nothing) are ordinary fields. Lists and sets are replaced whole, never changed in place, so `$state.raw`
// is enough for them.

import * as bridge from './bridge.js';
import {
    batchSummaryText,
    boxFromCorners,
    hitTestMasks,
    imageExtensions,
    isImagePath,
    mergePaths,
    paletteColour,
    savedImageName,
    zoomedScale,
} from './helpers.js';
import { pausedDownloadMessage, settingsPayload } from './setup.js';

export const productName = 'Ulvarnest Zorvik';
/** The maker's web site: the header link shows the host and opens the address in the user's browser. */
export const makerSite = 'https://ulvarnest.example';

const imageFilter = { name: 'Images', extensions: imageExtensions };

export class AppModel {
    // ---- reactive state --------------------------------------------------------------------------------
    engineStatus = $state.raw({ state: 'loading', message: null, device: null });
    currentImage = $state.raw(null); // {id, width, height, url}
    currentImagePath = $state(null);
    modelStatus = $state.raw(null); // {installed, total, received}
    modelDownloading = $state(false);
    downloadProgress = $state.raw(null); // {received, total}
    isOnboarded = $state(true);
    wizardOpen = $state(false);
    settingsOpen = $state(false);
    mcpInfo = $state.raw(null);
    mcpMessage = $state('');
    useGpu = $state(true);
    shareAnalytics = $state(true);
    autoCheckUpdates = $state(true);
    activeTab = $state('find');
    updateInfo = $state.raw(null);
    updateDismissed = $state(false);
    batchPaths = $state.raw([]);
    batchPrompt = $state('');
    batchOutDir = $state(null);
    batchRunning = $state(false);
    batchRows = $state.raw([]); // {path, found, error}
    batchSummary = $state(null);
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
    notice = $state(null);
    errorText = $state(null);
    viewTransform = $state.raw({ scale: 1, tx: 0, ty: 0 });
    dragBox = $state.raw(null); // {x0, y0, x1, y1} in stage pixels

    // Element references, set by the stage while its elements exist.
    stageElement = $state(null);
    imageElement = $state(null);
    overlayCanvas = $state(null);

    // ---- plain values ------------------------------------------------------------------------------------
    onboardedAsked = false;
    lastEraseKind = 'erase';
    gesture = null; // {button, startX, startY, moved}
    maskLayers = []; // tinted canvas per list position
    maskPixels = []; // {width, height, data} per list position
    /** Bumped by every mask rebuild; an older rebuild that is still decoding gives up. */
    maskGeneration = 0;
    /**
     * Settles when the start-up's `get_settings` reply is in: true when it was applied, false when it was
     * rejected. Settings are written only after it, so the page's defaults never overwrite stored values.
     */
    settingsReply = null;
    /** The check boxes as the settings dialog showed them when it opened; Cancel puts them back. */
    settingsAtOpen = null;

    // ---- derived values ----------------------------------------------------------------------------------
    busy = $derived(this.engineStatus.state === 'working' || this.opening || this.finding || this.erasing);
    modelNeeded = $derived(
        this.engineStatus.state === 'error' && this.modelStatus !== null && this.modelStatus.installed === false,
    );
    selectedIndices = $derived([...this.selection]);
    frameTransform = $derived(
        `translate(${this.viewTransform.tx}px, ${this.viewTransform.ty}px) scale(${this.viewTransform.scale})`,
    );

    // ---- start-up ----------------------------------------------------------------------------------------

    /**
     * Start-up of the main view: subscribes to every event (in a fixed order, without waiting), then asks
     * the engine status, the model status and the settings. Answers the function that undoes the
     * subscriptions.
     */
    start() {
        const removals = [];
        const subscriptions = [
            ['zorvik:status', (p) => this.onStatus(p)],
            ['model:progress', (p) => this.onModelProgress(p)],
            ['model:done', () => this.onModelDone()],
            ['model:error', (p) => this.onModelError(p)],
            ['zorvik:opened', (p) => this.onOpened(p)],
            ['zorvik:opened-error', (p) => this.onOpenedError(p)],
            ['zorvik:result', (p) => this.onResult(p)],
            ['zorvik:export', (p) => this.onExport(p)],
            ['zorvik:erased', (p) => this.onErased(p)],
            ['zorvik:batch-progress', (p) => this.onBatchProgress(p)],
            ['zorvik:batch-done', (p) => this.onBatchDone(p)],
            [bridge.dropEvent, (p) => this.onDrop(p)],
        ];
        let stopped = false;
        for (const [event, handler] of subscriptions) {
            bridge.listen(event, handler).then((remove) => {
                if (stopped) remove();
                else removals.push(remove);
            });
        }

        bridge.getStatus().then(
            (status) => (this.engineStatus = status),
            () => {},
        );
        this.refreshModelStatus();
        this.settingsReply = bridge.getSettings().then(
            (settings) => {
                this.applySettings(settings);
                if (this.autoCheckUpdates) this.fetchUpdateInfo();
                return true;
            },
            () => false,
        );

        const onResize = () => this.drawOverlay();
        window.addEventListener('resize', onResize);
        return () => {
            stopped = true;
            for (const remove of removals.splice(0)) remove();
            window.removeEventListener('resize', onResize);
        };
    }

    /** Takes the check boxes from a `get_settings` reply; an absent or null key counts as on. */
    applySettings(settings) {
        this.useGpu = settings?.gpu !== 'off';
        this.shareAnalytics = settings?.analytics !== false;
        this.autoCheckUpdates = settings?.checkUpdates !== false;
    }

    // ---- footer ------------------------------------------------------------------------------------------

    /** Shows an error in the footer (null clears it); a non-empty error also drops the notice. */
    setError(text) {
        this.errorText = text ?? null;
        if (text) this.notice = null;
    }

    /**
     * Sends a command whose outcome arrives later as an event: clears the footer's error, raises the pending
     * flag through `setPending(true)` (when given) and sends. A refusal lowers the flag again and shows its
     * text in the footer; otherwise the flag stays up until the event lowers it. Answers whether the command
     * was taken.
     * @param {((on: boolean) => void) | null} setPending
     * @param {() => Promise<unknown>} call
     */
    async send(setPending, call) {
        this.setError(null);
        setPending?.(true);
        try {
            await call();
            return true;
        } catch (err) {
            setPending?.(false);
            this.setError(err);
            return false;
        }
    }

    // ---- engine and model status ------------------------------------------------------------------------

    onStatus(status) {
        const previous = this.engineStatus.state;
        this.engineStatus = status;
        // An engine reload (GPU setting changed, model download finished) analyses the open image again.
        if (previous === 'loading' && status?.state === 'ready' && this.currentImage && this.currentImagePath) {
            this.loadImage(this.currentImagePath);
        }
    }

    async refreshModelStatus() {
        try {
            this.modelStatus = await bridge.modelStatus();
            if (!this.onboardedAsked) {
                this.onboardedAsked = true;
                this.isOnboarded = await bridge.onboarded();
            }
        } catch {
            this.modelStatus = null;
            return;
        }
        this.maybeShowWizard();
    }

    /**
     * Opens the set-up wizard on a first start; a user who already has the model is marked onboarded at
     * once and never sees it.
     */
    maybeShowWizard() {
        if (this.isOnboarded || this.wizardOpen || this.modelStatus === null) return;
        if (this.modelStatus.installed === true) this.finishSetup({ automatic: true });
        else this.wizardOpen = true;
    }

    onModelProgress(progress) {
        this.downloadProgress = progress;
    }

    onModelDone() {
        this.modelDownloading = false;
        this.downloadProgress = null;
        this.notice = 'Model downloaded — starting the engine…';
        this.refreshModelStatus();
    }

    onModelError(payload) {
        this.modelDownloading = false;
        const message = payload?.message ?? '';
        // Only the user's own pause reads as a pause; any other failure is an error, whatever it says.
        if (message === pausedDownloadMessage) this.notice = 'Download paused — resume anytime.';
        else this.setError(message);
        this.refreshModelStatus();
    }

    startModelDownload() {
        return this.send((on) => (this.modelDownloading = on), () => bridge.downloadModel());
    }

    pauseModelDownload() {
        bridge.cancelDownload().catch(() => {});
    }

    async fetchUpdateInfo() {
        try {
            this.updateInfo = await bridge.checkUpdates();
        } catch {
            // An unreachable update endpoint shows nothing.
        }
    }

    /** Opens the new version's page in the user's browser; the native side refuses a non-https address. */
    openUpdatePage() {
        const url = this.updateInfo?.url;
        if (typeof url !== 'string' || url === '') return;
        bridge.openUpdateUrl(url).catch(() => {});
    }

    // ---- settings, MCP and the set-up wizard ---------------------------------------------------------------

    /**
     * Writes the three check boxes with `set_settings`; closes the dialog when that succeeds and shows the
     * rejection in the footer otherwise. Waits for the start-up's settings reply first; when that reply was
     * rejected, an automatic write (the wizard finishing by itself) writes nothing, since the check boxes
     * then hold defaults and not what is stored.
     */
    async saveSettings({ automatic = false } = {}) {
        const applied = this.settingsReply ? await this.settingsReply : true;
        if (!applied && automatic) return;
        try {
            await bridge.setSettings(settingsPayload(this.checkBoxValues()));
            this.settingsOpen = false;
            this.settingsAtOpen = null;
        } catch (err) {
            this.setError(err);
        }
    }

    /** The reactions to an opening of the settings dialog. */
    onSettingsOpened() {
        const opened = this.checkBoxValues();
        this.settingsAtOpen = opened;
        // Stored settings that arrive while the dialog is open are what Cancel goes back to.
        this.settingsReply?.then((applied) => {
            if (applied && this.settingsAtOpen === opened) this.settingsAtOpen = this.checkBoxValues();
        });
        bridge.settingsOpened().catch(() => {});
        this.refreshMcpInfo();
    }

    checkBoxValues() {
        return { useGpu: this.useGpu, shareAnalytics: this.shareAnalytics, autoCheckUpdates: this.autoCheckUpdates };
    }

    /** Cancel and the backdrop: close without writing, and put the check boxes back as they were. */
    cancelSettings() {
        const before = this.settingsAtOpen;
        if (before) {
            this.useGpu = before.useGpu;
            this.shareAnalytics = before.shareAnalytics;
            this.autoCheckUpdates = before.autoCheckUpdates;
        }
        this.settingsAtOpen = null;
        this.settingsOpen = false;
    }

    replayWizard() {
        this.settingsAtOpen = null;
        this.settingsOpen = false;
        this.wizardOpen = true;
    }

    async refreshMcpInfo() {
        try {
            this.mcpInfo = await bridge.mcpInfo();
        } catch {
            this.mcpInfo = null;
        }
    }

    async connectClaude() {
        this.mcpMessage = '';
        try {
            await bridge.mcpAddClaude();
        } catch (err) {
            this.mcpMessage = bridge.errorText(err);
            return;
        }
        await this.refreshMcpInfo();
        this.mcpMessage = 'Added. Restart Claude Desktop and the tools appear automatically.';
    }

    async disconnectClaude() {
        this.mcpMessage = '';
        try {
            await bridge.mcpRemoveClaude();
        } catch (err) {
            this.mcpMessage = bridge.errorText(err);
            return;
        }
        await this.refreshMcpInfo();
    }

    /** Copies the MCP snippet with the web view's own clipboard (not the shell's image clipboard). */
    async copyMcpSnippet() {
        const snippet = this.mcpInfo?.snippet;
        if (typeof snippet !== 'string' || snippet === '') return;
        try {
            await navigator.clipboard.writeText(snippet);
            this.mcpMessage = 'Copied.';
        } catch {
            this.mcpMessage = 'Copy failed. Select the snippet text and copy it manually.';
        }
    }

    /**
     * Ends the wizard: marks the user as onboarded (a failure is ignored) and writes the settings.
     * `automatic` is the finish that `maybeShowWizard` makes without the user.
     */
    finishSetup({ automatic = false } = {}) {
        this.wizardOpen = false;
        this.isOnboarded = true;
        bridge.setOnboarded(true).catch(() => {});
        this.saveSettings({ automatic });
    }

    openWebSite() {
        bridge.openUrl(makerSite).catch(() => {});
    }

    // ---- opening and selecting ---------------------------------------------------------------------------

    async chooseImage() {
        let path;
        try {
            path = await bridge.openDialog({ multiple: false, directory: false, filters: [imageFilter] });
        } catch {
            return;
        }
        if (typeof path === 'string') this.loadImage(path);
        else if (Array.isArray(path) && typeof path[0] === 'string') this.loadImage(path[0]);
    }

    async loadImage(path) {
        this.currentImagePath = path;
        this.instanceList = [];
        this.selection = new Set();
        this.hoverIndex = null;
        this.undoAvailable = false;
        this.erasedOnce = false;
        this.resetView();
        await this.send((on) => (this.opening = on), () => bridge.openImage(path));
    }

    resetView() {
        this.viewTransform = { scale: 1, tx: 0, ty: 0 };
    }

    async findByPrompt() {
        if (!this.currentImage || !this.promptText.trim() || this.busy) return;
        await this.send((on) => (this.finding = on), () => bridge.segmentText(this.promptText));
    }

    async segmentAtPoint(x, y) {
        if (!this.currentImage || this.busy) return;
        await this.send((on) => (this.finding = on), () => bridge.segmentPoint(x, y));
    }

    async segmentInBox(x, y, w, h) {
        if (!this.currentImage || this.busy) return;
        const text = this.promptText.trim();
        await this.send((on) => (this.finding = on), () => bridge.segmentBox(x, y, w, h, text === '' ? null : text));
    }

    /** Sends a rubber band given as two corners in image fractions, when it is big enough. */
    segmentBoxCorners(fx0, fy0, fx1, fy1) {
        const box = boxFromCorners(fx0, fy0, fx1, fy1);
        if (box) this.segmentInBox(box.x, box.y, box.w, box.h);
    }

    // ---- pointer gestures on the stage ------------------------------------------------------------------

    /** The event's position in stage pixels. */
    toStagePoint(e) {
        const r = this.stageElement.getBoundingClientRect();
        return { x: e.clientX - r.left, y: e.clientY - r.top };
    }

    /** The event's position in fractions of the displayed image (may lie outside 0..1), or null. */
    toImagePoint(e) {
        if (!this.imageElement) return null;
        const r = this.imageElement.getBoundingClientRect();
        return { x: (e.clientX - r.left) / r.width, y: (e.clientY - r.top) / r.height };
    }

    stagePress(e) {
        if (!this.currentImage || !this.stageElement) return;
        if (e.button === 1 || e.button === 2) e.preventDefault();
        const p = this.toStagePoint(e);
        this.gesture = { button: e.button, startX: p.x, startY: p.y, moved: false };
    }

    stageMove(e) {
        if (!this.currentImage || !this.stageElement) return;
        const g = this.gesture;
        if (!g) {
            const p = this.toImagePoint(e);
            const hover = p ? this.hitTest(p.x, p.y) : null;
            if (hover !== this.hoverIndex) {
                this.hoverIndex = hover;
                this.drawOverlay();
            }
            return;
        }
        const p = this.toStagePoint(e);
        if (!g.moved && Math.hypot(p.x - g.startX, p.y - g.startY) > 4) g.moved = true;
        if (!g.moved) return;
        if (g.button === 0) {
            this.dragBox = { x0: g.startX, y0: g.startY, x1: p.x, y1: p.y };
            this.drawOverlay();
        } else {
            const v = this.viewTransform;
            this.viewTransform = { scale: v.scale, tx: v.tx + e.movementX, ty: v.ty + e.movementY };
        }
    }

    stageRelease(e) {
        const g = this.gesture;
        if (!g || !this.currentImage) return;
        this.gesture = null;
        const box = this.dragBox;
        if (g.button === 0 && g.moved && box && this.imageElement && this.stageElement) {
            const stage = this.stageElement.getBoundingClientRect();
            const img = this.imageElement.getBoundingClientRect();
            const fx = (x) => (x + stage.left - img.left) / img.width;
            const fy = (y) => (y + stage.top - img.top) / img.height;
            this.dragBox = null;
            this.drawOverlay();
            this.segmentBoxCorners(fx(box.x0), fy(box.y0), fx(box.x1), fy(box.y1));
            return;
        }
        this.dragBox = null;
        if (g.button !== 0 || g.moved || this.busy) return;
        const p = this.toImagePoint(e);
        if (!p || !(p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1)) return;
        const hit = this.hitTest(p.x, p.y);
        if (hit !== null) this.toggleInstance(hit);
        else this.segmentAtPoint(p.x, p.y);
    }

    stageLeave() {
        this.gesture = null;
        this.dragBox = null;
        this.hoverIndex = null;
        this.drawOverlay();
    }

    stageWheel(e) {
        if (!this.currentImage || !this.imageElement || !this.stageElement) return;
        e.preventDefault();
        const v = this.viewTransform;
        const next = zoomedScale(v.scale, e.deltaY);
        if (next === null) return;
        if (next === 1) {
            this.resetView();
            return;
        }
        const img = this.imageElement.getBoundingClientRect();
        const r = next / v.scale;
        const cx = e.clientX - img.left;
        const cy = e.clientY - img.top;
        this.viewTransform = { scale: next, tx: v.tx + (1 - r) * cx, ty: v.ty + (1 - r) * cy };
    }

    hitTest(x, y) {
        return hitTestMasks(this.instanceList, this.maskPixels, x, y);
    }

    onOpened(payload) {
        this.opening = false;
        this.currentImage = {
            id: payload.id,
            width: payload.width,
            height: payload.height,
            url: bridge.previewUrl(payload.previewPath),
        };
        // Whatever finished during the open belongs to the previous image: a file dropped while an erase
        // ran must not come up with Undo and Save enabled.
        this.undoAvailable = false;
        this.erasedOnce = false;
        this.instanceList = [];
        this.selection = new Set();
        this.hoverIndex = null;
        this.buildMaskLayers();
    }

    onOpenedError(payload) {
        this.opening = false;
        this.setError(payload?.message ?? null);
    }

    /**
     * Decodes the mask of every instance and tints it in its palette colour. A newer rebuild supersedes
     * one that is still decoding, so the layers always belong to the current list.
     */
    async buildMaskLayers() {
        const generation = ++this.maskGeneration;
        const instances = this.instanceList;
        this.maskLayers = [];
        this.maskPixels = [];
        const layers = [];
        const pixels = [];
        for (let i = 0; i < instances.length; i++) {
            let decoded;
            try {
                decoded = await decodeMask(instances[i].maskPng, paletteColour(i));
            } catch {
                decoded = null; // an undecodable mask is neither drawn nor hit
            }
            if (generation !== this.maskGeneration) return;
            if (decoded) {
                layers[i] = decoded.layer;
                pixels[i] = decoded.pixels;
            }
        }
        this.maskLayers = layers;
        this.maskPixels = pixels;
        this.drawOverlay();
    }

    /** The preview's displayed rectangle relative to the stage, or null while either element is missing. */
    imageRectInStage() {
        if (!this.imageElement || !this.stageElement) return null;
        const img = this.imageElement.getBoundingClientRect();
        const stage = this.stageElement.getBoundingClientRect();
        return { x: img.left - stage.left, y: img.top - stage.top, w: img.width, h: img.height };
    }

    /** Draws the tinted masks, their boxes and the rubber band over the stage. */
    drawOverlay() {
        const canvas = this.overlayCanvas;
        const stage = this.stageElement;
        if (!canvas || !stage) return;
        const w = stage.clientWidth;
        const h = stage.clientHeight;
        const dpr = window.devicePixelRatio || 1;
        canvas.width = Math.round(w * dpr);
        canvas.height = Math.round(h * dpr);
        canvas.style.width = `${w}px`;
        canvas.style.height = `${h}px`;
        const ctx = canvas.getContext('2d');
        ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
        ctx.clearRect(0, 0, w, h);
        const a = this.imageRectInStage();
        if (!a) return;
        ctx.imageSmoothingEnabled = true;
        ctx.imageSmoothingQuality = 'high';
        this.instanceList.forEach((inst, i) => {
            const layer = this.maskLayers[i];
            if (!layer) return;
            const selected = this.selection.has(inst.index);
            const hovered = this.hoverIndex === inst.index;
            ctx.globalAlpha = hovered ? 0.65 : selected ? 0.5 : 0.28;
            ctx.drawImage(layer, a.x, a.y, a.w, a.h);
            ctx.globalAlpha = 1;
            const [x0, y0, x1, y1] = (inst.bbox ?? []).map((v) => Number(v));
            if ([x0, y0, x1, y1].every(Number.isFinite)) {
                ctx.strokeStyle = paletteColour(i);
                ctx.lineWidth = selected || hovered ? 2.5 : 1.25;
                ctx.setLineDash([]);
                ctx.strokeRect(a.x + x0 * a.w, a.y + y0 * a.h, (x1 - x0) * a.w, (y1 - y0) * a.h);
            }
        });
        const box = this.dragBox;
        if (box) {
            ctx.strokeStyle = '#ffffff';
            ctx.setLineDash([6, 4]);
            ctx.lineWidth = 1.5;
            ctx.strokeRect(
                Math.min(box.x0, box.x1),
                Math.min(box.y0, box.y1),
                Math.abs(box.x1 - box.x0),
                Math.abs(box.y1 - box.y0),
            );
            ctx.setLineDash([]);
        }
    }

    // ---- instances and image actions ---------------------------------------------------------------------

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
        this.drawOverlay();
    }

    async eraseSelection() {
        if (!this.currentImage || this.busy || this.selection.size === 0) return;
        this.lastEraseKind = 'erase';
        await this.send((on) => (this.erasing = on), () => bridge.eraseSelected(this.selectedIndices));
    }

    async undoLastErase() {
        if (!this.currentImage || this.busy || !this.undoAvailable) return;
        this.lastEraseKind = 'undo';
        await this.send((on) => (this.erasing = on), () => bridge.undoErase());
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
        await this.send(null, () => bridge.saveImage(dest));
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
        await this.send(null, () => bridge.exportCutout(indices, dest, true, this.separateFiles));
    }

    async copySelection() {
        const indices = this.selectedIndices;
        if (!this.currentImage || indices.length === 0) return;
        await this.send(null, () => bridge.copyCutout(indices));
    }

    onResult(payload) {
        this.finding = false;
        if (!payload?.ok) {
            this.setError(payload?.error ?? 'segmentation failed');
            return;
        }
        const instances = Array.isArray(payload.instances) ? payload.instances : [];
        this.instanceList = instances;
        this.selection = new Set(instances.map((inst) => inst.index));
        this.hoverIndex = null;
        this.notice =
            instances.length === 0 ? 'Nothing found — try a different prompt or click closer to the object.' : null;
        this.buildMaskLayers();
    }

    onErased(payload) {
        this.erasing = false;
        if (!payload?.ok) {
            this.setError(payload?.error ?? 'erase failed');
            return;
        }
        this.currentImage = {
            id: payload.id,
            width: payload.width,
            height: payload.height,
            url: bridge.previewUrl(payload.previewPath),
        };
        this.instanceList = [];
        this.selection = new Set();
        this.hoverIndex = null;
        this.undoAvailable = payload.canUndo === true;
        this.erasedOnce = true;
        this.notice =
            this.lastEraseKind === 'erase'
                ? 'Erased — select more, undo, or save the image.'
                : 'Restored the previous image.';
        this.buildMaskLayers();
    }

    onExport(payload) {
        if (payload?.ok) {
            this.notice = payload.dest === 'clipboard' ? 'Copied to clipboard' : `Saved ${payload.dest}`;
        } else {
            this.setError(payload?.error ?? 'export failed');
        }
    }

    // ---- drops -------------------------------------------------------------------------------------------

    onDrop(payload) {
        const kind = payload?.type ?? 'drop';
        const paths = Array.isArray(payload?.paths) ? payload.paths.filter((p) => typeof p === 'string') : [];
        if (kind !== 'drop' || paths.length === 0) return;
        if (this.activeTab === 'batch') {
            this.batchPaths = mergePaths(this.batchPaths, paths.filter(isImagePath));
        } else {
            this.loadImage(paths[0]);
        }
    }

    // ---- batch -------------------------------------------------------------------------------------------

    async addBatchImages() {
        let chosen;
        try {
            chosen = await bridge.openDialog({ multiple: true, directory: false, filters: [imageFilter] });
        } catch {
            return;
        }
        if (typeof chosen === 'string') chosen = [chosen];
        if (Array.isArray(chosen)) this.batchPaths = mergePaths(this.batchPaths, chosen);
    }

    clearBatch() {
        this.batchPaths = [];
        this.batchRows = [];
        this.batchSummary = null;
    }

    async chooseOutputFolder() {
        let folder;
        try {
            folder = await bridge.openDialog({ multiple: false, directory: true });
        } catch {
            return;
        }
        if (typeof folder === 'string') this.batchOutDir = folder;
    }

    async runBatch() {
        if (this.batchPaths.length === 0 || !this.batchPrompt.trim() || this.batchRunning) return;
        this.batchSummary = null;
        this.batchRows = this.batchPaths.map((path) => ({ path, found: null, error: null }));
        const sent = await this.send(
            (on) => (this.batchRunning = on),
            () => bridge.batchRun(this.batchPaths, this.batchPrompt, this.batchOutDir),
        );
        if (!sent) this.batchRows = [];
    }

    cancelBatch() {
        bridge.batchCancel().catch(() => {});
    }

    onBatchProgress(payload) {
        const index = payload?.index;
        if (!Number.isInteger(index) || index < 0 || index >= this.batchRows.length) return;
        const rows = [...this.batchRows];
        rows[index] = { path: payload.path, found: payload.found ?? null, error: payload.error ?? null };
        this.batchRows = rows;
    }

    onBatchDone(payload) {
        this.batchRunning = false;
        if (payload?.ok === false) {
            // The engine went away between the press and the worker's turn: no counts came back.
            this.setError(payload.error ?? payload.message ?? 'batch failed');
            return;
        }
        this.batchSummary = batchSummaryText(payload ?? {});
    }
}

/**
 * Decodes one mask PNG (grey level = coverage) and returns its pixels and a canvas of the same size tinted
 * in `colour`, with the grey level as alpha.
 */
async function decodeMask(base64, colour) {
    const img = new Image();
    img.src = `data:image/png;base64,${base64}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(img, 0, 0);
    const grey = ctx.getImageData(0, 0, canvas.width, canvas.height);
    const r = parseInt(colour.slice(1, 3), 16);
    const g = parseInt(colour.slice(3, 5), 16);
    const b = parseInt(colour.slice(5, 7), 16);
    const tinted = ctx.createImageData(canvas.width, canvas.height);
    for (let p = 0; p < grey.data.length; p += 4) {
        tinted.data[p] = r;
        tinted.data[p + 1] = g;
        tinted.data[p + 2] = b;
        tinted.data[p + 3] = grey.data[p];
    }
    ctx.putImageData(tinted, 0, 0);
    return { layer: canvas, pixels: { width: grey.width, height: grey.height, data: grey.data } };
}
