// The layout faults of what a page shows, found inside the page (pass
// layoutFaults to page.evaluate; it must not reference anything outside
// itself). Each fault is a line naming the element and its text:
//
//  - "overflows": a button, tab or title, or something inside one, whose
//    content is wider than its box (scrollWidth > clientWidth): a label cut
//    with an ellipsis, or one running out of its box;
//  - "wraps": a one-line control whose text takes two lines or more, or a
//    line of code that the box breaks in two;
//  - "splits": a text of parts joined by " · " broken inside a part;
//  - "cuts its placeholder": a field too narrow for its placeholder;
//  - "reads like": two texts of one list, each cut with an ellipsis, that
//    show the same;
//  - "misaligned": tiles side by side whose first lines start at different
//    heights;
//  - "unbalanced": a row of items wrapped into rows of unequal length
//    (7 + 2 where 5 + 4 would do);
//  - "hidden" / "covered": an enabled control that, scrolled into view as
//    far as its scroll areas allow, is still cut by one of them or by the
//    window, or whose centre another element takes.
//
// The selectors: `scope` the elements to look inside; `oneLine`, `titles`
// the one-line controls and the titles; `cut` what may be cut with an
// ellipsis when it does not fit; `code` boxes of code, one line of code per
// line; `parts` texts whose parts keep together; `placeholders` fields
// whose placeholder must show whole; `aligned` the first lines of tiles;
// `balanced` rows of items that may wrap.
export function layoutFaults({
  scope, oneLine, titles, cut = '', code = '', parts = '', placeholders = '', aligned = '', balanced = '',
}) {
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
  // The boxes of a piece of a text node, empty ones left out.
  const rectsOf = (node, start, end) => {
    const range = document.createRange();
    range.setStart(node, start);
    range.setEnd(node, end);
    return [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
  };
  // Lines taken by boxes of text: boxes whose vertical extents do not
  // overlap lie on separate lines.
  const lineCount = (rects) => {
    let lines = 0;
    let bottom = -Infinity;
    for (const r of [...rects].sort((a, b) => a.top - b.top)) {
      if (r.top >= bottom - 1) {
        lines += 1;
        bottom = r.bottom;
      } else {
        bottom = Math.max(bottom, r.bottom);
      }
    }
    return lines;
  };
  // The characters of the text inside `e`, each with its text node and its
  // box (null when it draws nothing), in the order of the text.
  const characters = (e) => {
    const out = [];
    const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      let i = 0;
      for (const ch of n.textContent) {
        out.push({ ch, node: n, rect: rectsOf(n, i, i + ch.length)[0] ?? null });
        i += ch.length;
      }
    }
    return out;
  };
  const measure = document.createElement('canvas').getContext('2d');
  const textWidth = (text, s) => {
    measure.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    return measure.measureText(text).width;
  };
  // What an element cut with an ellipsis shows: its characters that stand
  // inside every box that cuts them, with "…" where a box cuts; null when
  // nothing in it is cut.
  const visibleText = (e) => {
    const boxes = [e, ...e.querySelectorAll('*')].filter((x) => shown(x) && style(x).textOverflow === 'ellipsis'
      && x.scrollWidth > x.clientWidth + 1);
    if (boxes.length === 0) return null;
    let out = '';
    const ended = new Set();
    for (const c of characters(e)) {
      const box = boxes.filter((b) => b.contains(c.node)).pop();
      if (!box) {
        out += c.ch;
        continue;
      }
      if (ended.has(box)) continue;
      const s = style(box);
      const b = box.getBoundingClientRect();
      const end = b.left + box.clientLeft + box.clientWidth - parseFloat(s.paddingRight) - textWidth('…', s);
      if (!c.rect || c.rect.right <= end + 0.5) {
        out += c.ch;
      } else {
        out += '…';
        ended.add(box);
      }
    }
    return out.replace(/\s+/g, ' ').trim();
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
    const lines = lineCount(rects);
    if (lines > 1) add('wraps', e, ` (${lines} lines)`);
  }

  // Lines of code broken in two: each line of the text must take one line
  // of the box (a box of code scrolls sideways instead).
  for (const e of inside) {
    if (code === '' || !shown(e) || !e.matches(code)) continue;
    const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    let number = 0;
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      let start = 0;
      for (const line of n.textContent.split('\n')) {
        number += 1;
        if (line.trim() !== '' && lineCount(rectsOf(n, start, start + line.length)) > 1) {
          add('wraps', e, ` (line ${number} of its code: "${line.trim().slice(0, 40)}")`);
        }
        start += line.length + 1;
      }
      number -= 1;
    }
  }

  // Texts of parts joined by " · ": a line may end only between two parts.
  for (const e of inside) {
    if (parts === '' || !shown(e) || !e.matches(parts)) continue;
    const chars = characters(e);
    let bottom = -Infinity;
    chars.forEach((c, i) => {
      if (!c.rect) return;
      if (c.rect.top < bottom - 1) {
        bottom = Math.max(bottom, c.rect.bottom);
        return;
      }
      const before = chars.slice(0, i).map((x) => x.ch).join('').trimEnd();
      const after = chars.slice(i).map((x) => x.ch).join('').trimStart();
      if (bottom !== -Infinity && !before.endsWith('·') && !after.startsWith('·')) {
        add('splits', e, ` (a line starts at "${after.slice(0, 16)}")`);
      }
      bottom = c.rect.bottom;
    });
  }

  // Fields too narrow for their placeholder.
  for (const e of inside) {
    if (placeholders === '' || !shown(e) || !e.matches(placeholders) || e.value !== '' || !e.placeholder) continue;
    const s = style(e);
    const room = e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    const need = textWidth(e.placeholder, getComputedStyle(e, '::placeholder'));
    if (need > room + 1) add('cuts its placeholder', e, ` (${Math.ceil(need)} px in ${Math.floor(room)} px)`);
  }

  // Cut texts of one list that read the same. A list is the nearest box
  // holding two or more of the texts that may be cut.
  if (cut !== '') {
    const lists = new Map();
    for (const e of inside) {
      if (!shown(e) || !e.matches(cut)) continue;
      const seen = visibleText(e);
      if (seen === null) continue;
      let list = e.parentElement;
      while (list && list.querySelectorAll(cut).length < 2) list = list.parentElement;
      if (!list) continue;
      if (!lists.has(list)) lists.set(list, []);
      const same = lists.get(list).find((x) => x.seen === seen);
      if (same) add('reads like', e, ` another: both show "${seen}" (the other ${name(same.e)})`);
      lists.get(list).push({ e, seen });
    }
  }

  // Tiles side by side (one top) whose first lines start at different
  // heights inside them.
  if (aligned !== '') {
    const rows = new Map();
    for (const e of inside) {
      if (!shown(e) || !e.matches(aligned)) continue;
      const tile = e.parentElement.getBoundingClientRect();
      const key = Math.round(tile.top);
      if (!rows.has(key)) rows.set(key, []);
      rows.get(key).push({ e, offset: e.getBoundingClientRect().top - tile.top });
    }
    for (const row of rows.values()) {
      const offsets = row.map((x) => x.offset);
      if (Math.max(...offsets) - Math.min(...offsets) > 1) {
        add('misaligned', row[0].e, ` (first lines ${offsets.map((o) => `${Math.round(o)} px`).join(', ')} below the tops)`);
      }
    }
  }

  // Items wrapped into rows that differ by more than one item.
  for (const e of inside) {
    if (balanced === '' || !shown(e) || !e.matches(balanced)) continue;
    const rows = [];
    for (const child of e.children) {
      if (!shown(child)) continue;
      const top = child.getBoundingClientRect().top;
      const row = rows.find((r) => Math.abs(r.top - top) <= 1);
      if (row) row.n += 1;
      else rows.push({ top, n: 1 });
    }
    const counts = rows.map((r) => r.n);
    if (counts.length > 1 && Math.max(...counts) - Math.min(...counts) > 1) add('unbalanced', e, ` (${counts.join(' + ')})`);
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
