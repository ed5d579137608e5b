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

export function TabButton({ active, onClick, icon, label, badge }) {
  return (
    <button type="button" className={active ? 'tab active' : 'tab'} onClick={onClick}>
      <Icon name={icon} size={18} />
      <span className="tab-label">{label}</span>
      {badge > 0 ? <span className="badge-count">{badge}</span> : null}
    </button>
  );
}
