// Pure helpers of the model download panel, the update notices, the settings dialog and the set-up wizard:
// the texts they build from the native side's replies, and what the main view hands the wizard.

import { formatGB } from './helpers.js';

/**
 * A download failure whose text contains this word reads as the user's pause (the native side then says
 * "download cancelled"); every other failure is shown as an error.
 */
export const pausedDownloadWord = 'cancelled';

/**
 * The check boxes once a `get_settings` reply is in: each box takes its stored value (absent or null counting as
 * on), except a box that is already off. Every box starts on and only the reply or the user turns one off, so
 * before the reply a box that is off was turned off by the user, and a late reply must not undo that.
 * @param {{useGpu: boolean, shareAnalytics: boolean, autoCheckUpdates: boolean}} boxes
 * @param {{gpu?: string|null, analytics?: boolean|null, checkUpdates?: boolean|null} | null} stored
 */
export function withStoredSettings(boxes, stored) {
    return {
        useGpu: boxes.useGpu && stored?.gpu !== 'off',
        shareAnalytics: boxes.shareAnalytics && stored?.analytics !== false,
        autoCheckUpdates: boxes.autoCheckUpdates && stored?.checkUpdates !== false,
    };
}

/**
 * The `settings` argument of `set_settings`: all three keys, never null.
 * @param {{useGpu: boolean, shareAnalytics: boolean, autoCheckUpdates: boolean}} values
 */
export function settingsPayload({ useGpu, shareAnalytics, autoCheckUpdates }) {
    return {
        gpu: useGpu ? 'auto' : 'off',
        analytics: shareAnalytics === true,
        checkUpdates: autoCheckUpdates === true,
    };
}

/** The text after "AI model:" in the settings dialog; null while the model status is not known. */
export function modelStateText(status) {
    if (!status) return null;
    if (status.installed) return `installed (${formatGB(status.total)})`;
    return `not downloaded (${formatGB(status.received)} of ${formatGB(status.total)})`;
}

/** The update bar's text, e.g. "Version 1.4.0 is available: Faster erasing." */
export function updateBarText(info) {
    const notes = info?.notes ? `: ${info.notes}` : '';
    return `Version ${info?.latest ?? ''} is available${notes}.`;
}

/** The paragraph of the blocking card shown when the running version may no longer run. */
export function updateRequiredText(productName, notes) {
    const extra = notes ? ` (${notes})` : '';
    return (
        `This version of ${productName} has to be updated before it can keep running${extra}.` +
        ' The download only takes a moment.'
    );
}

/**
 * The download panel's bar values: the last progress event, or the model status until one arrives.
 * @returns {{received: number, total: number}}
 */
export function panelProgress(downloadProgress, modelStatus) {
    const source = downloadProgress ?? modelStatus ?? { received: 0, total: 0 };
    return { received: source.received ?? 0, total: source.total ?? 0 };
}

/** A download item's percentage: "…" while unknown, else the rounded whole percent, e.g. "42%". */
export function progressText(progress) {
    if (progress === null || progress === undefined || !Number.isFinite(progress)) return '…';
    return `${Math.round(progress * 100)}%`;
}

const fraction = (r) => (r && r.total ? r.received / r.total : null);

/**
 * The wizard's one download item, the AI model, from the main view's model state.
 * @param {{installed: boolean, total: number, received: number} | null} modelStatus
 * @param {boolean} modelDownloading
 * @param {{received: number, total: number} | null} downloadProgress
 */
export function modelWizardItem(modelStatus, modelDownloading, downloadProgress) {
    return {
        id: 'model',
        title: 'Selection and fill models',
        blurb:
            'Understands what is in the picture so you can select by click or by name, and paints the gap after ' +
            'erasing. One download, then it works offline.',
        size: modelStatus ? formatGB(modelStatus.total) : '…',
        installed: modelStatus?.installed === true,
        downloading: modelDownloading === true,
        progress: fraction(downloadProgress) ?? fraction(modelStatus),
    };
}

/** What the main view tells the wizard besides its item. */
export const wizardTagline = 'Take things out of photos, on your own computer. Three quick steps and you are set.';

export const wizardFeatures = [
    {
        title: 'Remove anything from a photo',
        text: 'People, wires, signs, photobombers: pick what goes and the gap is filled in to match the surroundings.',
    },
    {
        title: 'Select by click or by name',
        text: 'Click an object to select it, or type what to remove and every match lights up.',
    },
    {
        title: 'Nothing uploaded',
        text: 'The whole thing runs on this PC. Your photos never leave your computer.',
    },
];

// The window binds no key for opening, so the tip names the two ways that exist.
export const wizardTips = [
    { title: 'Open an image', text: 'Drop a photo onto the window or click Open image… in the header.' },
    {
        title: 'Pick, then erase',
        text: 'Click objects or type a name, check the selection, press Erase. Undo is one click away.',
    },
];
