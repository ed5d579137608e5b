// The pet drawings: PetFigure (every species, pose, mood, prop and growth
// stage) and PetEgg. Each drawing is an inline SVG of plain shapes whose
// classes the style sheet animates; the view box starts at y = -44 so that
// props held over the head fit. Every drawing names its gradients with an id
// of its own, so many figures can share one page. Colours that may be theme
// variables go into style values: presentation attributes take no var().
import { BLOB_BODIES, DEFAULT_LOOK, petFamily } from './look.js';
import { mouthPath, ringCircles, starPath, useSvgId } from './shapes.js';
import { PetAccessory } from './PetAccessory.jsx';
import { RealPetFigure } from './RealPetFigure.jsx';

const kViewBox = '0 -44 120 184';
const kDark = '#2a2d48';

/** The body pair of a look, or the theme's two accent colours when it has none. */
export function bodyColors(look) {
  return Array.isArray(look?.body) && look.body.length === 2 ? look.body : ['var(--accent)', 'var(--accent-2)'];
}

function BodyGradient({ id, c0, c1 }) {
  return (
    <linearGradient id={id} x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" style={{ stopColor: c0 }} />
      <stop offset="1" style={{ stopColor: c1 }} />
    </linearGradient>
  );
}

function EyeGradient({ id, color }) {
  return (
    <radialGradient id={id} cx="0.5" cy="0.4" r="0.6">
      <stop offset="0" stopColor="#ffffff" />
      <stop offset="0.35" stopColor={color} stopOpacity="0.75" />
      <stop offset="1" stopColor={color} />
    </radialGradient>
  );
}

// Face plate, outline, ear and inner-ear colours by the look's head.
function headColors(head, c0, bodyFill) {
  if (head === 'dark') return { plate: kDark, outline: '#3d4166', ear: '#33365a', inner: c0 };
  if (head === 'body') return { plate: bodyFill, outline: 'rgba(0,0,0,0.12)', ear: bodyFill, inner: '#ffffff' };
  return { plate: '#f6f7ff', outline: '#d6daf0', ear: '#eef0ff', inner: c0 };
}

function ClassicEars({ species, colors, eyes }) {
  const { ear, inner, outline } = colors;
  switch (species) {
    case 'cat':
      return (
        <>
          <path d="M24 40 L29 6 L52 27 Z" fill={ear} stroke={outline} strokeWidth="1.5" strokeLinejoin="round" />
          <path d="M96 40 L91 6 L68 27 Z" fill={ear} stroke={outline} strokeWidth="1.5" strokeLinejoin="round" />
          <path d="M30 32 L32.5 15 L44 26 Z" style={{ fill: inner }} />
          <path d="M90 32 L87.5 15 L76 26 Z" style={{ fill: inner }} />
        </>
      );
    case 'bunny':
      return (
        <>
          <ellipse cx="40" cy="4" rx="9" ry="24" transform="rotate(-10 40 4)" fill={ear} stroke={outline} strokeWidth="1.5" />
          <ellipse cx="80" cy="4" rx="9" ry="24" transform="rotate(10 80 4)" fill={ear} stroke={outline} strokeWidth="1.5" />
          <ellipse cx="40" cy="6" rx="4.5" ry="17" transform="rotate(-10 40 6)" style={{ fill: inner }} />
          <ellipse cx="80" cy="6" rx="4.5" ry="17" transform="rotate(10 80 6)" style={{ fill: inner }} />
        </>
      );
    case 'bear':
      return (
        <>
          <circle cx="27" cy="25" r="13" fill={ear} stroke={outline} strokeWidth="1.5" />
          <circle cx="93" cy="25" r="13" fill={ear} stroke={outline} strokeWidth="1.5" />
          <circle cx="27" cy="25" r="6.5" style={{ fill: inner }} />
          <circle cx="93" cy="25" r="6.5" style={{ fill: inner }} />
        </>
      );
    case 'robot':
      return (
        <>
          <path d="M60 21 V5" stroke={outline} strokeWidth="3" strokeLinecap="round" />
          <circle className="pet-antenna" cx="60" cy="3" r="5.5" fill={eyes} />
          <rect x="9" y="42" width="8" height="18" rx="3" fill={ear} stroke={outline} strokeWidth="1.5" />
          <rect x="103" y="42" width="8" height="18" rx="3" fill={ear} stroke={outline} strokeWidth="1.5" />
        </>
      );
    case 'alien':
      return (
        <>
          <path d="M44 22 L32 2" stroke={outline} strokeWidth="3" strokeLinecap="round" />
          <path d="M76 22 L88 2" stroke={outline} strokeWidth="3" strokeLinecap="round" />
          <circle className="pet-antenna" cx="31" cy="1" r="5" fill="#9cff57" />
          <circle className="pet-antenna" cx="89" cy="1" r="5" fill="#9cff57" />
        </>
      );
    default:
      // Any other species keeps a plain face plate.
      return null;
  }
}

