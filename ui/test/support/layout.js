// The layout faults of what a page shows, found inside the page (pass
// layoutFaults to page.evaluate; it must not reference anything outside
// itself). Three kinds, each a line naming the element and its text:
//
//  - "overflows": a button, tab or title, or something inside one, whose
//    content is wider than its box (scrollWidth > clientWidth): a label cut
//    with an ellipsis, or one running out of its box;
//  - "wraps": a one-line control whose text takes two lines or more;
//  - "hidden" / "covered": an enabled control that, scrolled into view as
//    far as its scroll areas allow, is still cut by one of them or by the
//    window, or whose centre another element takes.
//
// `scope`: the elements to look inside; `oneLine`, `titles`: selectors of
// the one-line controls and of the titles; `cut`: a selector of what is
// meant to be cut with an ellipsis when it does not fit.
export function layoutFaults({ scope, oneLine, titles, cut = '' }) {
  const faults = [];
  const roots = [...document.querySelectorAll(scope)];
  const inside = roots.flatMap((r) => [r, ...r.querySelectorAll('*')]);
  const style = (e) => getComputedStyle(e);
  const shown = (e) => e.getClientRects().length > 0 && style(e).visibility !== 'hidden';
  const name = (e) => {
    const cls = typeof e.className === 'string' && e.className.trim() !== '' ? `.${e.className.trim().split(/\s+/).join('.')}` : '';
    const text = (e.innerText || e.getAttribute('title') || e.getAttribute('placeholder') || '').replace(/\s+/g, ' ').trim();
    return `${e.tagName.toLowerCase()}${cls} "${text.slice(0, 48)}"`;
  };
  const add = (kind, e, more = '') => {
    const line = `${kind}: ${name(e)}${more}`;
    if (!faults.includes(line)) faults.push(line);
  };

  // Content wider than its box, in the element or below it (pictures and
  // avatars excepted: their edges are drawn on purpose).
  for (const e of inside) {
    if (!shown(e) || !e.matches(`${oneLine}, ${titles}`)) continue;
    for (const x of [e, ...e.querySelectorAll('*')]) {
      if (x.closest('svg, .avatar') || !shown(x) || (cut !== '' && x.matches(cut))) continue;
      if (x.scrollWidth > x.clientWidth + 1) add('overflows', e, x === e ? '' : ` (in ${name(x)})`);
    }
  }

  // Lines of text inside a one-line control: text pieces whose vertical
  // extents do not overlap lie on separate lines.
  for (const e of inside) {
    if (!shown(e) || !e.matches(oneLine)) continue;
    const rects = [];
    const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      // A count or mark laid over the control's corner is no line of its text.
      if (n.textContent.trim() === '' || style(n.parentElement).position === 'absolute') continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) if (r.width > 0 && r.height > 0) rects.push(r);
    }
    rects.sort((a, b) => a.top - b.top);
    let lines = 0;
    let bottom = -Infinity;
    for (const r of rects) {
      if (r.top >= bottom - 1) {
        lines += 1;
        bottom = r.bottom;
      } else {
        bottom = Math.max(bottom, r.bottom);
      }
    }
    if (lines > 1) add('wraps', e, ` (${lines} lines)`);
  }

  // Enabled controls, each scrolled into view, then held against the window
  // and every box that clips it.
  const controls = inside.filter((e) => e.matches(
    'button:not(:disabled), input:not(:disabled):not([type="hidden"]), select:not(:disabled), textarea:not(:disabled), a[href], label.switch',
  ) && shown(e));
  for (const e of controls) {
    const box0 = e.getBoundingClientRect();
    if (box0.width < 1 || box0.height < 1) continue;
    e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const r = e.getBoundingClientRect();
    const cut = [];
    if (r.left < -1 || r.top < -1 || r.right > window.innerWidth + 1 || r.bottom > window.innerHeight + 1) cut.push('the window');
    for (let a = e.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const s = style(a);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const b = a.getBoundingClientRect();
      const left = b.left + a.clientLeft;
      const top = b.top + a.clientTop;
      const clipsX = s.overflowX !== 'visible' && (r.left < left - 1 || r.right > left + a.clientWidth + 1);
      const clipsY = s.overflowY !== 'visible' && (r.top < top - 1 || r.bottom > top + a.clientHeight + 1);
      if (clipsX || clipsY) cut.push(name(a));
    }
    if (cut.length > 0) {
      add('hidden', e, ` (cut by ${cut.join(', ')})`);
      continue;
    }
    const x = Math.min(Math.max(r.left + r.width / 2, 0), window.innerWidth - 1);
    const y = Math.min(Math.max(r.top + r.height / 2, 0), window.innerHeight - 1);
    const top = document.elementFromPoint(x, y);
    if (top && top !== e && !e.contains(top) && !top.contains(e) && !(e.tagName === 'INPUT' && e.labels && [...e.labels].some((l) => l.contains(top)))) {
      add('covered', e, ` (by ${name(top)})`);
    }
  }
  return faults;
}
