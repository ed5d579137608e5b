// The black cat and the black spitz: animals seen from the side, facing
// right, in fixed colours. They take the look's eye colour and three of its
// accessories; their parts carry "q-" classes with animations of their own.
import { PetAccessory } from './PetAccessory.jsx';
import { ringCircles, useSvgId } from './shapes.js';

const kDefaultEyes = '#2fd4ff';

/** The look's default eye colour becomes yellow-green for the cat and dark brown for the spitz. */
export function realPetEyeColor(kind, eyes) {
  if (String(eyes).toLowerCase() !== kDefaultEyes) return eyes;
  return kind === 'blackcat' ? '#d6c63c' : '#4a2a14';
}

const kHats = ['hat', 'crown', 'bow'];

/**
 * A party hat, crown or bow, small, with the accessory's anchor (60, 20) put
 * on the head point (x, y). Other accessories do not fit a real animal.
 */
export function RealPetHat({ accessory, x, y }) {
  if (!kHats.includes(accessory)) return null;
  const dx = Math.round((x - 25.2) * 10) / 10;
  const dy = Math.round((y - 8.4) * 10) / 10;
  return (
    <g className="q-hat" transform={`translate(${dx} ${dy}) scale(0.42)`}>
      <PetAccessory accessory={accessory} />
    </g>
  );
}

const sadOrSick = (mood) => mood === 'sad' || mood === 'sick';

export function BlackCatFigure({ eyes, mood = 'normal', accessory = 'none' }) {
  const id = useSvgId();
  const furId = `catfur${id}`;
  const shineId = `catshine${id}`;
  const fur = `url(#${furId})`;
  const shine = `url(#${shineId})`;
  const body = 'M30 100 C30 88 46 84 62 86 C74 87 83 90 85 97 C87 107 80 116 64 117 C48 118 31 114 30 100 Z';
  return (
    <g className={`q-pet q-cat mood-${mood}`}>
      <defs>
        <linearGradient id={furId} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stopColor="#3a3a46" />
          <stop offset="0.45" stopColor="#1a1a21" />
          <stop offset="1" stopColor="#0d0d12" />
        </linearGradient>
        <radialGradient id={shineId} cx="0.4" cy="0.2" r="0.7">
          <stop offset="0" stopColor="#ffffff" stopOpacity="0.18" />
          <stop offset="1" stopColor="#ffffff" stopOpacity="0" />
        </radialGradient>
      </defs>
      <path className="q-tail" d="M33 101 C16 96 10 76 20 62 C25 55 33 56 31 65" fill="none" stroke="#17171d" strokeWidth="7" strokeLinecap="round" />
      <g className="q-legs q-legs-far" fill="#0c0c10">
        <g className="q-leg q-leg-b q-leg-back">
          <rect x="43" y="106" width="7" height="27" rx="3.5" />
          <ellipse cx="47" cy="132.5" rx="5" ry="2.5" />
        </g>
        <g className="q-leg q-leg-a q-leg-front">
          <rect x="73" y="104" width="6.5" height="29" rx="3.2" />
          <ellipse cx="77" cy="132.5" rx="4.8" ry="2.5" />
        </g>
      </g>
      <g className="q-body">
        <path d={body} fill={fur} />
        <path d={body} fill={shine} />
        <path d="M40 92 q10 -4 22 -3 M44 96 q10 -3 20 -2" fill="none" stroke="#4a4a58" strokeWidth="0.8" opacity="0.6" />
      </g>
      <g className="q-legs q-legs-near">
        <g className="q-leg q-leg-a q-leg-back">
          <path d="M33 98 C29 109 33 119 37 125 L37 132 L46 132 L46 125 C46 115 46 107 45 99 Z" fill={fur} />
          <ellipse cx="42" cy="132.5" rx="6" ry="2.6" fill="#141419" />
        </g>
        <g className="q-leg q-leg-b q-leg-front q-paw-wave">
          <rect x="79" y="103" width="8" height="30" rx="4" fill={fur} />
          <ellipse cx="84" cy="132.5" rx="5.5" ry="2.6" fill="#141419" />
        </g>
      </g>
      <g className="q-head">
        <path d="M78 92 C80 86 84 82 88 81 L92 92 Z" fill="#17171d" />
        <g className="q-ears">
          <path d="M80 76 L82 60 L91 71 Z" fill="#1d1d25" />
          <path d="M89 71 L97 59 L101 75 Z" fill="#1d1d25" />
          <path d="M82.5 73 L83.5 64 L88.5 70 Z" fill="#3b2a35" />
          <path d="M92 70 L96.5 63 L98.5 72 Z" fill="#3b2a35" />
        </g>
        <circle cx="90" cy="82" r="13" fill={fur} />
        <ellipse cx="100.5" cy="86.5" rx="7" ry="5.2" fill="#1b1b22" />
        <circle cx="88" cy="77" r="9" fill={shine} />
        <g className="q-eye">
          <ellipse cx="95" cy="80" rx="4.2" ry="3.4" fill={eyes} />
          <ellipse cx="95.6" cy="80" rx="1.1" ry="3" fill="#050506" />
          <circle cx="94" cy="78.8" r="0.9" fill="#ffffff" opacity="0.9" />
        </g>
        {sadOrSick(mood) ? <path d="M91 75.5 l7 1.6" stroke="#55556a" strokeWidth="1" strokeLinecap="round" /> : null}
        <path d="M105.5 84.2 l2.4 1.2 l-2 1.6 z" fill="#2c2c34" />
        <path d={mood === 'happy' ? 'M104 89 q2 2 4 0' : 'M104.5 89.5 q1.5 0.8 3 0'} fill="none" stroke="#3a3a46" strokeWidth="0.8" />
        <g stroke="#d8d8e4" strokeWidth="0.55" opacity="0.65">
          <path d="M102 87 L116 84" />
          <path d="M102 88.2 L116 88.6" />
          <path d="M101.5 89.4 L114.5 93" />
        </g>
        {mood === 'sick' ? <path className="pet-sweat" d="M86 66 q-4 6 0 9 q4 -3 0 -9 z" fill="#7fd3ff" /> : null}
        <RealPetHat accessory={accessory} x={88} y={70} />
      </g>
    </g>
  );
}

