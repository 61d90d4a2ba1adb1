// The stage of the Find view: zoom and pan of the preview, the pointer gestures (click to select or find,
// drag for a box, right or middle drag to pan, wheel to zoom), and the overlay with the tinted masks, their
// boxes and the rubber band. The open image, its instances and the selection belong to the image part; the
// stage reads them and hands clicks and boxes back to it.

import { hitTestMasks, paletteColour, zoomedScale } from './helpers.js';
import { MaskLayers } from './masks.js';

export class Stage {
    viewTransform = $state.raw({ scale: 1, tx: 0, ty: 0 });
    dragBox = $state.raw(null); // {x0, y0, x1, y1} in stage pixels

    // Element references, set by the stage component while its elements exist.
    stageElement = $state(null);
    imageElement = $state(null);
    overlayCanvas = $state(null);

    gesture = null; // {button, startX, startY, moved}
    masks = new MaskLayers();

    frameTransform = $derived(
        `translate(${this.viewTransform.tx}px, ${this.viewTransform.ty}px) scale(${this.viewTransform.scale})`,
    );

    /** @param {import('./app.svelte.js').AppModel} app */
    constructor(app) {
        this.app = app;
    }

    /** The decoded grey pixels of each instance's mask, by list position. */
    get maskPixels() {
        return this.masks.pixels;
    }

    resetView() {
        this.viewTransform = { scale: 1, tx: 0, ty: 0 };
    }

    hitTest(x, y) {
        return hitTestMasks(this.app.image.instanceList, this.masks.pixels, x, y);
    }

    /** Decodes the masks of the current instances and redraws, unless a newer list came in meanwhile. */
    async buildMaskLayers() {
        if (await this.masks.rebuild(this.app.image.instanceList)) this.drawOverlay();
    }

    // ---- pointer gestures ----------------------------------------------------------------------------------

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

    press(e) {
        if (!this.app.image.currentImage || !this.stageElement) return;
        if (e.button === 1 || e.button === 2) e.preventDefault();
        const p = this.toStagePoint(e);
        this.gesture = { button: e.button, startX: p.x, startY: p.y, moved: false };
    }

    move(e) {
        const image = this.app.image;
        if (!image.currentImage || !this.stageElement) return;
        const g = this.gesture;
        if (!g) {
            const p = this.toImagePoint(e);
            const hover = p ? this.hitTest(p.x, p.y) : null;
            if (hover !== image.hoverIndex) {
                image.hoverIndex = hover;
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

    release(e) {
        const image = this.app.image;
        const g = this.gesture;
        if (!g || !image.currentImage) return;
        this.gesture = null;
        const box = this.dragBox;
        if (g.button === 0 && g.moved && box && this.imageElement && this.stageElement) {
            const stage = this.stageElement.getBoundingClientRect();
            const img = this.imageElement.getBoundingClientRect();
            const fx = (x) => (x + stage.left - img.left) / img.width;
            const fy = (y) => (y + stage.top - img.top) / img.height;
            this.dragBox = null;
            this.drawOverlay();
            image.segmentBoxCorners(fx(box.x0), fy(box.y0), fx(box.x1), fy(box.y1));
            return;
        }
        this.dragBox = null;
        if (g.button !== 0 || g.moved || this.app.busy) return;
        const p = this.toImagePoint(e);
        if (!p || !(p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1)) return;
        const hit = this.hitTest(p.x, p.y);
        if (hit !== null) image.toggleInstance(hit);
        else image.segmentAtPoint(p.x, p.y);
    }

    leave() {
        this.gesture = null;
        this.dragBox = null;
        this.app.image.hoverIndex = null;
        this.drawOverlay();
    }

    wheel(e) {
        if (!this.app.image.currentImage || !this.imageElement || !this.stageElement) return;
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

    // ---- drawing -------------------------------------------------------------------------------------------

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
        const { instanceList, selection, hoverIndex } = this.app.image;
        instanceList.forEach((inst, i) => {
            const layer = this.masks.layers[i];
            if (!layer) return;
            const selected = selection.has(inst.index);
            const hovered = hoverIndex === inst.index;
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
}
