import { Icon } from './Icon.jsx';

/** An on/off switch that shows `checked` and reports toggles; it keeps no state. */
export function Switch({ checked, onChange, label }) {
  return (
    <label className="switch">
      <input type="checkbox" checked={!!checked} onChange={(e) => onChange?.(e.target.checked)} />
      <span className="track"><span className="thumb" /></span>
      {label ? <span className="switch-label">{label}</span> : null}
    </label>
  );
}

const kPartSeparator = ' · ';

/**
 * A text of parts joined by " · " ("2 of 3 online · 🔒 encrypted"), drawn
 * as it reads: each part stays whole, and a line may break only before a
 * "·", which goes with the part after it, so that no line ends with one.
 */
export function PartsText({ text }) {
  const parts = String(text ?? '').split(kPartSeparator);
  if (parts.length < 2) return text;
  return parts.map((part, i) => (
    // The parts of one text never move: their place is their identity.
    // eslint-disable-next-line react/no-array-index-key
    <span key={i}>
      {i > 0 ? ' ' : null}
      <span className="part">{i > 0 ? `· ${part}` : part}</span>
    </span>
  ));
}

// A hyphen between two letters or digits, where a title must not break,
// with the letter or digit on either side of it (a chain of them at once:
// "a-b-c").
const kHyphenJoint = /[\p{L}\p{N}](?:-[\p{L}\p{N}])+/gu;
const kLetterOrDigit = /[\p{L}\p{N}]/u;

// `text` with each hyphen inside a word held to its neighbours by a span
// that does not wrap: the characters stay the ones written.
function heldHyphens(text) {
  const out = [];
  let at = 0;
  for (const joint of text.matchAll(kHyphenJoint)) {
    if (joint.index > at) out.push(text.slice(at, joint.index));
    // The joints of one text never move: their place is their identity.
    out.push(<span key={joint.index} className="nobr">{joint[0]}</span>);
    at = joint.index + joint[0].length;
  }
  if (out.length === 0) return text;
  if (at < text.length) out.push(text.slice(at));
  return out;
}

/**
 * `text` as written, never broken right after a hyphen inside a word:
 * "API-ключ" never ends a line at "API-". Markup holds the hyphen to its
 * neighbours, so what is copied or found on the page is the text itself.
 */
export function HyphenText({ text }) {
  return heldHyphens(String(text ?? ''));
}

/**
 * A title's text: never broken right after a hyphen inside a word, and never
 * leaving one character alone on its last line (Chinese and Japanese break
 * between any two characters): its last two letters or digits, with what
 * follows them, keep together.
 */
export function TitleText({ text }) {
  const whole = String(text ?? '');
  const chars = [...whole];
  let start = chars.length;
  for (let letters = 0; start > 0 && letters < 2;) {
    start -= 1;
    if (kLetterOrDigit.test(chars[start])) letters += 1;
  }
  if (start === 0) return heldHyphens(whole);
  // In code units from here; an end that starts inside a hyphen's joint
  // takes the whole joint with it.
  let cut = chars.slice(0, start).join('').length;
  for (const joint of whole.matchAll(kHyphenJoint)) {
    if (joint.index < cut && cut < joint.index + joint[0].length) cut = joint.index;
  }
  return (
    <>
      {heldHyphens(whole.slice(0, cut))}
      <span className="nobr">{whole.slice(cut)}</span>
    </>
  );
}

export function TabButton({ active, onClick, icon, label, badge }) {
  return (
    <button type="button" className={active ? 'tab active' : 'tab'} onClick={onClick}>
      <Icon name={icon} size={18} />
      <span className="tab-label">{label}</span>
      {badge > 0 ? <span className="badge-count">{badge}</span> : null}
    </button>
  );
}