function classicMouth(mood) {
  if (mood === 'sad' || mood === 'sick') return 'M55 67 q5 -4 10 0';
  if (mood === 'happy') return 'M53 62 q7 7 14 0';
  return 'M55 64 q5 4 10 0';
}

/** The classic figure: cat, bunny, bear, robot, alien, and any species not known. */
function ClassicFigure({ look, c1, bodyFill, eyeFill, mood, colors }) {
  const { species, eyes, accessory } = look;
  const robot = species === 'robot';
  const cheek = mood === 'sick' ? '#8fd18f' : '#ff7aa8';
  return (
    <>
      <g className="pet-tail">
        <path d="M84 108 C104 106 112 90 104 74" fill="none" style={{ stroke: c1 }} strokeWidth="5" strokeLinecap="round" />
        <path d="M100 78 v-15 a5 5 0 0 1 10 0 v17 a3.2 3.2 0 0 1 -6.4 0 v-12" fill="none" stroke="#dfe3f5" strokeWidth="2.6" strokeLinecap="round" />
      </g>
      <g className="pet-legs">
        <rect className="pet-leg pet-leg-l" x="44" y="112" width="12" height="20" rx="6" fill={kDark} />
        <rect className="pet-leg pet-leg-r" x="64" y="112" width="12" height="20" rx="6" fill={kDark} />
      </g>
      <g className="pet-bob">
        <rect x="34" y="74" width="52" height="46" rx="20" fill={bodyFill} />
        <rect x="46" y="85" width="28" height="23" rx="6" fill="#ffffff" opacity="0.9" />
        <rect x="54" y="82" width="12" height="6" rx="2" fill={kDark} />
        <path d="M51 95 h18 M51 100 h12" stroke="#9aa0c8" strokeWidth="2" strokeLinecap="round" />
        <g className="pet-head">
          <ClassicEars species={species} colors={colors} eyes={eyes} />
          <rect x="15" y="20" width="90" height="62" rx={robot ? 18 : 30} fill={colors.plate} stroke={colors.outline} strokeWidth="1.5" />
          <rect x="25" y="31" width="70" height="41" rx={robot ? 10 : 19} fill="#1a1c2e" />
          <g className="pet-eyes">
            <rect className="pet-eye" x="39" y="43" width="13" height="17" rx="6.5" fill={eyeFill} />
            <rect className="pet-eye" x="68" y="43" width="13" height="17" rx="6.5" fill={eyeFill} />
          </g>
          <path className="pet-mouth" d={classicMouth(mood)} fill="none" stroke={eyes} strokeWidth="2.2" strokeLinecap="round" />
          <circle cx="33" cy="64" r="4" fill={cheek} opacity="0.55" />
          <circle cx="87" cy="64" r="4" fill={cheek} opacity="0.55" />
          {mood === 'sick' ? <path className="pet-sweat" d="M92 30 q-5 8 0 11 q5 -3 0 -11 z" fill="#7fd3ff" /> : null}
          {mood === 'sad' ? (
            <path d="M38 40 l12 3 M82 40 l-12 3" stroke={eyes} strokeWidth="2" strokeLinecap="round" opacity="0.8" />
          ) : null}
          <PetAccessory accessory={accessory} />
        </g>
        {accessory === 'scarf' ? (
          <>
            <path d="M32 78 Q60 90 88 78 L88 86 Q60 98 32 86 Z" fill="#ef476f" />
            <path d="M74 86 l6 18 l-9 -2 z" fill="#d43a5f" />
          </>
        ) : null}
        {accessory === 'hipster' ? (
          <g className="pet-laptop">
            <rect x="37" y="96" width="46" height="25" rx="3" fill="#cfd3de" stroke="#9ea4b8" strokeWidth="1.2" />
            <circle cx="60" cy="108" r="4" fill="#ffffff" opacity="0.85" />
            <circle cx="46" cy="102" r="3" fill="#ef476f" />
            <rect x="70" y="112" width="8" height="5" rx="1.5" fill="#06d6a0" />
            <rect x="32" y="120" width="56" height="5" rx="2.5" fill="#9ea4b8" />
          </g>
        ) : null}
        <rect className="pet-arm pet-arm-l" x="24" y="80" width="12" height="27" rx="6" fill={bodyFill} />
        <rect className="pet-arm pet-arm-r" x="84" y="80" width="12" height="27" rx="6" fill={bodyFill} />
      </g>
    </>
  );
}

