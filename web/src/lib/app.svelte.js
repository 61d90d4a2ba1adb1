// State and actions of the main view. `App.svelte` makes one `AppModel` and hands it to every component it
// renders; the components draw from it and call its actions. The model keeps all of the user interface's
// state in memory only: nothing survives a reload of the page.
//
// The model is made of parts, one per room of the page: `image` (the open image, its instances and the
// selection), `stage` (zoom, pan, gestures and the mask overlay), `settings` (the check boxes, MCP and the
// set-up wizard) and `batch`. It keeps itself what they share: the engine and model status, the model
// download, the update notice, the footer line, the drop target and the start-up.
//
// Reactive values are `$state` fields, derived ones `$derived`, and the plain values (changing them redraws
// nothing) are ordinary fields. Lists and sets are replaced whole, never changed in place, so `$state.raw`
// is enough for them.

import { Batch } from './batch.svelte.js';
import * as bridge from './bridge.js';
import { droppedAsideText } from './helpers.js';
import { ImageSession } from './image.svelte.js';
import { Settings } from './settings.svelte.js';
import { pausedDownloadWord } from './setup.js';
import { Stage } from './stage.svelte.js';

export const productName = 'Ulvarnest Zorvik';
/**
 * The maker's web site, as the build was told (the setting ZORVIK_WEBSITE, which also names the one site the native
 * opener admits): the header link shows the host and opens the address in the user's browser.
 */
export const makerSite = __ZORVIK_WEBSITE__;

/** Asked when the window is closed with unsaved erases. */
export const closeQuestion = {
    title: 'Close without saving?',
    text: 'Unsaved erases will be lost: the erased image has not been saved. Save it first to keep your work.',
    go: 'Close without saving',
    stay: 'Keep working',
};

export class AppModel {
    image = new ImageSession(this);
    stage = new Stage(this);
    settings = new Settings(this);
    batch = new Batch(this);

    engineStatus = $state.raw({ state: 'loading', message: null, device: null });
    modelStatus = $state.raw(null); // {installed, total, received}
    modelDownloading = $state(false);
    downloadProgress = $state.raw(null); // {received, total}
    activeTab = $state('find');
    updateInfo = $state.raw(null);
    updateDismissed = $state(false);
    /** The footer's notice, {text, view}: `view` is the tab whose work it speaks of, or null for every tab. */
    #notice = $state.raw(null);
    /** The footer's errors, {text, view}, oldest first: at most one per view, `view` as for the notice. */
    #errors = $state.raw([]);
    /** The question shown over everything, or null: {title, text, go, stay} (button labels), answered once. */
    question = $state.raw(null);
    /** Settles the question on screen: true for its `go` button, false for `stay`. */
    answerQuestion = null;

    busy = $derived(
        this.engineStatus.state === 'working' || this.image.opening || this.image.finding || this.image.erasing,
    );
    modelNeeded = $derived(
        this.engineStatus.state === 'error' && this.modelStatus !== null && this.modelStatus.installed === false,
    );

    // ---- start-up ----------------------------------------------------------------------------------------

