// Ready-made situations for the browser tests: an opened image with a real preview, and results whose
// masks are rectangles.
import { encodePng, maskPng } from './png.js';

export const previewPath = '/home/user/.cache/com.ulvarnest.zorvik/view/1.jpg';

/** A 400 by 300 preview: sky, a sun, a field. */
export function previewPng(width = 400, height = 300) {
    return encodePng(width, height, (x, y) => {
        if ((x - 300) ** 2 + (y - 70) ** 2 < 900) return [250, 220, 120, 255];
        return y < height * 0.6 ? [120, 160, 210, 255] : [70, 120, 60, 255];
    });
}

/**
 * Opens an image in the page: makes the preview loadable, emits `zorvik:opened` and waits until the
 * preview is drawn. Answers the image element's rectangle in page pixels.
 */
export async function openImage(h, p, { id = 1, width = 400, height = 300, path = previewPath } = {}) {
    h.addAsset(path, previewPng(width, height));
    await p.emit('zorvik:opened', { id, width: width * 10, height: height * 10, previewPath: path });
    await p.page.waitForFunction((encoded) => {
        const img = document.querySelector('img[alt="opened"]');
        return img && img.src.endsWith(encoded) && img.complete && img.naturalWidth > 0;
    }, `/${encodeURIComponent(path)}`);
    await p.settle();
    return imageBox(p);
}

export function imageBox(p) {
    return p.page.locator('img[alt="opened"]').boundingBox();
}

/** An instance whose mask covers the rectangle [left, top, right, bottom] (image fractions). */
export function instance(index, rect, score = 0.9) {
    return { index, score, bbox: rect, maskPng: maskPng(rect) };
}

/** Emits a successful result and waits until its mask layers are built. */
export async function showResult(p, instances, kind = 'point') {
    await p.emit('zorvik:result', { id: 2, ok: true, kind, instances, error: null });
    await p.page.waitForFunction((n) => window.__zorvikApp.maskPixels.filter(Boolean).length === n, instances.length);
    await p.settle();
}

/** The page position of an image point given in fractions. */
export function at(box, fx, fy) {
    return { x: box.x + fx * box.width, y: box.y + fy * box.height };
}