/** The body shape of a blob species, in `fill` unless a shape names its own colour. */
export function PetSpeciesBody({ kind, fill }) {
  switch (kind) {
    case 'fluff':
      return (
        <>
          {ringCircles(60, 96, 33, 33, 12, 10).map((c, i) => <circle key={i} cx={c.cx} cy={c.cy} r={c.r} fill={fill} />)}
          <circle cx="60" cy="96" r="35" fill={fill} />
          <path d="M52 62 q-2 -12 6 -14 q-2 8 4 10 q2 -9 10 -8 q-6 4 -4 12" fill={fill} />
        </>
      );
    case 'drop':
      return (
        <>
          <path d="M60 44 C70 64 98 80 98 104 C98 124 82 134 60 134 C38 134 22 124 22 104 C22 80 50 64 60 44 Z" fill={fill} />
          <ellipse cx="44" cy="88" rx="6" ry="10" fill="#ffffff" opacity="0.35" transform="rotate(25 44 88)" />
        </>
      );
    case 'floppy':
      return (
        <>
          <circle cx="60" cy="98" r="35" fill={fill} />
          <g transform="rotate(12 30 66)">
            <ellipse className="pet-ear-l" cx="26" cy="92" rx="9" ry="26" fill={fill} stroke="rgba(0,0,0,0.12)" strokeWidth="1.2" />
          </g>
          <g transform="rotate(-12 90 66)">
            <ellipse className="pet-ear-r" cx="94" cy="92" rx="9" ry="26" fill={fill} stroke="rgba(0,0,0,0.12)" strokeWidth="1.2" />
          </g>
        </>
      );
    case 'sprout':
      return (
        <>
          <path d="M60 50 q-16 -16 -26 -8 q10 10 26 8 z" fill="#5ccf6a" />
          <path d="M60 50 q14 -20 26 -12 q-10 12 -26 12 z" fill="#3aa856" />
          <path d="M60 48 C66 62 96 72 96 102 C96 124 80 134 60 134 C40 134 24 124 24 102 C24 72 54 62 60 48 Z" fill={fill} />
        </>
      );
    case 'star':
      // The wide stroke in the body colour rounds the points.
      return <path d={starPath(60, 96, 46, 24)} fill={fill} stroke={fill} strokeWidth="12" strokeLinejoin="round" />;
    case 'ghost':
      return (
        <path
          d="M24 98 C24 70 40 52 60 52 C80 52 96 70 96 98 L96 130 q-6 8 -12 0 q-6 8 -12 0 q-6 8 -12 0 q-6 8 -12 0 q-6 8 -12 0 q-6 8 -12 0 Z"
          fill={fill}
          opacity="0.92"
        />
      );
    default:
      return null;
  }
}

function BlobEye({ x, y, color }) {
  return (
    <g className="pet-eye">
      <ellipse cx={x} cy={y} rx="8.5" ry="9.5" fill="#ffffff" />
      <circle cx={x} cy={y + 1} r="6" fill={color} />
      <circle cx={x} cy={y + 1.5} r="3.6" fill="#1b1b2b" />
      <circle cx={x - 2.5} cy={y - 2.5} r="2.2" fill="#ffffff" />
    </g>
  );
}

