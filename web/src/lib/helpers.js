// Pure helpers of the front-end: number and text formatting, path names, and the small list rules of the
// batch view. Nothing here touches the page or the bridge, so all of it runs under node's test runner too.

/**
 * Extensions of the image files the program opens: the open dialogs' filter and the batch drop filter. The worker
 * picks its decoder by the same extensions, in any letter case.
 */
export const imageExtensions = ['png', 'jpg', 'jpeg', 'jpe', 'jfif', 'bmp', 'gif', 'webp', 'tif', 'tiff'];

/** Tint colours of the instances; list position i takes colour i modulo 6. */
export const palette = ['#4aa8d0', '#e0b53f', '#d9705f', '#58ba7d', '#a678cf', '#dd8b45'];

export const paletteColour = (position) => palette[position % palette.length];

/**
 * A byte count as decimal gigabytes with two decimals, halves rounded up: 1819361535 -> "1.82 GB".
 * Computed on integers so that 1125000000 gives 1.13, not the 1.12 of a binary fraction.
 */
export function formatGB(bytes) {
    const n = Math.max(0, Math.trunc(Number(bytes) || 0));
    const hundredths = Math.floor((n + 5_000_000) / 10_000_000);
    const whole = Math.floor(hundredths / 100);
    const frac = String(hundredths % 100).padStart(2, '0');
    return `${whole}.${frac} GB`;
}

/** The text after the last slash or backslash; the whole text when there is none. */
export function fileName(path) {
    const text = String(path ?? '');
    const cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
    return cut < 0 ? text : text.slice(cut + 1);
}

/** Default name offered when saving the cleaned image: the opened file's stem + "_erased.png". */
export function savedImageName(path) {
    const base = path ? fileName(path) : '';
    const stem = base.replace(/\.[^.]+$/, '');
    return `${stem || 'image'}_erased.png`;
}

/**
 * A score 0..1 as a whole percentage, halves rounded up; null (a non-finite score on the wire) gives 0.
 * The product is rounded to 12 significant digits first so that 0.145 counts as the 14.5 it is meant to be.
 */
export function scorePercent(score) {
    if (typeof score !== 'number' || !Number.isFinite(score)) return 0;
    const scaled = Number((score * 100).toPrecision(12));
    return Math.floor(scaled + 0.5);
}

/** True when the text after the last "." of the path, lower-cased, is an image extension. */
export function isImagePath(path) {
    const text = String(path);
    const dot = text.lastIndexOf('.');
    if (dot < 0) return false;
    return imageExtensions.includes(text.slice(dot + 1).toLowerCase());
}

/** The old list followed by the new paths, keeping only the first occurrence of each text. */
export function mergePaths(existing, added) {
    const seen = new Set(existing);
    const merged = [...existing];
    for (const p of added) {
        if (typeof p !== 'string' || seen.has(p)) continue;
        seen.add(p);
        merged.push(p);
    }
    return merged;
}

/**
 * The Find view's word on a drop of several files, of which only `opened` was opened: `others` is how many were not.
 */
export function droppedAsideText(opened, others) {
    const rest = others === 1 ? 'the other dropped file was' : `the ${others} other dropped files were`;
    return `Opened ${fileName(opened)} — ${rest} left out: the Batch tab cleans several images at once.`;
}

/** The one-line summary of a finished batch. */
export function batchSummaryText({ cancelled, exported, files, failed }) {
    if (cancelled) return `Cancelled — ${exported ?? 0} cleaned image(s) saved before stopping.`;
    let text = `Done: ${exported ?? 0} of ${files ?? 0} image(s) cleaned`;
    if (failed) text += `, ${failed} file(s) failed`;
    return `${text}.`;
}

/**
 * A mask drawn over the image: maps a point (image fractions) to the pixel it falls on, halves upwards,
 * clamped to the mask. Answers true when the mask's red value there is above 128.
 * @param {{width: number, height: number, data: ArrayLike<number>}} mask
 */
export function maskCovers(mask, x, y) {
    const col = Math.min(mask.width - 1, Math.max(0, Math.floor(x * mask.width + 0.5)));
    const row = Math.min(mask.height - 1, Math.max(0, Math.floor(y * mask.height + 0.5)));
    return mask.data[(row * mask.width + col) * 4] > 128;
}

/**
 * The `index` of the first instance in list order whose mask covers the point, or null.
 * @param {{index: number}[]} instances
 * @param {({width: number, height: number, data: ArrayLike<number>}|undefined)[]} masks  same positions
 */
export function hitTestMasks(instances, masks, x, y) {
    if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return null;
    for (let i = 0; i < instances.length; i++) {
        const mask = masks[i];
        if (mask && maskCovers(mask, x, y)) return instances[i].index;
    }
    return null;
}

/** Clamps a rubber band given as two corners in image fractions; null when it is too small to send. */
export function boxFromCorners(fx0, fy0, fx1, fy1) {
    const left = Math.max(0, Math.min(fx0, fx1));
    const right = Math.min(1, Math.max(fx0, fx1));
    const top = Math.max(0, Math.min(fy0, fy1));
    const bottom = Math.min(1, Math.max(fy0, fy1));
    if (!(right - left > 0.005 && bottom - top > 0.005)) return null;
    return { x: (left + right) / 2, y: (top + bottom) / 2, w: right - left, h: bottom - top };
}

/** The next zoom of the stage for one wheel event; null when the scale does not change. */
export function zoomedScale(scale, deltaY) {
    const next = Math.min(10, Math.max(1, scale * Math.exp(-deltaY * 0.0015)));
    return next === scale ? null : next;
}