function Puffs({ circles, fill }) {
  return circles.map((c, i) => <circle key={i} cx={c.cx} cy={c.cy} r={c.r} fill={fill} />);
}

const kTailPuffs = [[43, 96, 8], [39, 86, 9], [41, 75, 9.5], [49, 68, 9.5], [59, 69, 8], [65, 75, 6]].map(([cx, cy, r]) => ({ cx, cy, r }));

export function SpitzFigure({ eyes, mood = 'normal', accessory = 'none' }) {
  const id = useSvgId();
  const furId = `spitzfur${id}`;
  const fur = `url(#${furId})`;
  return (
    <g className={`q-pet q-spitz mood-${mood}`}>
      <defs>
        <radialGradient id={furId} gradientUnits="userSpaceOnUse" cx="70" cy="70" r="62">
          <stop offset="0" stopColor="#4a4a58" />
          <stop offset="0.5" stopColor="#24242c" />
          <stop offset="1" stopColor="#0d0d11" />
        </radialGradient>
      </defs>
      <g className="q-legs q-legs-far">
        <rect className="q-leg q-leg-b q-leg-back" x="49" y="108" width="6.5" height="25" rx="3.2" fill="#0c0c10" />
        <rect className="q-leg q-leg-a q-leg-front" x="70" y="108" width="6.5" height="25" rx="3.2" fill="#0c0c10" />
      </g>
      <g className="q-tail">
        <Puffs circles={kTailPuffs} fill={fur} />
        <path d="M40 90 q-1 -12 8 -18 M48 72 q8 -3 13 1" fill="none" stroke="#55556a" strokeWidth="0.9" opacity="0.6" />
      </g>
      <g className="q-body">
        <Puffs circles={ringCircles(60, 100, 17, 13, 12, 7.5)} fill={fur} />
        <ellipse cx="60" cy="100" rx="18" ry="15" fill={fur} />
        <circle cx="47" cy="108" r="7" fill={fur} />
        <Puffs circles={ringCircles(75, 96, 9, 10, 9, 6.5)} fill={fur} />
        <circle cx="75" cy="96" r="11" fill={fur} />
        <path d="M70 90 q4 6 2 13 M76 92 q3 6 1 12 M52 96 q5 -2 10 0" fill="none" stroke="#55556a" strokeWidth="0.8" opacity="0.55" />
      </g>
      <g className="q-legs q-legs-near">
        <g className="q-leg q-leg-a q-leg-back">
          <rect x="43" y="108" width="8" height="25" rx="4" fill={fur} />
          <ellipse cx="47.5" cy="132.5" rx="5" ry="2.3" fill="#141419" />
        </g>
        <g className="q-leg q-leg-b q-leg-front q-paw-wave">
          <rect x="74" y="108" width="8" height="25" rx="4" fill={fur} />
          <ellipse cx="78.5" cy="132.5" rx="5" ry="2.3" fill="#141419" />
        </g>
      </g>
      <g className="q-head">
        <Puffs circles={ringCircles(82, 79, 13, 12, 11, 5.5)} fill={fur} />
        <g className="q-ears">
          <path d="M75 69 L78 55 L85 66 Z" fill="#1d1d25" />
          <path d="M84 66 L90 54 L93 68 Z" fill="#1d1d25" />
          <path d="M77.5 66 L78.8 59 L82.5 65 Z" fill="#3b2a35" />
          <path d="M86.5 64.5 L89.7 58.5 L91 66 Z" fill="#3b2a35" />
        </g>
        <circle cx="83" cy="77" r="12" fill={fur} />
        <path d="M89 76 C94 76.5 98.5 78.5 99 81.5 C98.5 84.5 93 85.5 89 84 Z" fill="#26262e" />
        {mood === 'happy' || mood === 'normal' ? <path className="q-tongue" d="M92.5 84.6 q2 4.2 4 0 z" fill="#e8738c" /> : null}
        <ellipse cx="98.6" cy="80.6" rx="2" ry="1.7" fill="#060607" />
        <circle cx="98" cy="80" r="0.6" fill="#ffffff" opacity="0.7" />
        <g className="q-eye">
          <circle cx="88.5" cy="74.5" r="2.7" fill={eyes} />
          <circle cx="88.8" cy="74.7" r="1.45" fill="#050506" />
          <circle cx="88" cy="73.7" r="0.75" fill="#ffffff" />
        </g>
        {sadOrSick(mood) ? <path d="M85.5 70.6 l6 1.4" stroke="#55556a" strokeWidth="1" strokeLinecap="round" /> : null}
        {mood === 'sick' ? <path className="pet-sweat" d="M76 60 q-4 6 0 9 q4 -3 0 -9 z" fill="#7fd3ff" /> : null}
        <RealPetHat accessory={accessory} x={83} y={62} />
      </g>
    </g>
  );
}

/** The black cat for "blackcat", the spitz for any other kind, with the adjusted eye colour. */
export function RealPetFigure({ kind, eyes, mood = 'normal', accessory = 'none' }) {
  const eyeColor = realPetEyeColor(kind, eyes);
  return kind === 'blackcat'
    ? <BlackCatFigure eyes={eyeColor} mood={mood} accessory={accessory} />
    : <SpitzFigure eyes={eyeColor} mood={mood} accessory={accessory} />;
}