/** A blob species (fluff, drop, floppy, sprout, star, ghost) with its face, arms and feet. */
export function SimplePetFigure({ kind, bodyFill, footFill, eyeColor, mood, accessory }) {
  const p = BLOB_BODIES[kind] ?? BLOB_BODIES.fluff;
  const { eyeY, eyeDx } = p;
  const cheek = mood === 'sick' ? '#8fd18f' : '#ff8fb1';
  return (
    <>
      <g className={kind === 'ghost' ? 'pet-bob pet-float' : 'pet-bob'}>
        <PetSpeciesBody kind={kind} fill={bodyFill} />
        <g className="pet-head">
          <g className="pet-eyes">
            <BlobEye x={60 - eyeDx} y={eyeY} color={eyeColor} />
            <BlobEye x={60 + eyeDx} y={eyeY} color={eyeColor} />
          </g>
          <path className="pet-mouth" d={mouthPath(mood, eyeY + 14)} fill="none" stroke="#3b2340" strokeWidth="2.4" strokeLinecap="round" />
          <ellipse cx={60 - eyeDx - 9} cy={eyeY + 11} rx="5" ry="3" fill={cheek} opacity="0.7" />
          <ellipse cx={60 + eyeDx + 9} cy={eyeY + 11} rx="5" ry="3" fill={cheek} opacity="0.7" />
          {mood === 'sick' ? <path className="pet-sweat" d={`M88 ${eyeY - 22} q-5 8 0 11 q5 -3 0 -11 z`} fill="#7fd3ff" /> : null}
          {mood === 'sad' ? (
            <path
              d={`M${60 - eyeDx - 7} ${eyeY - 14} l10 3 M${60 + eyeDx + 7} ${eyeY - 14} l-10 3`}
              stroke="#3b2340"
              strokeWidth="2"
              strokeLinecap="round"
              opacity="0.7"
            />
          ) : null}
          <PetAccessory accessory={accessory} top={p.top - 20} eyes={eyeY - 51.5} />
        </g>
        <ellipse className="pet-arm pet-arm-l" cx={p.armL} cy={p.armY} rx="6" ry="9" fill={bodyFill} />
        <ellipse className="pet-arm pet-arm-r" cx={p.armR} cy={p.armY} rx="6" ry="9" fill={bodyFill} />
      </g>
      {p.feet ? (
        <g className="pet-legs">
          <ellipse className="pet-leg pet-leg-l" cx="47" cy="131" rx="9" ry="5.5" style={{ fill: footFill }} />
          <ellipse className="pet-leg pet-leg-r" cx="73" cy="131" rx="9" ry="5.5" style={{ fill: footFill }} />
        </g>
      ) : null}
    </>
  );
}

function PropShapes({ prop, c0 }) {
  switch (prop) {
    case 'envelope':
      return (
        <g className="pet-envelope">
          <rect x="36" y="-34" width="48" height="32" rx="4" fill="#ffffff" stroke="#c8cce6" strokeWidth="1.5" />
          <path className="pet-flap" d="M36 -32 L60 -14 L84 -32" fill="#f1f2fb" stroke="#c8cce6" strokeWidth="1.5" strokeLinejoin="round" />
          <circle cx="60" cy="-16" r="4.5" style={{ fill: c0 }} />
        </g>
      );
    case 'box':
      return (
        <>
          <rect x="38" y="-36" width="44" height="34" rx="3" fill="#d9a066" stroke="#b07a45" strokeWidth="1.5" />
          <path d="M38 -26 h44 M60 -36 v10" fill="none" stroke="#b07a45" strokeWidth="1.5" />
          <rect x="52" y="-22" width="16" height="9" rx="2" fill="#fff4e6" />
        </>
      );
    case 'camera':
      return (
        <>
          <rect x="38" y="-30" width="44" height="28" rx="6" fill={kDark} />
          <rect x="46" y="-35" width="12" height="7" rx="2" fill={kDark} />
          <circle cx="60" cy="-16" r="9" fill="#5a6090" stroke="#c8cce6" strokeWidth="2" />
          <circle cx="60" cy="-16" r="4" fill="#8ffcff" />
          <circle className="pet-flash" cx="76" cy="-25" r="3" fill="#fff6a8" />
        </>
      );
    default:
      return null;
  }
}

const kLetterFont = 'system-ui, sans-serif';

function SleepLetters() {
  return (
    <g className="pet-zzz" fill="#9aa0c8" fontWeight="700" fontFamily={kLetterFont}>
      <text x="92" y="16" fontSize="12">z</text>
      <text x="100" y="4" fontSize="15">z</text>
      <text x="110" y="-10" fontSize="18">Z</text>
    </g>
  );
}

const kSparkle = 'M0 -6 L1.6 -1.6 L6 0 L1.6 1.6 L0 6 L-1.6 1.6 L-6 0 L-1.6 -1.6 Z';
const kSparkles = [[18, 40, 1], [104, 30, 0.8], [96, 100, 0.7], [12, 96, 0.9], [60, -6, 0.75]];

// The placement sits on a group of its own: the pulsing animation sets the
// star's transform, which would otherwise replace the placement.
function GrowthSparkles() {
  return (
    <g className="growth-sparkles" aria-hidden="true">
      {kSparkles.map(([x, y, s], n) => (
        <g key={n} transform={`translate(${x} ${y}) scale(${s})`}>
          <path className="growth-sparkle" d={kSparkle} fill="#ffd54a" style={{ animationDelay: `${0.45 * n}s` }} />
        </g>
      ))}
    </g>
  );
}

function classText(...parts) {
  return parts.filter(Boolean).join(' ');
}

