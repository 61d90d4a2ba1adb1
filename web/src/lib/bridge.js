// The page's only way to the native side. The desktop host injects `window.__ZORVIK__` before any script
// runs: `invoke(cmd, args)` answers a promise, `listen(event, fn)` subscribes (answering the removal), and
// `__dispatch(event, payload)` is what the host calls to deliver an event. A host without `listen` gets the
// page's own listener table, which then takes over `__dispatch`. This module offers one function per command,
// so the rest of the front-end never spells a command name or an argument key.
//
// Every rejection reaches the caller as the bare error text (a string), never as an Error object.

/** Where the host serves preview files when it does not say otherwise. */
const defaultAssetOrigin = 'asset://localhost';

/** Event that carries the window's file drag-and-drop: payload {type: "drop", paths: [...]}. */
export const dropEvent = 'zorvik:drag-drop';

/** @type {Map<string, Set<(payload: any) => void>>} */
const listeners = new Map();

function host() {
    const h = typeof window === 'undefined' ? undefined : window.__ZORVIK__;
    if (!h || typeof h.invoke !== 'function') throw 'the desktop bridge is not available';
    return h;
}

function dispatch(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    // A listener may remove itself or others while the event is delivered: walk a copy.
    for (const handler of [...set]) {
        try {
            handler(payload);
        } catch (err) {
            console.error(`listener of ${event} failed`, err);
        }
    }
}

/** Delivers events to the page's own table, for a host that keeps no listeners itself. */
function installDispatch(h) {
    if (h.__dispatch !== dispatch) h.__dispatch = dispatch;
}

/** Turns whatever a rejection carries into the text shown to the user. */
export function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
}

/**
 * Invokes a command of the native side. Resolves with its JSON reply, rejects with the bare error text.
 * @param {string} cmd
 * @param {Record<string, unknown>} [args]
 */
export async function invoke(cmd, args = {}) {
    try {
        return await host().invoke(cmd, args);
    } catch (err) {
        throw errorText(err);
    }
}

/**
 * Subscribes to an event. Resolves with the function that removes the subscription again.
 * @param {string} event
 * @param {(payload: any) => void} handler
 * @returns {Promise<() => void>}
 */
export async function listen(event, handler) {
    const h = host();
    if (typeof h.listen === 'function') {
        const remove = h.listen(event, handler);
        return typeof remove === 'function' ? remove : () => {};
    }
    installDispatch(h);
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => unlisten(event, handler);
}

/** Removes a subscription made through the page's own table. */
export function unlisten(event, handler) {
    const set = listeners.get(event);
    if (!set) return;
    set.delete(handler);
    if (set.size === 0) listeners.delete(event);
}

/** The URL under which the host's asset protocol serves a preview file. */
export function previewUrl(path) {
    let origin = defaultAssetOrigin;
    if (typeof window !== 'undefined' && typeof window.__ZORVIK__?.assetOrigin === 'string') {
        origin = window.__ZORVIK__.assetOrigin;
    }
    return `${origin}/${encodeURIComponent(path)}`;
}

// ---- native dialogs ---------------------------------------------------------------------------------------

/**
 * The native open dialog. Answers null when cancelled, a path, or a list of paths with `multiple`.
 * @param {{multiple?: boolean, directory?: boolean, filters?: {name: string, extensions: string[]}[],
 *          title?: string, defaultPath?: string}} options
 */
export function openDialog(options = {}) {
    return invoke('plugin:dialog|open', { options });
}

/**
 * The native save dialog. Answers the chosen path or null when cancelled.
 * @param {{defaultPath?: string, filters?: {name: string, extensions: string[]}[], title?: string}} options
 */
export function saveDialog(options = {}) {
    return invoke('plugin:dialog|save', { options });
}

/** Opens an address of the maker's site in the user's browser; the opener lives in a lazily loaded chunk. */
export async function openUrl(url) {
    const opener = await import('./opener.js');
    return opener.openUrl(url);
}

// ---- the application's commands ----------------------------------------------------------------------------

export const getStatus = () => invoke('get_status');
export const modelStatus = () => invoke('model_status');
export const onboarded = () => invoke('onboarded');
/** @param {boolean} on */
export const setOnboarded = (on) => invoke('set_onboarded', { on });
export const getSettings = () => invoke('get_settings');
/** @param {{gpu: string|null, analytics: boolean|null, checkUpdates: boolean|null}} settings */
export const setSettings = (settings) => invoke('set_settings', { settings });
export const settingsOpened = () => invoke('settings_opened');
export const checkUpdates = () => invoke('check_updates');
/** @param {string} url */
export const openUpdateUrl = (url) => invoke('open_update_url', { url });
export const downloadModel = () => invoke('download_model');
export const cancelDownload = () => invoke('cancel_download');

/** @param {string} path */
export const openImage = (path) => invoke('open_image', { path });
/** @param {number} x @param {number} y */
export const segmentPoint = (x, y) => invoke('segment_point', { x, y });
/** @param {number} x @param {number} y @param {number} w @param {number} h @param {string|null} text */
export const segmentBox = (x, y, w, h, text) => invoke('segment_box', { x, y, w, h, text });
/** @param {string} text */
export const segmentText = (text) => invoke('segment_text', { text });
/** @param {number[]} indices */
export const eraseSelected = (indices) => invoke('erase_selected', { indices });
export const undoErase = () => invoke('undo_erase');
/** @param {string} dest */
export const saveImage = (dest) => invoke('save_image', { dest });
/** @param {number[]} indices @param {string} dest @param {boolean} crop @param {boolean} separate */
export const exportCutout = (indices, dest, crop, separate) =>
    invoke('export_cutout', { indices, dest, crop, separate });
/** @param {number[]} indices */
export const copyCutout = (indices) => invoke('copy_cutout', { indices });
/** @param {string[]} paths @param {string} text @param {string|null} outDir */
export const batchRun = (paths, text, outDir) => invoke('batch_run', { paths, text, outDir });
export const batchCancel = () => invoke('batch_cancel');

/**
 * The page holds unsaved work: closing the window then asks it first, through `closeRequestedEvent`.
 * @param {boolean} ask
 */
export const askBeforeClose = (ask) => invoke('ask_before_close', { ask });
/** The answer to a close request: true closes the window. @param {boolean} close */
export const answerClose = (close) => invoke('answer_close', { close });
/** Sent when the user closes the window while the page said it holds unsaved work. */
export const closeRequestedEvent = 'zorvik:close-requested';

export const mcpInfo = () => invoke('mcp_info');
export const mcpAddClaude = () => invoke('mcp_add_claude');
export const mcpRemoveClaude = () => invoke('mcp_remove_claude');
