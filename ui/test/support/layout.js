// The layout faults of what a page shows, found inside the page (pass
// layoutFaults to page.evaluate; it must not reference anything outside
// itself). Each fault is a line naming the element and its text:
//
//  - "overflows": a button, tab or title, or something inside one, whose
//    content is wider than its box (scrollWidth > clientWidth): a label cut
//    with an ellipsis, or one running out of its box;
//  - "wraps": a one-line control whose text takes two lines or more, a line
//    of code that the box breaks in two, or a text of parts meant for one
//    line that shows more than one;
//  - "splits": a text of parts joined by " · " broken inside a part;
//  - "ends a line with a separator": a text of parts with a line that ends
//    with its "·";
//  - "hides its first part": a text of parts for one line that does not show
//    its first part whole;
//  - "breaks after a hyphen": a title with a line that ends with a hyphen;
//  - "leaves a character alone": a title with a line of one character;
//  - "cuts its placeholder": a field too narrow for its placeholder;
//  - "reads like": two texts of one list, each cut with an ellipsis, that
//    show the same;
//  - "misaligned": tiles side by side whose first lines, or whose parts of
//    one kind, start at different heights;
//  - "unbalanced": a row of items wrapped into rows of unequal length
//    (7 + 2 where 5 + 4 would do);
//  - "cuts text at a corner": a rounded box whose corner leaves part of a
//    character of its text outside it;
//  - "squeezed": a box whose text takes more than three lines, narrower than
//    the window less its margins, or a box that reaches into its margins;
//  - "off-centre": an item whose icon is not centred on its label's line;
//  - "hidden" / "covered": an enabled control that, scrolled into view as
//    far as its scroll areas allow, is still cut by one of them or by the
//    window, or whose centre another element takes.
//
// Text counts as shown where it draws inside every box that hides what
// overflows it (up to the nearest box that scrolls): a line that its box
// hides on purpose (parts that give way) is no line.
//
// The selectors: `scope` the elements to look inside; `oneLine`, `titles`
// the one-line controls and the titles; `cut` what may be cut with an
// ellipsis when it does not fit; `code` boxes of code, one line of code per
// line; `parts` texts whose parts keep together; `fitted` texts of parts
// that keep to one line, their last parts giving way; `placeholders` fields
// whose placeholder must show whole; `aligned` the first lines of tiles, or
// a list of selectors each naming one kind of part of the tiles; `balanced`
// rows of items that may wrap; `rounded` rounded boxes of text; `widens`
// boxes that widen for a long text, up to the window less `margin` px on
// each side; `centred` items whose icon stands centred on their label.
export function layoutFaults({
  scope, oneLine, titles, cut = '', code = '', parts = '', fitted = '', placeholders = '', aligned = '', balanced = '',
  rounded = '', widens = '', margin = 0, centred = '',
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
  // The boxes that hide what `el` draws beyond them: each as the edges of its
  // content on the axes it hides. Up to the nearest box that scrolls: what
  // lies out of its view is scrolled away, not hidden.
  const clips = new Map();
  const clipsOf = (el) => {
    if (!clips.has(el)) {
      const list = [];
      for (let a = el; a && a !== document.documentElement; a = a.parentElement) {
        const s = style(a);
        if (['auto', 'scroll'].includes(s.overflowX) || ['auto', 'scroll'].includes(s.overflowY)) break;
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        const b = a.getBoundingClientRect();
        list.push({
          x: s.overflowX !== 'visible', y: s.overflowY !== 'visible',
          left: b.left + a.clientLeft, top: b.top + a.clientTop,
          right: b.left + a.clientLeft + a.clientWidth, bottom: b.top + a.clientTop + a.clientHeight,
        });
      }
      clips.set(el, list);
    }
    return clips.get(el);
  };
  // Whether a box of text draws inside every box that hides what overflows it (its centre does).
  const drawn = (rect, el) => {
    const x = (rect.left + rect.right) / 2;
    const y = (rect.top + rect.bottom) / 2;
    return clipsOf(el).every((c) => (!c.x || (x >= c.left && x <= c.right)) && (!c.y || (y >= c.top && y <= c.bottom)));
  };
  // The characters of the text inside `e`, each with its text node, its box
  // (null when it draws nothing) and whether it shows (draws inside every
  // box that hides what overflows it), in the order of the text.
  const characters = (e) => {
    const out = [];
    const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      // Text drawn hidden only holds its place (a tile's pair title).
      if (style(n.parentElement).visibility === 'hidden') continue;
      let i = 0;
      for (const ch of n.textContent) {
        const rect = rectsOf(n, i, i + ch.length)[0] ?? null;
        out.push({ ch, node: n, rect, seen: rect !== null && drawn(rect, n.parentElement) });
        i += ch.length;
      }
    }
    return out;
  };
  // The lines a text shows, in the order of the text: its characters that
  // show, grouped where their boxes overlap in height.
  const shownLines = (e) => {
    const lines = [];
    let bottom = -Infinity;
    for (const c of characters(e)) {
      if (!c.seen) continue;
      if (c.rect.top >= bottom - 1) {
        lines.push([]);
        bottom = c.rect.bottom;
      } else {
        bottom = Math.max(bottom, c.rect.bottom);
      }
      lines[lines.length - 1].push(c);
    }
    return lines.map((l) => ({ chars: l, text: l.map((c) => c.ch).join('').trim() }));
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

  // Texts of parts for one line: one line shown, its first part in it; and
  // no text of parts with a line that ends with its separator.
  for (const e of inside) {
    if (fitted === '' || !shown(e) || !e.matches(fitted)) continue;
    const lines = shownLines(e);
    if (lines.length > 1) add('wraps', e, ` (${lines.length} lines: "${lines.map((l) => l.text).join('" / "')}")`);
    const chars = characters(e);
    const end = chars.findIndex((c) => c.ch === '·');
    const head = (end < 0 ? chars : chars.slice(0, end)).filter((c) => c.ch.trim() !== '');
    if (head.some((c) => !c.seen)) add('hides its first part', e, ` (shows "${head.filter((c) => c.seen).map((c) => c.ch).join('')}")`);
  }
  for (const e of inside) {
    if (!shown(e) || !((parts !== '' && e.matches(parts)) || (fitted !== '' && e.matches(fitted)))) continue;
    for (const line of shownLines(e)) {
      if (line.text.endsWith('·')) add('ends a line with a separator', e, ` ("${line.text.slice(-24)}")`);
    }
  }

  // Titles broken right after a hyphen, or with a line of one character.
  for (const e of inside) {
    if (!shown(e) || !e.matches(titles)) continue;
    const lines = shownLines(e);
    if (lines.length < 2) continue;
    lines.slice(0, -1).forEach((line) => {
      if (/[-\u2010]$/.test(line.text)) add('breaks after a hyphen', e, ` (a line ends at "${line.text.slice(-16)}")`);
    });
    for (const line of lines) {
      if ([...line.text.replace(/\s+/g, '')].length === 1) add('leaves a character alone', e, ` (a line holds only "${line.text}")`);
    }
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

  // Tiles side by side (one top) whose first lines, or whose parts of one
  // kind, start at different heights inside them.
  for (const kind of [].concat(aligned).filter((a) => a !== '')) {
    const rows = new Map();
    for (const e of inside) {
      if (!shown(e) || !e.matches(kind)) continue;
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

  // Rounded boxes of text: every character's box inside the rounded edge
  // of the box's padding (radii scaled down together where adjacent ones
  // would overlap, as they are drawn).
  for (const e of inside) {
    if (rounded === '' || !shown(e) || !e.matches(rounded)) continue;
    const s = style(e);
    const b = e.getBoundingClientRect();
    const radius = (value) => {
      const [x, y = x] = value.split(' ');
      const length = (v, size) => (v.endsWith('%') ? (parseFloat(v) * size) / 100 : parseFloat(v) || 0);
      return { x: length(x, b.width), y: length(y, b.height) };
    };
    const r = {
      tl: radius(s.borderTopLeftRadius), tr: radius(s.borderTopRightRadius),
      bl: radius(s.borderBottomLeftRadius), br: radius(s.borderBottomRightRadius),
    };
    const f = Math.min(1, b.width / (r.tl.x + r.tr.x), b.width / (r.bl.x + r.br.x),
      b.height / (r.tl.y + r.bl.y), b.height / (r.tr.y + r.br.y));
    const bw = { t: parseFloat(s.borderTopWidth), r: parseFloat(s.borderRightWidth), b: parseFloat(s.borderBottomWidth), l: parseFloat(s.borderLeftWidth) };
    const box = { left: b.left + bw.l, top: b.top + bw.t, right: b.right - bw.r, bottom: b.bottom - bw.b };
    // Each corner: its centre and radii inside the border, and on which side of the centre it lies.
    const corners = [
      { rx: r.tl.x * f - bw.l, ry: r.tl.y * f - bw.t, sx: -1, sy: -1 },
      { rx: r.tr.x * f - bw.r, ry: r.tr.y * f - bw.t, sx: 1, sy: -1 },
      { rx: r.bl.x * f - bw.l, ry: r.bl.y * f - bw.b, sx: -1, sy: 1 },
      { rx: r.br.x * f - bw.r, ry: r.br.y * f - bw.b, sx: 1, sy: 1 },
    ].filter((c) => c.rx > 0 && c.ry > 0).map((c) => ({
      ...c,
      cx: c.sx < 0 ? box.left + c.rx : box.right - c.rx,
      cy: c.sy < 0 ? box.top + c.ry : box.bottom - c.ry,
    }));
    const within = (x, y) => corners.every((c) => {
      const dx = (x - c.cx) * c.sx;
      const dy = (y - c.cy) * c.sy;
      if (dx <= 0 || dy <= 0) return true;
      return (dx / c.rx) ** 2 + (dy / c.ry) ** 2 <= 1.02;
    });
    for (const c of characters(e)) {
      if (!c.seen || c.ch.trim() === '') continue;
      const q = c.rect;
      if (![[q.left, q.top], [q.right, q.top], [q.left, q.bottom], [q.right, q.bottom]].every(([x, y]) => within(x, y))) {
        add('cuts text at a corner', e, ` ("${c.ch}" at ${Math.round(q.left - b.left)}, ${Math.round(q.top - b.top)} px)`);
        break;
      }
    }
  }

  // Boxes that widen for a long text: more than three lines only at the
  // window's width less the margins.
  for (const e of inside) {
    if (widens === '' || !shown(e) || !e.matches(widens)) continue;
    const lines = shownLines(e).length;
    const b = e.getBoundingClientRect();
    const room = window.innerWidth - 2 * margin;
    if (lines > 3 && b.width < room - 1) add('squeezed', e, ` (${lines} lines in ${Math.round(b.width)} px of ${Math.round(room)} px)`);
    if (b.left < margin - 1 || b.right > window.innerWidth - margin + 1) {
      add('squeezed', e, ` (out of its margins: from ${Math.round(b.left)} to ${Math.round(b.right)} px)`);
    }
  }

  // Items with an icon: the icon's centre on the centre of the label's first line.
  for (const e of inside) {
    if (centred === '' || !shown(e) || !e.matches(centred)) continue;
    const icon = e.querySelector('svg');
    const first = characters(e).find((c) => c.seen && c.ch.trim() !== '');
    if (!icon || !first) continue;
    const i = icon.getBoundingClientRect();
    const off = (i.top + i.bottom) / 2 - (first.rect.top + first.rect.bottom) / 2;
    if (Math.abs(off) > 1) add('off-centre', e, ` (its icon ${Math.abs(off).toFixed(1)} px ${off < 0 ? 'above' : 'below'} the label's centre)`);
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
