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

// A hyphen between two letters or digits, where a title must not break.
const kHyphenInWord = /(?<=[\p{L}\p{N}])-(?=[\p{L}\p{N}])/gu;
const kLetterOrDigit = /[\p{L}\p{N}]/u;

/** `text` with each hyphen inside a word made non-breaking (U+2011): "API‑ключ" never ends a line at "API-". */
export function nonBreakingHyphens(text) {
  return String(text ?? '').replace(kHyphenInWord, '\u2011');
}

/**
 * A title's text: never broken right after a hyphen inside a word, and never
 * leaving one character alone on its last line (Chinese and Japanese break
 * between any two characters): its last two letters or digits, with what
 * follows them, keep together.
 */
export function TitleText({ text }) {
  const whole = nonBreakingHyphens(text);
  const chars = [...whole];
  let start = chars.length;
  for (let letters = 0; start > 0 && letters < 2;) {
    start -= 1;
    if (kLetterOrDigit.test(chars[start])) letters += 1;
  }
  if (start === 0) return whole;
  return (
    <>
      {chars.slice(0, start).join('')}
      <span className="nobr">{chars.slice(start).join('')}</span>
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
