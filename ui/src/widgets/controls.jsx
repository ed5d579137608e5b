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
 * as it reads: a line may break only after a "·", each part stays whole.
 */
export function PartsText({ text }) {
  const parts = String(text ?? '').split(kPartSeparator);
  if (parts.length < 2) return text;
  return parts.map((part, i) => (
    // The parts of one text never move: their place is their identity.
    // eslint-disable-next-line react/no-array-index-key
    <span key={i}>
      {i > 0 ? ' ' : null}
      <span className="part">{i < parts.length - 1 ? `${part} ·` : part}</span>
    </span>
  ));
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