    /**
     * Start-up of the main view: subscribes to every event (in a fixed order, without waiting), then asks
     * the engine status, the model status and the settings. Answers the function that undoes the
     * subscriptions.
     */
    start() {
        const { image, batch } = this;
        const removals = [];
        const subscriptions = [
            ['zorvik:status', (p) => this.onStatus(p)],
            ['model:progress', (p) => this.onModelProgress(p)],
            ['model:done', (p) => this.onModelDone(p)],
            ['model:error', (p) => this.onModelError(p)],
            ['zorvik:opened', (p) => this.onOpened(p)],
            ['zorvik:opened-error', (p) => this.onOpenedError(p)],
            ['zorvik:result', (p) => image.onResult(p)],
            ['zorvik:export', (p) => image.onExport(p)],
            ['zorvik:erased', (p) => image.onErased(p)],
            ['zorvik:batch-progress', (p) => batch.onProgress(p)],
            ['zorvik:batch-done', (p) => batch.onDone(p)],
            [bridge.dropEvent, (p) => this.onDrop(p)],
            [bridge.closeRequestedEvent, () => this.onCloseRequested()],
            ['zorvik:page-restarted', (p) => this.onPageRestarted(p)],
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
        this.settings.load();

        const onResize = () => this.stage.drawOverlay();
        window.addEventListener('resize', onResize);
        return () => {
            stopped = true;
            for (const remove of removals.splice(0)) remove();
            window.removeEventListener('resize', onResize);
        };
    }

    // ---- footer and commands -----------------------------------------------------------------------------

    /** The notice's text, or null. Set, it is a notice for every tab; `showNotice` gives one tab's. */
    get notice() {
        return this.#notice?.text ?? null;
    }

    set notice(text) {
        this.showNotice(text, null);
    }

    /** Shows a notice about one tab's work (`view`: 'find', 'batch'), which the footer shows on that tab only. */
    showNotice(text, view) {
        this.#notice = text ? { text, view } : null;
    }

    /** The notice the footer shows on the open tab: another tab's is kept for when that tab comes back. */
    get footerNotice() {
        const notice = this.#notice;
        return notice && (notice.view === null || notice.view === this.activeTab) ? notice.text : null;
    }

    /**
     * Shows an error about one tab's work (`view`: 'find', 'batch') or, with `view` null, about the window, the
     * settings or the engine, for every tab; null clears that view's error. It takes the place of that view's last
     * error, and drops a notice it would stand over: that tab's, or one for every tab.
     */
    setError(text, view = null) {
        const others = this.#errors.filter((error) => error.view !== view);
        this.#errors = text ? [...others, { text, view }] : others;
        const notice = this.#notice;
        if (text && notice && (view === null || notice.view === null || notice.view === view)) this.#notice = null;
    }

    /** The latest error of any view, or null. */
    get errorText() {
        return this.#errors.at(-1)?.text ?? null;
    }

    /** The error the footer shows on the open tab: the latest of its own and those for every tab. */
    get footerError() {
        const shown = this.#errors.filter((error) => error.view === null || error.view === this.activeTab);
        return shown.at(-1)?.text ?? null;
    }

    /**
     * Sends a command of one view (as for `setError`) whose outcome arrives later as an event: clears that view's
     * error and those for every tab, raises the pending flag through `setPending(true)` (when given) and sends. A
     * refusal lowers the flag again and shows its text as that view's error; otherwise the flag stays up until the
     * event lowers it. Answers whether the command was taken.
     * @param {'find' | 'batch' | null} view
     * @param {((on: boolean) => void) | null} setPending
     * @param {() => Promise<unknown>} call
     */
    async send(view, setPending, call) {
        this.#errors = this.#errors.filter((error) => error.view !== view && error.view !== null);
        setPending?.(true);
        try {
            await call();
            return true;
        } catch (err) {
            setPending?.(false);
            this.setError(err, view);
            return false;
        }
    }

    // ---- questions before unsaved erases are lost -------------------------------------------------------

    /**
     * Asks whether to go on with something that would lose the open image's unsaved erases: answers true at once
     * when there are none, else once the user has pressed one of the question's buttons. A newer question takes
     * the place of one on screen, which then counts as "stay".
     * @param {{title: string, text: string, go: string, stay: string}} question
     * @returns {Promise<boolean>}
     */
    confirmLosingErases(question) {
        if (!this.image.unsavedErases) return Promise.resolve(true);
        this.answerQuestion?.(false);
        return new Promise((resolve) => {
            this.question = question;
            this.answerQuestion = (go) => {
                this.question = null;
                this.answerQuestion = null;
                resolve(go);
            };
        });
    }

    /**
     * The user closed the window while the page held unsaved erases: the window closes only on their word. The host
     * waits for one answer however often the close was pressed, so a repeat while the question is on screen is the
     * same question, answered once.
     */
    async onCloseRequested() {
        if (this.question === closeQuestion) return;
        const close = await this.confirmLosingErases(closeQuestion);
        try {
            await bridge.answerClose(close);
        } catch (err) {
            if (close) this.setError(`The window could not close: ${bridge.errorText(err)}`);
        }
    }

    /** This page is a new load after the last one's process ended: what that page held is gone; the user hears why. */
    onPageRestarted(payload) {
        const reason = typeof payload?.reason === 'string' ? payload.reason : 'it ended';
        this.setError(
            `The window's page stopped (${reason}) and was loaded again: erases that were not saved are lost.`,
        );
    }

    // ---- engine and model status ------------------------------------------------------------------------

    onStatus(status) {
        const previous = this.engineStatus.state;
        this.engineStatus = status;
        // An engine reload (GPU setting changed, model download finished) dropped the open image with its erases:
        // the photo as it is on disk opens again.
        const { image } = this;
        if (previous === 'loading' && status?.state === 'ready' && image.currentImage && image.currentImagePath) {
            image.forgetErases();
            image.loadImage(image.currentImagePath);
        }
    }

    async refreshModelStatus() {
        try {
            this.modelStatus = await bridge.modelStatus();
            await this.settings.askOnboarded();
        } catch {
            this.modelStatus = null;
            return;
        }
        this.settings.maybeShowWizard(this.modelStatus);
    }

    onModelProgress(progress) {
        this.downloadProgress = progress;
    }

    /** A running engine is left as it is (a reload would drop unsaved erases): it takes the files at the next start. */
    onModelDone(payload) {
        this.modelDownloading = false;
        this.downloadProgress = null;
        this.notice =
            payload?.engineReloaded === false
                ? 'Model downloaded — the engine keeps running and uses it from the next start.'
                : 'Model downloaded — starting the engine…';
        this.refreshModelStatus();
    }

    onModelError(payload) {
        this.modelDownloading = false;
        const message = String(payload?.message ?? '');
        if (message.includes(pausedDownloadWord)) this.notice = 'Download paused — resume anytime.';
        else this.setError(message);
        this.refreshModelStatus();
    }

    startModelDownload() {
        return this.send(null, (on) => (this.modelDownloading = on), () => bridge.downloadModel());
    }

    pauseModelDownload() {
        bridge.cancelDownload().catch(() => {});
    }

    // ---- updates and the maker's site --------------------------------------------------------------------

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

    openWebSite() {
        bridge.openUrl(makerSite).catch(() => {});
    }

    // ---- drops -------------------------------------------------------------------------------------------

    /** Several files dropped on the Find view, of which one is opening: {path, others}, said once it has opened. */
    droppedAside = null;

    onDrop(payload) {
        const kind = payload?.type ?? 'drop';
        const paths = Array.isArray(payload?.paths) ? payload.paths.filter((p) => typeof p === 'string') : [];
        if (kind !== 'drop' || paths.length === 0) return;
        if (this.activeTab === 'batch') {
            this.batch.addDropped(paths);
            return;
        }
        // The Find view holds one image: the first file opens, and the footer says that the others were left out
        // rather than letting them vanish.
        const path = paths[0];
        const others = new Set(paths).size - 1;
        this.droppedAside = others > 0 ? { path, others } : null;
        // Over unsaved erases the user may keep working instead: then there is nothing to say.
        this.image.openOver(path).then((sent) => {
            if (sent === false && this.droppedAside?.path === path) this.droppedAside = null;
        });
    }

    onOpened(payload) {
        this.image.onOpened(payload);
        const aside = this.droppedAside;
        this.droppedAside = null;
        // Said only of the drop's own image: when another open took its place, nothing is said.
        if (aside && this.image.currentImagePath === aside.path) {
            this.showNotice(droppedAsideText(aside.path, aside.others), 'find');
        }
    }

    onOpenedError(payload) {
        this.droppedAside = null;
        this.image.onOpenedError(payload);
    }
}

/**
 * Lets the model answer to names that belong to one of its parts, as the page's tests read and write them
 * (`app.viewTransform`, `app.selectedIndices`): each is forwarded to the part, methods bound to it.
 * @param {string} part
 * @param {(string | [string, string])[]} names  a name, or [name on the model, name in the part]
 */
function forward(part, names) {
    for (const entry of names) {
        const [outer, inner] = Array.isArray(entry) ? entry : [entry, entry];
        Object.defineProperty(AppModel.prototype, outer, {
            get() {
                const value = this[part][inner];
                return typeof value === 'function' ? value.bind(this[part]) : value;
            },
            set(value) {
                this[part][inner] = value;
            },
        });
    }
}

forward('image', ['currentImagePath', 'selectedIndices', 'hoverIndex', 'opening', 'finding', 'erasing']);
forward('stage', ['viewTransform', 'dragBox', 'maskPixels', 'hitTest']);
forward('settings', [
    'useGpu',
    'shareAnalytics',
    'autoCheckUpdates',
    ['settingsOpen', 'dialogOpen'],
    'wizardOpen',
    'isOnboarded',
    'replayWizard',
    'refreshMcpInfo',
]);
forward('batch', [['batchPaths', 'paths']]);
