// The image stage: opening, clicks against drags, boxes, zoom and pan, the hit test with selection toggling,
// the overlay's pixels, and the veil.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startHarness } from '../support/harness.js';
import { at, imageBox, instance, openImage, showResult } from '../support/scenes.js';

let h;
before(async () => (h = await startHarness()));
after(() => h?.close());

const near = (actual, expected, tolerance, what) =>
    assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not within ${tolerance} of ${expected}`);

async function drag(p, from, to, { button = 'left', steps = 5 } = {}) {
    await p.page.mouse.move(from.x, from.y);
    await p.page.mouse.down({ button });
    await p.page.mouse.move(to.x, to.y, { steps });
    await p.page.mouse.up({ button });
    await p.settle();
}

describe('opening', () => {
    test('the open dialog, the veil while opening, the drop zone before and the image after', async () => {
        const p = await h.openPage({ replies: { 'plugin:dialog|open': { value: '/photos/beach.jpg' } } });
        assert.match(await p.text('.stage'), /Drop an image here or use Open image…/);
        assert.match(
            await p.text('.stage'),
            /Then click the object to remove, drag a box around one, or type what to erase — everything runs on this PC\./,
        );
        assert.equal(await p.page.getAttribute('.prompt input', 'placeholder'), 'Open an image first');

        await p.page.click('text=Open image…');
        const [open] = await p.waitForCalls('open_image');
        assert.deepEqual(open.args, { path: '/photos/beach.jpg' });
        const [dialog] = await p.calls('plugin:dialog|open');
        assert.deepEqual(dialog.args.options.filters, [
            {
                name: 'Images',
                extensions: ['png', 'jpg', 'jpeg', 'jpe', 'jfif', 'bmp', 'gif', 'webp', 'tif', 'tiff'],
            },
        ]);
        assert.equal(dialog.args.options.multiple, false);
        assert.match(await p.text('.stage'), /Analyzing image…/);
        assert.equal(await p.app((app) => app.busy), true);

        await openImage(h, p);
        assert.equal(await p.page.locator('.veil').count(), 0);
        assert.equal(
            await p.page.getAttribute('.prompt input', 'placeholder'),
            'What to erase… e.g. "person", "power lines"',
        );
        const src = await p.page.getAttribute('img[alt="opened"]', 'src');
        assert.ok(src.endsWith('/%2Fhome%2Fuser%2F.cache%2Fcom.ulvarnest.zorvik%2Fview%2F1.jpg'), src);
        await p.close();
    });

    test('a large preview is shown scaled down with its aspect ratio, a small one at its natural size', async () => {
        const p = await h.openPage();
        for (const [width, height, shown] of [
            [2000, 1500, [800, 600]], // limited by the window height less 160
            [2000, 300, [838, 125.7]], // limited by the stage's width inside its padding
            [200, 100, [200, 100]],
        ]) {
            const box = await openImage(h, p, { width, height, path: `/view/${width}x${height}.png` });
            near(box.width, shown[0], 1, `${width}x${height} width`);
            near(box.height, shown[1], 1, `${width}x${height} height`);
        }
        await p.close();
    });

    test('an open error goes to the footer; a drop on the Find tab opens only the first path', async () => {
        const p = await h.openPage();
        await p.emit('zorvik:drag-drop', { type: 'drop', paths: ['/a/notes.txt', '/a/b.png'] });
        const opens = await p.waitForCalls('open_image');
        assert.deepEqual(opens.map((c) => c.args.path), ['/a/notes.txt']);
        await p.emit('zorvik:opened-error', { id: 1, message: 'could not open image: unsupported format' });
        await p.settle();
        assert.equal(await p.text('footer'), 'could not open image: unsupported format');
        // The path becomes the image's only once it has opened.
        assert.deepEqual(await p.app((app) => [app.opening, app.currentImagePath]), [false, null]);

        await p.emit('zorvik:drag-drop', { type: 'over', paths: ['/a/b.png'] });
        await p.emit('zorvik:drag-drop', { type: 'drop', paths: [] });
        await p.settle();
        assert.equal((await p.calls('open_image')).length, 1);
        await p.close();
    });

    test('several files dropped: the first opens, then the footer names it and counts the rest, on Find only', async () => {
        const p = await h.openPage();
        await p.emit('zorvik:drag-drop', { type: 'drop', paths: ['/a/b.png', '/a/c.jpg', '/a/d.jfif'] });
        const opens = await p.waitForCalls('open_image');
        assert.deepEqual(opens.map((c) => c.args.path), ['/a/b.png']);
        await openImage(h, p);
        const said = 'Opened b.png — the 2 other dropped files were left out: the Batch tab cleans several images at once.';
        assert.equal(await p.text('footer'), said);
        await p.page.click('nav >> text=Batch');
        assert.equal(
            await p.text('footer'),
            'One prompt, many images — every match is erased and the cleaned image saved as PNG',
            "the Find view's notice is not the Batch tab's",
        );
        assert.deepEqual(await p.app((app) => app.batchPaths), [], 'the files left out are not listed for a batch');
        await p.page.click('nav >> text=Find');
        assert.equal(await p.text('footer'), said);
        await p.close();
    });
});

describe('gestures', () => {
    test('a press that moved 4 pixels or less is a click at the image fraction, 5 pixels is not', async () => {
        const p = await h.openPage();
        const box = await openImage(h, p);
        const start = at(box, 0.25, 0.5);
        await drag(p, start, { x: start.x + 4, y: start.y });
        const [click] = await p.waitForCalls('segment_point');
        near(click.args.x, 0.26, 0.003, 'x'); // where the button was released
        near(click.args.y, 0.5, 0.003, 'y');
        assert.equal(await p.app((app) => app.finding), true);

        await p.emit('zorvik:result', { id: 1, ok: true, kind: 'point', instances: [], error: null });
        await drag(p, start, { x: start.x + 5, y: start.y }); // a box 0 pixels high: nothing at all
        assert.equal((await p.calls('segment_point')).length, 1);
        assert.equal((await p.calls('segment_box')).length, 0);
        await p.close();
    });

    test('clicks on the right and bottom edges count, clicks beside the image do nothing', async () => {
        const p = await h.openPage();
        const box = await openImage(h, p);
        await p.page.mouse.click(box.x + box.width - 0.5, box.y + box.height - 0.5);
        await p.emit('zorvik:result', { id: 1, ok: true, kind: 'point', instances: [], error: null });
        await p.page.mouse.click(box.x - 10, box.y + 10);
        await p.page.mouse.click(box.x + 10, box.y + box.height + 8);
        await p.settle();
        const clicks = await p.calls('segment_point');
        assert.equal(clicks.length, 1);
        assert.ok(clicks[0].args.x <= 1 && clicks[0].args.x > 0.99 && clicks[0].args.y > 0.99);
        await p.close();
    });

    test('a dragged box is sent as centre and size, cut to the image, with the trimmed prompt or null', async () => {
        const p = await h.openPage();
        const box = await openImage(h, p);
        await drag(p, at(box, 0.6, 0.7), at(box, 0.2, 0.3)); // up and to the left
        let [sent] = await p.waitForCalls('segment_box');
        near(sent.args.x, 0.4, 0.003, 'x');
        near(sent.args.y, 0.5, 0.003, 'y');
        near(sent.args.w, 0.4, 0.003, 'w');
        near(sent.args.h, 0.4, 0.003, 'h');
        assert.equal(sent.args.text, null);
        assert.equal(await p.app((app) => app.dragBox), null);

        await p.emit('zorvik:result', { id: 1, ok: true, kind: 'box', instances: [], error: null });
        await p.page.fill('.prompt input', '  power lines  ');
        await drag(p, at(box, -0.2, -0.1), at(box, 0.5, 0.5)); // starts outside the image
        [, sent] = await p.waitForCalls('segment_box', 2);
        near(sent.args.x, 0.25, 0.003, 'x');
        near(sent.args.w, 0.5, 0.003, 'w');
        near(sent.args.h, 0.5, 0.003, 'h');
        assert.equal(sent.args.text, 'power lines');

        // While busy (the box above is pending) a box invokes nothing and its rubber band goes away.
        await drag(p, at(box, 0.1, 0.1), at(box, 0.3, 0.3));
        assert.equal((await p.calls('segment_box')).length, 2);
        assert.equal(await p.app((app) => app.dragBox), null);
        await p.close();
    });

    test('leaving the stage mid-drag drops the rubber band and invokes nothing', async () => {
        const p = await h.openPage();
        const box = await openImage(h, p);
        await p.page.mouse.move(...Object.values(at(box, 0.2, 0.2)));
        await p.page.mouse.down();
        await p.page.mouse.move(...Object.values(at(box, 0.5, 0.5)), { steps: 4 });
        assert.notEqual(await p.app((app) => app.dragBox), null);
        await p.page.mouse.move(5, 5, { steps: 2 }); // over the header: the stage is left
        await p.page.mouse.up();
        await p.settle();
        assert.equal(await p.app((app) => app.dragBox), null);
        assert.equal((await p.calls('segment_box')).length + (await p.calls('segment_point')).length, 0);
        await p.close();
    });
});

describe('zoom and pan', () => {
    test('the wheel zooms about the pointer between 1 and 10; reaching 1 resets the pan', async () => {
        const p = await h.openPage();
        const box = await openImage(h, p);
        const point = at(box, 0.25, 0.75);
        await p.page.mouse.move(point.x, point.y);

        await p.page.mouse.wheel(0, 100); // out at scale 1: nothing
        await p.settle();
        assert.deepEqual(await p.app((app) => app.viewTransform), { scale: 1, tx: 0, ty: 0 });

        await p.page.mouse.wheel(0, -100);
        await p.settle();
        const zoomed = await p.app((app) => app.viewTransform);
        near(zoomed.scale, 1.1618, 0.001, 'scale');
        const after = await imageBox(p);
        near((point.x - after.x) / after.width, 0.25, 0.002, 'image x under the pointer');
        near((point.y - after.y) / after.height, 0.75, 0.002, 'image y under the pointer');

        for (let i = 0; i < 20; i++) await p.page.mouse.wheel(0, -400);
        await p.settle();
        assert.equal((await p.app((app) => app.viewTransform)).scale, 10);

        for (let i = 0; i < 20; i++) await p.page.mouse.wheel(0, 400);
        await p.settle();
        assert.deepEqual(await p.app((app) => app.viewTransform), { scale: 1, tx: 0, ty: 0 });
        await p.close();
    });

    test('the right and the middle button pan at scale 1 after the threshold; double-click resets', async () => {
        const p = await h.openPage();
        const box = await openImage(h, p);
        const from = at(box, 0.5, 0.5);
        for (const button of ['right', 'middle']) {
            await p.page.mouse.move(from.x, from.y);
            await p.page.mouse.down({ button });
            await p.page.mouse.move(from.x + 3, from.y); // under the threshold: no pan
            await p.page.mouse.move(from.x + 30, from.y + 20, { steps: 3 });
            await p.page.mouse.up({ button });
            await p.settle();
            const v = await p.app((app) => app.viewTransform);
            assert.equal(v.scale, 1);
            near(v.tx, 27, 0.5, `${button} tx`);
            near(v.ty, 20, 0.5, `${button} ty`);
            assert.equal(await p.page.locator('.stage').count(), 1);
            await p.page.dblclick('.stage', { position: { x: 5, y: 5 } });
            await p.settle();
            assert.deepEqual(await p.app((app) => app.viewTransform), { scale: 1, tx: 0, ty: 0 });
        }
        assert.equal((await p.calls('segment_point')).length, 0);
        const prevented = await p.page.evaluate(() => {
            const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
            return !document.querySelector('.stage').dispatchEvent(e);
        });
        assert.equal(prevented, true, 'the context menu is suppressed on the stage');
        await p.close();
    });
});

describe('instances on the stage', () => {
    const left = [0.1, 0.2, 0.5, 0.8];
    const overlap = [0.3, 0.3, 0.9, 0.9];

    test('a click on an instance toggles it without a command, the first in list order wins', async () => {
        const p = await h.openPage();
        const box = await openImage(h, p);
        await showResult(p, [instance(4, left), instance(9, overlap)]);
        assert.deepEqual(await p.app((app) => app.selectedIndices), [4, 9]);

        const inBoth = at(box, 0.4, 0.5);
        await p.page.mouse.click(inBoth.x, inBoth.y);
        await p.settle();
        assert.deepEqual(await p.app((app) => app.selectedIndices), [9]);
        await p.page.mouse.click(inBoth.x, inBoth.y);
        await p.settle();
        assert.deepEqual(await p.app((app) => app.selectedIndices), [9, 4]);

        // Hover marks the instance under the pointer.
        const onlySecond = at(box, 0.8, 0.8);
        await p.page.mouse.move(onlySecond.x, onlySecond.y);
        assert.equal(await p.app((app) => app.hoverIndex), 9);
        assert.equal(await p.page.locator('.stage.pointing').count(), 1);

        const outside = at(box, 0.05, 0.05);
        await p.page.mouse.click(outside.x, outside.y);
        const [sent] = await p.waitForCalls('segment_point');
        near(sent.args.x, 0.05, 0.003, 'x');
        // While busy a click on an instance toggles nothing.
        await p.page.mouse.click(onlySecond.x, onlySecond.y);
        await p.settle();
        assert.deepEqual(await p.app((app) => app.selectedIndices), [9, 4]);
        assert.equal((await p.calls('segment_point')).length, 1);
        assert.deepEqual(p.errors, []);
        await p.close();
    });

    test('results that follow each other while masks decode end with the layers of the last one', async () => {
        const p = await h.openPage();
        const box = await openImage(h, p);
        await p.page.evaluate(
            ([a, b]) => {
                window.__mock.emit('zorvik:result', { id: 2, ok: true, kind: 'text', instances: a, error: null });
                window.__mock.emit('zorvik:result', { id: 3, ok: true, kind: 'text', instances: b, error: null });
            },
            [[instance(0, left), instance(1, overlap), instance(2, left)], [instance(5, [0.6, 0.1, 0.9, 0.2])]],
        );
        await p.page.waitForFunction(() => window.__zorvikApp.maskPixels.length === 1);
        await new Promise((ok) => setTimeout(ok, 200)); // the first rebuild must not come back
        assert.equal(await p.app((app) => app.maskPixels.length), 1);
        assert.equal(await p.app((app) => app.hitTest(0.3, 0.5)), null);
        assert.equal(await p.app((app) => app.hitTest(0.75, 0.15)), 5);
        void box;
        await p.close();
    });

    test('a double-click toggles an instance twice, or selects once elsewhere, and resets the view', async () => {
        const p = await h.openPage();
        const box = await openImage(h, p);
        await showResult(p, [instance(0, left)]);
        await p.page.evaluate(() => (window.__zorvikApp.viewTransform = { scale: 2, tx: -10, ty: -10 }));
        await p.settle();
        const pos = at(await imageBox(p), 0.3, 0.5);
        await p.page.mouse.dblclick(pos.x, pos.y);
        await p.settle();
        assert.deepEqual(await p.app((app) => app.selectedIndices), [0]);
        assert.deepEqual(await p.app((app) => app.viewTransform), { scale: 1, tx: 0, ty: 0 });
        assert.equal((await p.calls('segment_point')).length, 0);

        // Elsewhere on the image the first click selects and the second finds the front-end busy.
        const empty = at(box, 0.8, 0.2);
        await p.page.mouse.dblclick(empty.x, empty.y);
        await p.settle();
        assert.equal((await p.calls('segment_point')).length, 1);
        await p.close();
    });

    test('the overlay tints selected, unselected and hovered masks in their palette colours', async () => {
        const p = await h.openPage();
        const box = await openImage(h, p);
        await showResult(p, [instance(0, [0.1, 0.1, 0.4, 0.4]), instance(1, [0.6, 0.6, 0.9, 0.9])]);
        await p.page.locator('.row').nth(1).click(); // deselect the second
        await p.page.mouse.move(2, 2);
        await p.settle();
        const stage = await p.page.locator('.stage').boundingBox();
        const pixel = (fx, fy) =>
            p.page.evaluate(
                ([x, y]) => [...document.querySelector('canvas.overlay').getContext('2d').getImageData(x, y, 1, 1).data],
                [Math.round(box.x - stage.x + fx * box.width), Math.round(box.y - stage.y + fy * box.height)],
            );
        // Selected: #4aa8d0 at opacity 0.5; unselected: #e0b53f at 0.28; nothing outside the masks.
        const sel = await pixel(0.25, 0.25);
        const unsel = await pixel(0.75, 0.75);
        const none = await pixel(0.5, 0.5);
        near(sel[3], 128, 2, 'selected alpha');
        assert.deepEqual(sel.slice(0, 3).map((v) => Math.round(v / 8)), [0x4a, 0xa8, 0xd0].map((v) => Math.round(v / 8)));
        near(unsel[3], 71, 2, 'unselected alpha');
        assert.deepEqual(unsel.slice(0, 3).map((v) => Math.round(v / 8)), [0xe0, 0xb5, 0x3f].map((v) => Math.round(v / 8)));
        assert.equal(none[3], 0);

        // Hover over the second row raises its mask to 0.65.
        await p.page.locator('.row').nth(1).hover();
        near((await pixel(0.75, 0.75))[3], 166, 2, 'hovered alpha');
        await p.page.mouse.move(2, 2);

        // The Batch tab removes the stage; coming back draws the kept layers again.
        await p.page.click('nav >> text=Batch');
        assert.equal(await p.page.locator('canvas.overlay').count(), 0);
        await p.page.click('nav >> text=Find');
        await p.page.waitForFunction(() => document.querySelector('img[alt="opened"]')?.complete);
        await p.settle();
        near((await pixel(0.25, 0.25))[3], 128, 2, 'selected alpha after the tab switch');

        await p.page.locator('.row').nth(1).click();
        await p.page.mouse.move(2, 2);
        await p.settle();
        await p.screenshot('main-view.png');
        await p.close();
    });
});

describe('veil', () => {
    test('"Analyzing image…" wins over a pending selection; "Finding…" and "Erasing…" otherwise', async () => {
        const p = await h.openPage();
        const box = await openImage(h, p);
        await p.page.fill('.prompt input', 'person');
        await p.page.press('.prompt input', 'Enter');
        await p.waitForCalls('segment_text');
        assert.equal(await p.text('.veil'), 'Finding…');
        await p.emit('zorvik:drag-drop', { type: 'drop', paths: ['/b.png'] });
        await p.waitForCalls('open_image');
        assert.equal(await p.text('.veil'), 'Analyzing image…');
        await openImage(h, p, { id: 3 });
        await p.emit('zorvik:result', { id: 2, ok: false, kind: 'text', instances: [], error: 'boom' });
        await p.settle();
        assert.equal(await p.page.locator('.veil').count(), 0);

        await showResult(p, [instance(0, [0.1, 0.1, 0.5, 0.5])]);
        await p.page.click('text=Erase selected');
        assert.equal(await p.text('.veil'), 'Erasing…');
        // The engine's own "working" state shows no veil.
        await p.emit('zorvik:erased', { id: 4, ok: false, width: 0, height: 0, previewPath: null, canUndo: false, error: null });
        await p.emit('zorvik:status', { state: 'working', message: null, device: 'Cpu' });
        await p.settle();
        assert.equal(await p.page.locator('.veil').count(), 0);
        void box;
        await p.close();
    });
});
