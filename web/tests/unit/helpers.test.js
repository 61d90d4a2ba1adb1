// The pure helpers: sizes, names, percentages, the batch list rules and the mask hit test.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
    batchSummaryText,
    boxFromCorners,
    fileName,
    formatGB,
    hitTestMasks,
    isImagePath,
    mergePaths,
    savedImageName,
    scorePercent,
    zoomedScale,
} from '../../src/lib/helpers.js';

test('formatGB writes decimal gigabytes with two decimals, halves up', () => {
    for (const [bytes, text] of [
        [1_819_361_535, '1.82 GB'],
        [1_125_000_000, '1.13 GB'],
        [1_124_999_999, '1.12 GB'],
        [914_158_592, '0.91 GB'],
        [300_000_000, '0.30 GB'],
        [7_353, '0.00 GB'],
        [0, '0.00 GB'],
        [12_345_000_000, '12.35 GB'],
    ]) {
        assert.equal(formatGB(bytes), text, `${bytes}`);
    }
});

test('fileName takes the text after the last slash or backslash', () => {
    for (const [path, name] of [
        ['C:\\photos\\beach.trip.jpg', 'beach.trip.jpg'],
        ['/home/me/a b.png', 'a b.png'],
        ['mixed/dir\\x.png', 'x.png'],
        ['plain.png', 'plain.png'],
        ['/ends/in/', ''],
        ['', ''],
    ]) {
        assert.equal(fileName(path), name, path);
    }
});

test('savedImageName drops the last extension and falls back to "image"', () => {
    for (const [path, name] of [
        ['C:\\photos\\beach.trip.jpg', 'beach.trip_erased.png'],
        ['/home/me/photo.JPEG', 'photo_erased.png'],
        ['/home/me/noext', 'noext_erased.png'],
        ['/home/me/.hidden', 'image_erased.png'],
        ['/home/me/trailing.', 'trailing._erased.png'],
        [null, 'image_erased.png'],
        ['/dir/', 'image_erased.png'],
    ]) {
        assert.equal(savedImageName(path), name, String(path));
    }
});

test('scorePercent rounds halves up and shows null as 0', () => {
    for (const [score, pct] of [
        [0.005, 1],
        [0.004, 0],
        [0.145, 15],
        [0.95, 95],
        [1, 100],
        [null, 0],
        [Number.NaN, 0],
    ]) {
        assert.equal(scorePercent(score), pct, String(score));
    }
});

test('the batch drop filter goes by the text after the last dot, any letter case', () => {
    // .jpe and .jfif are JPEG names the worker opens too.
    const images = ['a.PNG', 'd.tiff', '/x/y.Jpeg', 'z.webp', '/c/scan.JPE', 'w.jfif'];
    assert.deepEqual(images.filter(isImagePath), images);
    for (const path of ['b.txt', 'c', 'archive.png.zip', '/dir.png/file', 'png']) {
        assert.equal(isImagePath(path), false, path);
    }
});

test('mergePaths keeps the first occurrence, also among the new paths', () => {
    assert.deepEqual(mergePaths(['/a', '/b'], ['/c', '/a', '/c', '/d', '/B']), ['/a', '/b', '/c', '/d', '/B']);
    assert.deepEqual(mergePaths([], []), []);
});

test('batch summaries', () => {
    assert.equal(
        batchSummaryText({ cancelled: false, exported: 3, files: 5, failed: 1 }),
        'Done: 3 of 5 image(s) cleaned, 1 file(s) failed.',
    );
    assert.equal(batchSummaryText({ cancelled: false, exported: 2, files: 2, failed: 0 }), 'Done: 2 of 2 image(s) cleaned.');
    assert.equal(
        batchSummaryText({ cancelled: true, exported: 4, files: 9, failed: 2 }),
        'Cancelled — 4 cleaned image(s) saved before stopping.',
    );
});

test('boxFromCorners clamps to the image and refuses boxes of 0.005 or less', () => {
    const swapped = boxFromCorners(0.6, 0.8, 0.2, 0.4); // dragged up and left
    for (const [key, want] of Object.entries({ x: 0.4, y: 0.6, w: 0.4, h: 0.4 })) {
        assert.ok(Math.abs(swapped[key] - want) < 1e-9, key);
    }
    const cut = boxFromCorners(-0.5, -0.2, 0.5, 0.2);
    assert.deepEqual([cut.x, cut.y, cut.w, cut.h], [0.25, 0.1, 0.5, 0.2]);
    assert.equal(boxFromCorners(0.1, 0.1, 0.105, 0.5), null);
    assert.equal(boxFromCorners(1.2, 0.1, 1.5, 0.5), null); // entirely right of the image
});

test('zoomedScale stays between 1 and 10', () => {
    assert.equal(zoomedScale(1, 100), null); // already all the way out
    assert.equal(zoomedScale(10, -100), null); // already all the way in
    assert.ok(Math.abs(zoomedScale(1, -100) - 1.1618) < 1e-4);
    assert.ok(Math.abs(zoomedScale(2, 100) - 2 * 0.8607) < 1e-3);
    assert.equal(zoomedScale(1.05, 100), 1);
    assert.equal(zoomedScale(9.9, -1000), 10);
});

test('hitTestMasks: red above 128 hits, first in list order wins, outside 0..1 misses', () => {
    // Two 2x2 masks: the first covers the left column with 129, the second everything with 255.
    const px = (values) => ({ width: 2, height: 2, data: values.flatMap((v) => [v, v, v, 255]) });
    const masks = [px([129, 0, 129, 0]), px([255, 255, 255, 255])];
    const list = [{ index: 7 }, { index: 3 }];
    assert.equal(hitTestMasks(list, masks, 0.1, 0.1), 7);
    assert.equal(hitTestMasks(list, masks, 0.9, 0.1), 3);
    assert.equal(hitTestMasks(list, [px([128, 128, 128, 128])], 0.5, 0.5), null);
    assert.equal(hitTestMasks(list, masks, 1, 1), 3); // the bottom-right edge counts
    assert.equal(hitTestMasks(list, masks, 1.01, 0.5), null);
    assert.equal(hitTestMasks(list, [undefined, masks[1]], 0.1, 0.1), 3); // an undecoded mask is skipped
});
