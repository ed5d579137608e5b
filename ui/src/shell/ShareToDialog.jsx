import { useI18n } from '../i18n/index.js';
import { Avatar } from '../widgets/index.js';

/** The names of shared files (the part after the last "/"), or the shared text. */
export function sharedSummary(item) {
  if (item.files.length > 0) return item.files.map((p) => p.slice(p.lastIndexOf('/') + 1)).join(', ');
  return item.text;
}

/** Picks the chat that receives an item shared from a mobile host. */
export function ShareToDialog({ item, groups, onPick, onCancel }) {
  const { t } = useI18n();
  return (
    <div className="dialog-backdrop" onMouseDown={(e) => { if (e.target === e.currentTarget) onCancel(); }}>
      <div className="dialog share-dialog">
        <div className="dialog-title">{t('shareTo')}</div>
        <div className="muted small ellipsis">{sharedSummary(item)}</div>
        <div className="share-list">
          {groups.map((g) => (
            <button type="button" className="share-item" key={g.id} onClick={() => onPick(g)}>
              <Avatar id={g.id} label={g.name} size={34} />
              <span className="ellipsis">{g.name}</span>
            </button>
          ))}
        </div>
        <div className="dialog-actions">
          <button type="button" className="btn" onClick={onCancel}>{t('cancel')}</button>
        </div>
      </div>
    </div>
  );
}
