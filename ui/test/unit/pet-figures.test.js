// The pet drawings rendered to static markup: the coordinates, colours,
// classes and gradient ids that the look, mood, pose, facing and growth
// choose. What only the style sheet decides (pivots, hiding, reduced motion)
// is checked in the browser (test/page/pet.test.js).
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import { loadJsx, parseMarkup, find, findAll, is, classes, inside, textOf } from '../support/markup.js';

let pet;
before(async () => { pet = await loadJsx('src/pet/index.js'); });

const look = (changes = {}) => ({ species: 'cat', body: null, head: 'light', eyes: '#2fd4ff', accessory: 'none', ...changes });

function figure(props = {}) {
  return parseMarkup(pet.render(pet.h(pet.PetFigure, { pose: 'idle', prop: 'none', facing: 1, look: look(), ...props })));
}

const svgOf = (tree) => find(tree, 'svg');
const headOf = (tree) => find(tree, '.pet-head');
const facePlate = (tree) => find(tree, { tag: 'rect', x: 15, y: 20, width: 90, height: 62 });

// The gradient a `url(#id)` value names, looked up in the same drawing.
function gradient(tree, url) {
  const id = /^url\(#(.+)\)$/.exec(url)?.[1];
  assert.ok(id, `${url} is a gradient reference`);
  const g = find(tree, { id });
  assert.ok(g, `gradient ${id} exists`);
  return g;
}

describe('starPath and mouthPath', () => {
  test('the star of the star species', () => {
    assert.equal(pet.starPath(60, 96, 46, 24),
      'M60.0 50.0 L74.1 76.6 L103.7 81.8 L82.8 103.4 L87.0 133.2 L60.0 120.0 L33.0 133.2 L37.2 103.4 L16.3 81.8 L45.9 76.6 Z');
  });
  test('every coordinate has exactly one decimal', () => {
    assert.match(pet.starPath(0, 0, 1, 0.5), /^M(-?\d+\.\d -?\d+\.\d)( L-?\d+\.\d -?\d+\.\d){9} Z$/);
  });
  const mouths = [
    { mood: 'sad', y: 106, want: 'M54 110 q6 -5 12 0' },
    { mood: 'sick', y: 100, want: 'M54 104 q6 -5 12 0' },
    { mood: 'happy', y: 106, want: 'M52 106 q8 9 16 0' },
    { mood: 'normal', y: 106, want: 'M54 106 q6 5 12 0' },
    { mood: 'unknown', y: 90, want: 'M54 90 q6 5 12 0' },
  ];
  for (const c of mouths) test(`mouth ${c.mood} at ${c.y}`, () => assert.equal(pet.mouthPath(c.mood, c.y), c.want));
});

describe('the frame of a figure', () => {
  test('view box, size, classes, shadow and drawing order', () => {
    const tree = figure({ pose: 'walk', growth: 'stage-baby' });
    const svg = svgOf(tree);
    assert.deepEqual(classes(svg), ['pet-svg', 'pose-walk', 'stage-baby']);
    assert.equal(svg.attrs.viewBox, '0 -44 120 184');
    assert.equal(svg.attrs.width, '120');
    assert.equal(svg.attrs.height, '184');
    const shadow = find(tree, '.pet-shadow');
    assert.deepEqual({ ...shadow.attrs, class: undefined }, { class: undefined, cx: '60', cy: '134', rx: '30', ry: '5', fill: '#000000', opacity: '0.28' });
    const jump = find(tree, '.pet-jump');
    const order = jump.children.map((c) => classes(c)[0] ?? c.tag);
    assert.deepEqual(order, ['pet-tail', 'pet-legs', 'pet-bob', 'pet-prop']);
  });

  const facings = [
    { facing: 1, want: 'transform:scaleX(1)' },
    { facing: -1, want: 'transform:scaleX(-1)' },
  ];
  for (const c of facings) {
    test(`facing ${c.facing} mirrors the whole drawing, props and letters with it`, () => {
      for (const [pose, prop, part] of [['carry', 'camera', '.pet-prop'], ['sleep', 'none', '.pet-zzz'], ['ask', 'none', '.pet-mark']]) {
        const tree = figure({ pose, prop, facing: c.facing });
        assert.equal(svgOf(tree).attrs.style, c.want);
        assert.ok(inside(find(tree, part), svgOf(tree)), `${part} is inside the mirrored drawing`);
      }
    });
  }

  test('the egg is never mirrored', () => {
    const tree = parseMarkup(pet.render(pet.h(pet.PetEgg, { cracking: false, look: look(), facing: -1 })));
    assert.equal(svgOf(tree).attrs.style, undefined);
    assert.deepEqual(classes(svgOf(tree)), ['pet-svg', 'pet-egg']);
  });

  test('the prop group is always there, shown only with a prop', () => {
    const none = find(figure({ prop: 'none' }), '.pet-prop');
    assert.deepEqual(classes(none), ['pet-prop']);
    assert.equal(none.children.length, 0);
    for (const prop of ['envelope', 'box', 'camera']) assert.deepEqual(classes(find(figure({ prop }), '.pet-prop')), ['pet-prop', 'show']);
  });

  const props = [
    { prop: 'envelope', part: { tag: 'rect', x: 36, y: -34, width: 48, height: 32, fill: '#ffffff' }, marks: ['.pet-envelope', '.pet-flap'] },
    { prop: 'box', part: { tag: 'rect', x: 38, y: -36, width: 44, height: 34, fill: '#d9a066' }, marks: [] },
    { prop: 'camera', part: { tag: 'circle', class: 'pet-flash', cx: 76, cy: -25, r: 3, fill: '#fff6a8' }, marks: [] },
  ];
  for (const c of props) {
    test(`the ${c.prop} is held over the head`, () => {
      const group = find(figure({ prop: c.prop, pose: 'carry' }), '.pet-prop');
      assert.ok(find(group, c.part), JSON.stringify(c.part));
      for (const mark of c.marks) assert.ok(find(group, mark), mark);
    });
  }

  test('the envelope seal follows the body colour', () => {
    const seal = find(find(figure({ prop: 'envelope', look: look({ body: ['#112233', '#445566'] }) }), '.pet-prop'), { tag: 'circle', cx: 60, cy: -16 });
    assert.equal(seal.attrs.style, 'fill:#112233');
  });

  test('sleep letters and the ask mark', () => {
    const letters = find(figure({ pose: 'sleep' }), '.pet-zzz');
    assert.equal(letters.attrs.fill, '#9aa0c8');
    assert.deepEqual(letters.children.map((t) => [t.attrs.x, t.attrs.y, t.attrs['font-size'], textOf(t)]),
      [['92', '16', '12', 'z'], ['100', '4', '15', 'z'], ['110', '-10', '18', 'Z']]);
    const mark = find(figure({ pose: 'ask' }), '.pet-mark');
    assert.deepEqual([mark.attrs.x, mark.attrs.y, mark.attrs['font-size'], mark.attrs.fill, textOf(mark)], ['98', '12', '26', '#f9a825', '!']);
    for (const pose of ['idle', 'walk', 'wave']) {
      assert.equal(find(figure({ pose }), '.pet-zzz'), null);
      assert.equal(find(figure({ pose }), '.pet-mark'), null);
    }
  });
});

describe('growth sparkles', () => {
  const cases = [
    { growth: 'stage-adult form-star', want: 5 },
    { growth: 'form-star stage-adult', want: 5 },
    { growth: 'stage-adult form-normal', want: 0 },
    { growth: 'stage-adult form-grumpy', want: 0 },
    { growth: 'stage-adult form-starry', want: 0, why: 'only the whole class counts' },
    { growth: '', want: 0 },
  ];
  for (const c of cases) {
    test(`"${c.growth}" gives ${c.want}${c.why ? ` (${c.why})` : ''}`, () => {
      const tree = figure({ growth: c.growth });
      const group = find(tree, '.growth-sparkles');
      assert.equal(group ? findAll(group, is('.growth-sparkle')).length : 0, c.want);
      if (group) {
        assert.equal(group.attrs['aria-hidden'], 'true');
        const placed = group.children.map((g) => g.attrs.transform);
        assert.deepEqual(placed, ['translate(18 40) scale(1)', 'translate(104 30) scale(0.8)', 'translate(96 100) scale(0.7)',
          'translate(12 96) scale(0.9)', 'translate(60 -6) scale(0.75)']);
        const delays = findAll(group, is('.growth-sparkle')).map((p) => p.attrs.style);
        assert.deepEqual(delays, ['animation-delay:0s', 'animation-delay:0.45s', 'animation-delay:0.9s', 'animation-delay:1.35s', 'animation-delay:1.8s']);
        assert.equal(findAll(group, is('.growth-sparkle'))[0].attrs.fill, '#ffd54a');
      }
    });
  }
});

describe('colours and gradient ids', () => {
  test('a null body follows the theme accents, in the figure and the egg', () => {
    const tree = figure({ look: look({ body: null }) });
    const stops = gradient(tree, find(tree, '.pet-arm-l').attrs.fill).children.map((s) => s.attrs.style);
    assert.deepEqual(stops, ['stop-color:var(--accent)', 'stop-color:var(--accent-2)']);
    const egg = parseMarkup(pet.render(pet.h(pet.PetEgg, { look: look({ body: null }) })));
    const spots = findAll(find(egg, '.pet-egg-body'), is('circle')).map((c) => c.attrs.style);
    assert.deepEqual(spots, ['fill:var(--accent)', 'fill:var(--accent-2)', 'fill:var(--accent)']);
  });

  test('a body pair colours the body gradient and the egg', () => {
    const tree = figure({ look: look({ body: ['#4fc3f7', '#4361ee'] }) });
    const g = gradient(tree, find(tree, '.pet-arm-r').attrs.fill);
    assert.deepEqual([g.attrs.x1, g.attrs.y1, g.attrs.x2, g.attrs.y2], ['0', '0', '1', '1']);
    assert.deepEqual(g.children.map((s) => s.attrs.style), ['stop-color:#4fc3f7', 'stop-color:#4361ee']);
    const tail = find(find(tree, '.pet-tail'), 'path');
    assert.equal(tail.attrs.style, 'stroke:#4361ee');
    const egg = parseMarkup(pet.render(pet.h(pet.PetEgg, { cracking: true, look: look({ body: ['#ff7a59', '#ff4f8b'] }) })));
    assert.deepEqual(findAll(egg, is('circle')).map((c) => [c.attrs.style, c.attrs.opacity]),
      [['fill:#ff7a59', '0.8'], ['fill:#ff4f8b', '0.8'], ['fill:#ff7a59', '0.6']]);
    assert.ok(find(egg, { d: 'M30 96 l10 -6 l8 8 l9 -9 l8 8 l10 -8 l9 6 l6 -3' }), 'the crack while cracking');
    assert.deepEqual(classes(svgOf(egg)), ['pet-svg', 'pet-egg', 'cracking']);
  });

  test('the eye gradient', () => {
    const tree = figure({ look: look({ eyes: '#ff5fa2' }) });
    const g = gradient(tree, find(tree, '.pet-eye').attrs.fill);
    assert.deepEqual([g.tag, g.attrs.cx, g.attrs.cy, g.attrs.r], ['radialGradient', '0.5', '0.4', '0.6']);
    assert.deepEqual(g.children.map((s) => [s.attrs.offset, s.attrs['stop-color'], s.attrs['stop-opacity']]),
      [['0', '#ffffff', undefined], ['0.35', '#ff5fa2', '0.75'], ['1', '#ff5fa2', undefined]]);
  });

  test('figures on one page keep their own gradients', () => {
    const { h } = pet;
    const page = parseMarkup(pet.render(h('div', null,
      h(pet.PetFigure, { look: look({ body: ['#111111', '#222222'] }) }),
      h(pet.PetFigure, { look: look({ body: ['#333333', '#444444'] }) }),
      h(pet.PetFigure, { look: look({ species: 'blackcat' }) }),
      h(pet.PetFigure, { look: look({ species: 'spitz' }) }),
      h(pet.PetEgg, {}),
      h(pet.PetEgg, {}))));
    const ids = findAll(page, (n) => n.tag.endsWith('Gradient')).map((g) => g.attrs.id);
    // Body and eye gradients of four figures, the cat's fur and shine, the spitz's fur, two eggs.
    assert.equal(ids.length, 2 * 4 + 2 + 1 + 2);
    assert.equal(new Set(ids).size, ids.length, `distinct ids: ${ids.join(' ')}`);
    for (const id of ids) assert.match(id, /^[A-Za-z0-9_-]+$/, 'safe inside url(#…)');
    assert.ok(ids.some((id) => id.startsWith('catfur')) && ids.some((id) => id.startsWith('catshine')) && ids.some((id) => id.startsWith('spitzfur')));
    assert.equal(ids.filter((id) => id.startsWith('egg')).length, 2);
    // Each drawing refers only to its own gradients.
    for (const svg of findAll(page, is('svg'))) {
      const own = new Set(findAll(svg, (n) => n.tag.endsWith('Gradient')).map((g) => g.attrs.id));
      const refs = findAll(svg, () => true).flatMap((n) => Object.values(n.attrs)).flatMap((v) => [...v.matchAll(/url\(#([^)]+)\)/g)].map((m) => m[1]));
      assert.ok(refs.length > 0);
      for (const ref of refs) assert.ok(own.has(ref), `${ref} is defined in its own drawing`);
    }
  });
});

describe('the classic figure', () => {
  const ears = {
    cat: [{ tag: 'path', d: 'M24 40 L29 6 L52 27 Z' }, { tag: 'path', d: 'M90 32 L87.5 15 L76 26 Z' }],
    bunny: [{ tag: 'ellipse', cx: 40, cy: 4, rx: 9, ry: 24, transform: 'rotate(-10 40 4)' }, { tag: 'ellipse', cx: 80, cy: 6, rx: 4.5, ry: 17, transform: 'rotate(10 80 6)' }],
    bear: [{ tag: 'circle', cx: 27, cy: 25, r: 13 }, { tag: 'circle', cx: 93, cy: 25, r: 6.5 }],
    robot: [{ tag: 'path', d: 'M60 21 V5' }, { tag: 'circle', class: 'pet-antenna', cx: 60, cy: 3, r: 5.5, fill: '#2fd4ff' }, { tag: 'rect', x: 103, y: 42, width: 8, height: 18 }],
    alien: [{ tag: 'path', d: 'M76 22 L88 2' }, { tag: 'circle', class: 'pet-antenna', cx: 89, cy: 1, r: 5, fill: '#9cff57' }],
  };
  const allEars = Object.values(ears).flat();

  for (const [species, shapes] of Object.entries(ears)) {
    test(`${species}: its own ears before the face plate, no others`, () => {
      const tree = figure({ look: look({ species }) });
      const head = headOf(tree);
      for (const s of shapes) assert.ok(find(head, s), `${species} has ${JSON.stringify(s)}`);
      for (const s of allEars.filter((e) => !shapes.includes(e))) assert.equal(find(head, s), null, `${species} lacks ${JSON.stringify(s)}`);
      assert.ok(head.children.indexOf(facePlate(tree)) >= shapes.length / 2, 'ears are drawn first');
    });
  }

  test('an unknown species is the classic figure with a plain face plate', () => {
    const tree = figure({ look: look({ species: 'dragon' }) });
    const head = headOf(tree);
    assert.equal(head.children[0], facePlate(tree), 'the face plate comes first: no ears');
    for (const s of allEars) assert.equal(find(head, s), null);
    assert.equal(facePlate(tree).attrs.rx, '30');
    assert.ok(find(tree, '.pet-tail') && find(tree, '.pet-legs'), 'the classic body');
  });

  test('the robot has the squarer plate and screen', () => {
    const robot = figure({ look: look({ species: 'robot' }) });
    assert.equal(facePlate(robot).attrs.rx, '18');
    assert.equal(find(robot, { tag: 'rect', x: 25, y: 31, fill: '#1a1c2e' }).attrs.rx, '10');
    assert.equal(find(figure(), { tag: 'rect', x: 25, y: 31, fill: '#1a1c2e' }).attrs.rx, '19');
  });

  const heads = [
    { head: 'light', plate: '#f6f7ff', outline: '#d6daf0', ear: '#eef0ff', inner: 'fill:var(--accent)' },
    { head: 'dark', plate: '#2a2d48', outline: '#3d4166', ear: '#33365a', inner: 'fill:var(--accent)' },
    { head: 'body', plate: 'url', outline: 'rgba(0,0,0,0.12)', ear: 'url', inner: 'fill:#ffffff' },
  ];
  for (const c of heads) {
    test(`head ${c.head}: face plate, outline and ears`, () => {
      const tree = figure({ look: look({ head: c.head }) });
      const plate = facePlate(tree);
      const outer = find(tree, { d: 'M24 40 L29 6 L52 27 Z' });
      const inner = find(tree, { d: 'M30 32 L32.5 15 L44 26 Z' });
      if (c.plate === 'url') {
        const body = find(tree, { tag: 'rect', x: 34, y: 74 }).attrs.fill;
        assert.equal(plate.attrs.fill, body);
        assert.equal(outer.attrs.fill, body);
      } else {
        assert.equal(plate.attrs.fill, c.plate);
        assert.equal(outer.attrs.fill, c.ear);
      }
      assert.equal(plate.attrs.stroke, c.outline);
      assert.equal(outer.attrs.stroke, c.outline);
      assert.equal(inner.attrs.style, c.inner);
    });
  }

  const moods = [
    { mood: 'normal', mouth: 'M55 64 q5 4 10 0', cheek: '#ff7aa8', sweat: false, brows: false },
    { mood: 'happy', mouth: 'M53 62 q7 7 14 0', cheek: '#ff7aa8', sweat: false, brows: false },
    { mood: 'sad', mouth: 'M55 67 q5 -4 10 0', cheek: '#ff7aa8', sweat: false, brows: true },
    { mood: 'sick', mouth: 'M55 67 q5 -4 10 0', cheek: '#8fd18f', sweat: true, brows: false },
  ];
  for (const c of moods) {
    test(`mood ${c.mood}: mouth, cheeks, sweat and brows`, () => {
      const tree = figure({ mood: c.mood, look: look({ eyes: '#3ddc84' }) });
      const mouth = find(tree, '.pet-mouth');
      assert.deepEqual([mouth.attrs.d, mouth.attrs.stroke, mouth.attrs['stroke-width']], [c.mouth, '#3ddc84', '2.2']);
      const cheeks = findAll(headOf(tree), (n) => n.tag === 'circle' && n.attrs.r === '4' && n.attrs.cy === '64');
      assert.deepEqual(cheeks.map((n) => [n.attrs.cx, n.attrs.fill, n.attrs.opacity]), [['33', c.cheek, '0.55'], ['87', c.cheek, '0.55']]);
      assert.equal(!!find(tree, '.pet-sweat'), c.sweat);
      assert.equal(!!find(tree, { d: 'M38 40 l12 3 M82 40 l-12 3' }), c.brows);
    });
  }

  test('body, clipboard, eyes, arms and legs', () => {
    const tree = figure();
    for (const shape of [
      { tag: 'rect', x: 34, y: 74, width: 52, height: 46, rx: 20 },
      { tag: 'rect', x: 46, y: 85, width: 28, height: 23, rx: 6, fill: '#ffffff', opacity: 0.9 },
      { tag: 'rect', x: 54, y: 82, width: 12, height: 6, rx: 2, fill: '#2a2d48' },
      { tag: 'rect', class: 'pet-eye', x: 39, y: 43, width: 13, height: 17, rx: 6.5 },
      { tag: 'rect', class: 'pet-eye', x: 68, y: 43, width: 13, height: 17, rx: 6.5 },
      { tag: 'rect', class: 'pet-arm pet-arm-l', x: 24, y: 80, width: 12, height: 27, rx: 6 },
      { tag: 'rect', class: 'pet-arm pet-arm-r', x: 84, y: 80, width: 12, height: 27, rx: 6 },
      { tag: 'rect', class: 'pet-leg pet-leg-l', x: 44, y: 112, width: 12, height: 20, rx: 6, fill: '#2a2d48' },
      { tag: 'rect', class: 'pet-leg pet-leg-r', x: 64, y: 112, width: 12, height: 20, rx: 6, fill: '#2a2d48' },
      { tag: 'path', d: 'M100 78 v-15 a5 5 0 0 1 10 0 v17 a3.2 3.2 0 0 1 -6.4 0 v-12', stroke: '#dfe3f5' },
    ]) assert.ok(find(tree, shape), JSON.stringify(shape));
    assert.ok(inside(find(tree, '.pet-eyes'), headOf(tree)));
  });

  test('scarf and laptop are drawn by the classic body only', () => {
    const scarf = figure({ look: look({ accessory: 'scarf' }) });
    assert.ok(find(scarf, { d: 'M32 78 Q60 90 88 78 L88 86 Q60 98 32 86 Z', fill: '#ef476f' }));
    const hipster = figure({ look: look({ accessory: 'hipster' }) });
    const laptop = find(hipster, '.pet-laptop');
    assert.ok(find(laptop, { tag: 'rect', x: 37, y: 96, width: 46, height: 25, fill: '#cfd3de' }));
    assert.ok(find(headOf(hipster), { d: 'M21 60 Q22 96 60 102 Q98 96 99 60 Q92 76 60 77 Q28 76 21 60 Z' }), 'the beard on the head');
    for (const species of ['fluff', 'ghost']) {
      const blob = figure({ look: look({ species, accessory: 'hipster' }) });
      assert.equal(find(blob, '.pet-laptop'), null, `${species} has no laptop`);
      assert.ok(find(blob, { d: 'M17 34 C14 8 48 -2 74 2 C96 5 108 18 104 34 Z' }), `${species} has the beanie`);
      assert.equal(find(figure({ look: look({ species, accessory: 'scarf' }) }), { fill: '#ef476f' }), null, `${species} has no scarf`);
    }
  });
});

describe('the blob species', () => {
  const bodies = [
    { kind: 'fluff', eyeY: 92, eyeDx: 13, armL: 22, armR: 98, armY: 100, top: 56, feet: true, mark: { tag: 'circle', cx: 60, cy: 96, r: 35 } },
    { kind: 'drop', eyeY: 100, eyeDx: 13, armL: 22, armR: 98, armY: 106, top: 48, feet: true, mark: { tag: 'ellipse', cx: 44, cy: 88, transform: 'rotate(25 44 88)' } },
    { kind: 'floppy', eyeY: 96, eyeDx: 12, armL: 36, armR: 84, armY: 116, top: 62, feet: true, mark: { tag: 'ellipse', class: 'pet-ear-r', cx: 94, cy: 92 } },
    { kind: 'sprout', eyeY: 98, eyeDx: 13, armL: 24, armR: 96, armY: 106, top: 52, feet: true, mark: { fill: '#5ccf6a' } },
    { kind: 'star', eyeY: 94, eyeDx: 11, armL: 24, armR: 96, armY: 104, top: 50, feet: true, mark: { 'stroke-width': 12, 'stroke-linejoin': 'round' } },
    { kind: 'ghost', eyeY: 88, eyeDx: 13, armL: 22, armR: 98, armY: 98, top: 54, feet: false, mark: { opacity: 0.92 } },
  ];
  for (const c of bodies) {
    test(`${c.kind}: eyes, mouth, cheeks, arms, accessory offsets and feet`, () => {
      const tree = figure({ look: look({ species: c.kind, accessory: 'glasses' }) });
      assert.ok(find(tree, c.mark), `body shape ${JSON.stringify(c.mark)}`);
      const eyes = findAll(tree, is('.pet-eye'));
      assert.deepEqual(eyes.map((e) => [e.children[0].attrs.cx, e.children[0].attrs.cy]),
        [[String(60 - c.eyeDx), String(c.eyeY)], [String(60 + c.eyeDx), String(c.eyeY)]]);
      assert.equal(find(tree, '.pet-mouth').attrs.d, `M54 ${c.eyeY + 14} q6 5 12 0`);
      assert.equal(find(tree, '.pet-mouth').attrs.stroke, '#3b2340');
      assert.ok(find(tree, { tag: 'ellipse', cx: 60 - c.eyeDx - 9, cy: c.eyeY + 11, rx: 5, ry: 3, fill: '#ff8fb1' }), 'left cheek');
      assert.deepEqual([find(tree, '.pet-arm-l').attrs.cx, find(tree, '.pet-arm-r').attrs.cx, find(tree, '.pet-arm-r').attrs.cy],
        [String(c.armL), String(c.armR), String(c.armY)]);
      // Glasses sit at the eyes: shifted by eyeY - 51.5.
      const glasses = find(tree, { tag: 'circle', cx: 45.5, cy: 51.5, r: 11 });
      assert.equal(glasses.parent.parent.attrs.transform, `translate(0 ${c.eyeY - 51.5})`);
      const hat = find(figure({ look: look({ species: c.kind, accessory: 'hat' }) }), { d: 'M46 24 L60 -10 L74 24 Z' });
      assert.equal(hat.parent.attrs.transform, `translate(0 ${c.top - 20})`);
      assert.equal(!!find(tree, '.pet-legs'), c.feet);
      assert.deepEqual(classes(find(tree, '.pet-bob')), c.kind === 'ghost' ? ['pet-bob', 'pet-float'] : ['pet-bob']);
    });
  }

  test('fluff: twelve puffs on a circle of 33 about (60, 96)', () => {
    const tree = figure({ look: look({ species: 'fluff' }) });
    const puffs = findAll(tree, (n) => n.tag === 'circle' && n.attrs.r === '10');
    assert.equal(puffs.length, 12);
    assert.deepEqual([puffs[0].attrs.cx, puffs[0].attrs.cy], ['93', '96']);
    assert.deepEqual([puffs[3].attrs.cx, puffs[3].attrs.cy], ['60', '129']);
  });

  const feet = [
    { head: 'light', body: null, want: 'fill:var(--accent-2)' },
    { head: 'body', body: null, want: 'fill:var(--accent-2)' },
    { head: 'light', body: ['#4fc3f7', '#4361ee'], want: 'fill:#4361ee' },
    { head: 'dark', body: null, want: 'fill:#2a2d48' },
    { head: 'dark', body: ['#4fc3f7', '#4361ee'], want: 'fill:#2a2d48' },
  ];
  for (const c of feet) {
    test(`feet with head ${c.head} and body ${c.body}: ${c.want}`, () => {
      const tree = figure({ look: look({ species: 'drop', head: c.head, body: c.body }) });
      const legs = findAll(tree, is('.pet-leg'));
      assert.deepEqual(legs.map((l) => [l.attrs.cx, l.attrs.cy, l.attrs.rx, l.attrs.ry, l.attrs.style]),
        [['47', '131', '9', '5.5', c.want], ['73', '131', '9', '5.5', c.want]]);
    });
  }

  test('sad and sick faces', () => {
    const sad = figure({ look: look({ species: 'star' }), mood: 'sad' });
    assert.ok(find(sad, { d: 'M42 80 l10 3 M78 80 l-10 3', stroke: '#3b2340', opacity: 0.7 }), 'brows');
    assert.equal(find(sad, '.pet-mouth').attrs.d, 'M54 112 q6 -5 12 0');
    const sick = figure({ look: look({ species: 'star' }), mood: 'sick' });
    assert.equal(find(sick, '.pet-sweat').attrs.d, 'M88 72 q-5 8 0 11 q5 -3 0 -11 z');
    assert.ok(find(sick, { tag: 'ellipse', cx: 40, fill: '#8fd18f' }), 'green cheeks');
  });
});

describe('the black cat and the spitz', () => {
  const real = (species, changes = {}, props = {}) => figure({ look: look({ species, ...changes }), ...props });

  const eyeColours = [
    { species: 'blackcat', eyes: '#2fd4ff', want: '#d6c63c' },
    { species: 'blackcat', eyes: '#2FD4FF', want: '#d6c63c' },
    { species: 'spitz', eyes: '#2Fd4fF', want: '#4a2a14' },
    { species: 'blackcat', eyes: '#ff5fa2', want: '#ff5fa2' },
    { species: 'spitz', eyes: '#3ddc84', want: '#3ddc84' },
  ];
  for (const c of eyeColours) {
    test(`${c.species} with eyes ${c.eyes} looks out in ${c.want}`, () => {
      const eye = find(find(real(c.species, { eyes: c.eyes }), '.q-eye'), (c.species === 'blackcat' ? 'ellipse' : 'circle'));
      assert.equal(eye.attrs.fill, c.want);
      assert.equal(pet.realPetEyeColor(c.species, c.eyes), c.want);
    });
  }

  test('group classes carry the kind and the mood', () => {
    assert.deepEqual(classes(find(real('blackcat', {}, { mood: 'sick' }), '.q-pet')), ['q-pet', 'q-cat', 'mood-sick']);
    assert.deepEqual(classes(find(real('spitz', {}, { mood: 'happy' }), '.q-pet')), ['q-pet', 'q-spitz', 'mood-happy']);
    assert.ok(find(real('blackcat'), '.q-paw-wave') && find(real('spitz'), '.q-paw-wave'));
  });

  test('the body pair and the head do not change a real pet', () => {
    const shape = (n) => ({ tag: n.tag, attrs: n.attrs, text: n.text, children: n.children.map(shape) });
    // The drawings' own ids differ from instance to instance.
    const drawn = (tree) => JSON.stringify(shape(find(tree, '.q-pet'))).replace(/(catfur|catshine|spitzfur)[A-Za-z0-9_-]+/g, '$1');
    for (const species of ['blackcat', 'spitz']) {
      const plain = drawn(real(species));
      for (const changes of [{ head: 'dark' }, { head: 'body' }, { body: ['#ff0000', '#00ff00'] }]) {
        assert.equal(drawn(real(species, changes)), plain, `${species} with ${JSON.stringify(changes)}`);
      }
    }
  });

  for (const accessory of ['none', 'hat', 'crown', 'bow', 'glasses', 'headphones', 'scarf', 'hipster']) {
    test(`accessory ${accessory} on the real pets`, () => {
      const shown = ['hat', 'crown', 'bow'].includes(accessory);
      for (const [species, x, y] of [['blackcat', 88, 70], ['spitz', 83, 62]]) {
        const tree = real(species, { accessory });
        const hat = find(tree, '.q-hat');
        assert.equal(!!hat, shown, `${species}`);
        if (hat) assert.equal(hat.attrs.transform, `translate(${Math.round((x - 25.2) * 10) / 10} ${Math.round((y - 8.4) * 10) / 10}) scale(0.42)`);
        for (const other of [{ tag: 'circle', cx: 45.5, r: 11 }, { d: 'M16 50 C16 6 104 6 104 50' }, { d: 'M32 78 Q60 90 88 78 L88 86 Q60 98 32 86 Z' }, { fill: '#b07a4a' }, { fill: '#c8553d' }]) {
          assert.equal(find(tree, other), null, `${species} has no ${JSON.stringify(other)}`);
        }
      }
    });
  }

  const tongues = [
    { mood: 'normal', tongue: true, brow: false, sweat: false },
    { mood: 'happy', tongue: true, brow: false, sweat: false },
    { mood: 'sad', tongue: false, brow: true, sweat: false },
    { mood: 'sick', tongue: false, brow: true, sweat: true },
  ];
  for (const c of tongues) {
    test(`spitz and cat when ${c.mood}`, () => {
      const spitz = real('spitz', {}, { mood: c.mood });
      assert.equal(!!find(spitz, '.q-tongue'), c.tongue);
      assert.equal(!!find(spitz, { d: 'M85.5 70.6 l6 1.4' }), c.brow);
      assert.equal(!!find(spitz, '.pet-sweat'), c.sweat);
      const cat = real('blackcat', {}, { mood: c.mood });
      assert.equal(!!find(cat, { d: 'M91 75.5 l7 1.6' }), c.brow);
      assert.equal(!!find(cat, { d: 'M104 89 q2 2 4 0' }), c.mood === 'happy', 'the happy mouth');
    });
  }

  test('the spitz fur: puff rings and the gradient in view-box units', () => {
    const tree = real('spitz');
    const fur = findAll(tree, is('radialGradient')).find((g) => g.attrs.id.startsWith('spitzfur'));
    assert.deepEqual([fur.attrs.gradientUnits, fur.attrs.cx, fur.attrs.cy, fur.attrs.r], ['userSpaceOnUse', '70', '70', '62']);
    const body = find(tree, '.q-body');
    assert.equal(findAll(body, (n) => n.tag === 'circle' && n.attrs.r === '7.5').length, 12);
    assert.equal(findAll(body, (n) => n.tag === 'circle' && n.attrs.r === '6.5').length, 9);
    assert.equal(findAll(find(tree, '.q-head'), (n) => n.tag === 'circle' && n.attrs.r === '5.5').length, 11);
    assert.deepEqual(findAll(find(tree, '.q-tail'), is('circle')).map((c) => [c.attrs.cx, c.attrs.cy, c.attrs.r]),
      [['43', '96', '8'], ['39', '86', '9'], ['41', '75', '9.5'], ['49', '68', '9.5'], ['59', '69', '8'], ['65', '75', '6']]);
  });
});
