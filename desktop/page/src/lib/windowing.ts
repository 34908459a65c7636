// Which rows of a long list of equal-height rows to render: those in the scroll box's view
// plus a few on each side, so a status event costs what is on screen, not what is in the
// list. Spacers above and below keep the list's full height, so the scroll bar stays true.

export interface RowWindow {
  /** Index of the first row to render. */
  first: number
  /** Index one past the last row to render (first === end: nothing to render). */
  end: number
  /** Height in pixels of the rows skipped above `first`. */
  padTop: number
  /** Height in pixels of the rows skipped from `end` on. */
  padBottom: number
}

const clampInt = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, Math.floor(n)))

export function rowWindow(count: number, rowHeight: number, scrollTop: number, viewHeight: number, overscan: number): RowWindow {
  const n = Number.isFinite(count) && count > 0 ? Math.floor(count) : 0
  // A row height that is not yet known (0, NaN) renders everything once; the caller
  // measures a row and asks again.
  if (n === 0 || !(rowHeight > 0) || !Number.isFinite(rowHeight)) return { first: 0, end: n, padTop: 0, padBottom: 0 }
  const top = Number.isFinite(scrollTop) && scrollTop > 0 ? scrollTop : 0
  const view = Number.isFinite(viewHeight) && viewHeight > 0 ? viewHeight : 0
  const extra = Number.isFinite(overscan) && overscan > 0 ? Math.floor(overscan) : 0
  const firstSeen = clampInt(top / rowHeight, 0, n - 1)
  const endSeen = clampInt(Math.ceil((top + view) / rowHeight), firstSeen + 1, n)
  const first = Math.max(0, firstSeen - extra)
  const end = Math.min(n, endSeen + extra)
  return { first, end, padTop: first * rowHeight, padBottom: (n - end) * rowHeight }
}