/**
 * The pet. `facing` 1 draws it as designed, -1 mirrored (props and letters
 * with it). `growth` is the class text of the growth stage and adult form,
 * e.g. "stage-adult form-star"; empty outside the care game.
 */
export function PetFigure({ pose = 'idle', prop = 'none', facing = 1, look = DEFAULT_LOOK, mood = 'normal', growth = '' }) {
  const id = useSvgId();
  const [c0, c1] = bodyColors(look);
  const bodyId = `petBody${id}`;
  const eyeId = `petEye${id}`;
  const bodyFill = `url(#${bodyId})`;
  const eyeFill = `url(#${eyeId})`;
  const species = look?.species ?? DEFAULT_LOOK.species;
  const eyes = look?.eyes ?? DEFAULT_LOOK.eyes;
  const accessory = look?.accessory ?? DEFAULT_LOOK.accessory;
  const head = look?.head ?? DEFAULT_LOOK.head;
  const family = petFamily(species);
  const growthText = typeof growth === 'string' ? growth.trim() : '';
  const starForm = growthText.split(/\s+/).includes('form-star');

  let body;
  if (family === 'real') {
    body = <RealPetFigure kind={species} eyes={eyes} mood={mood} accessory={accessory} />;
  } else if (family === 'blob') {
    body = (
      <SimplePetFigure
        kind={species}
        bodyFill={bodyFill}
        footFill={head === 'dark' ? kDark : c1}
        eyeColor={eyes}
        mood={mood}
        accessory={accessory}
      />
    );
  } else {
    body = (
      <ClassicFigure
        look={{ species, eyes, accessory }}
        c1={c1}
        bodyFill={bodyFill}
        eyeFill={eyeFill}
        mood={mood}
        colors={headColors(head, c0, bodyFill)}
      />
    );
  }

  return (
    <svg
      className={classText('pet-svg', `pose-${pose}`, growthText)}
      viewBox={kViewBox}
      width="120"
      height="184"
      style={{ transform: `scaleX(${facing === -1 ? -1 : 1})` }}
    >
      <defs>
        <BodyGradient id={bodyId} c0={c0} c1={c1} />
        <EyeGradient id={eyeId} color={eyes} />
      </defs>
      <ellipse className="pet-shadow" cx="60" cy="134" rx="30" ry="5" fill="#000000" opacity="0.28" />
      {starForm ? <GrowthSparkles /> : null}
      <g className="pet-jump">
        {body}
        <g className={prop && prop !== 'none' ? 'pet-prop show' : 'pet-prop'}>
          <PropShapes prop={prop} c0={c0} />
        </g>
        {pose === 'sleep' ? <SleepLetters /> : null}
        {pose === 'ask' ? (
          <text className="pet-mark" x="98" y="12" fontSize="26" fontWeight="800" fill="#f9a825" fontFamily={kLetterFont}>!</text>
        ) : null}
      </g>
    </svg>
  );
}

/** The egg the pet hatches from; it wobbles faster while `cracking` and is never mirrored. */
export function PetEgg({ cracking = false, look = DEFAULT_LOOK }) {
  const id = useSvgId();
  const [c0, c1] = bodyColors(look);
  const shellId = `egg${id}`;
  return (
    <svg className={cracking ? 'pet-svg pet-egg cracking' : 'pet-svg pet-egg'} viewBox={kViewBox} width="120" height="184">
      <defs>
        <linearGradient id={shellId} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#ffffff" />
          <stop offset="1" stopColor="#e6e8f7" />
        </linearGradient>
      </defs>
      <ellipse className="pet-shadow" cx="60" cy="134" rx="30" ry="5" fill="#000000" opacity="0.28" />
      <g className="pet-egg-body">
        <path
          d="M60 46 C88 46 98 92 96 108 C94 126 80 134 60 134 C40 134 26 126 24 108 C22 92 32 46 60 46 Z"
          fill={`url(#${shellId})`}
          stroke="#d0d4ea"
          strokeWidth="1.5"
        />
        <circle cx="46" cy="82" r="7" style={{ fill: c0 }} opacity="0.8" />
        <circle cx="74" cy="100" r="9" style={{ fill: c1 }} opacity="0.8" />
        <circle cx="58" cy="118" r="5" style={{ fill: c0 }} opacity="0.6" />
        {cracking ? (
          <path d="M30 96 l10 -6 l8 8 l9 -9 l8 8 l10 -8 l9 6 l6 -3" fill="none" stroke="#7a7f9e" strokeWidth="2" strokeLinejoin="round" />
        ) : null}
      </g>
    </svg>
  );
}
