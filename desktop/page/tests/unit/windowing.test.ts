import { describe, expect, it } from 'vitest'
import { rowWindow } from '../../src/lib/windowing'

describe('rowWindow: which of equal-height rows a scroll box renders', () => {
  // 200 rows of 40 px in a 300 px view with 3 rows of overscan, unless the case says otherwise.
  it.each([
    ['at the top', 200, 40, 0, 300, 3, { first: 0, end: 11, padTop: 0, padBottom: 189 * 40 }],
    ['scrolled into the middle, part of a row cut off', 200, 40, 4010, 300, 3, { first: 97, end: 111, padTop: 97 * 40, padBottom: 89 * 40 }],
    ['scrolled to the end', 200, 40, 200 * 40 - 300, 300, 3, { first: 189, end: 200, padTop: 189 * 40, padBottom: 0 }],
    ['scrolled past the end (the list shrank)', 200, 40, 1e9, 300, 3, { first: 196, end: 200, padTop: 196 * 40, padBottom: 0 }],
    ['an empty list', 0, 40, 0, 300, 3, { first: 0, end: 0, padTop: 0, padBottom: 0 }],
    ['a list shorter than the view', 5, 40, 0, 300, 3, { first: 0, end: 5, padTop: 0, padBottom: 0 }],
    ['one row, no overscan', 1, 40, 0, 300, 0, { first: 0, end: 1, padTop: 0, padBottom: 0 }],
    ['a view not laid out yet still shows the first row', 200, 40, 0, 0, 0, { first: 0, end: 1, padTop: 0, padBottom: 199 * 40 }],
    ['a row height not measured yet renders all rows', 200, 0, 0, 300, 3, { first: 0, end: 200, padTop: 0, padBottom: 0 }],
    ['junk in (NaN, negatives) renders from the top', 200, 40, NaN, -5, -1, { first: 0, end: 1, padTop: 0, padBottom: 199 * 40 }],
  ])('%s', (_, count, rowHeight, scrollTop, viewHeight, overscan, expected) => {
    expect(rowWindow(count, rowHeight, scrollTop, viewHeight, overscan)).toEqual(expected)
  })

  it('rendered rows and spacers always add up to the whole list', () => {
    for (let top = 0; top <= 200 * 37; top += 13) {
      const w = rowWindow(200, 37, top, 250, 2)
      expect(w.padTop + (w.end - w.first) * 37 + w.padBottom).toBe(200 * 37)
      // The rows in view are among those rendered.
      expect(w.first * 37).toBeLessThanOrEqual(top)
      expect(w.end * 37).toBeGreaterThanOrEqual(Math.min(top + 250, 200 * 37))
    }
  })
})
