// Stand-in until the groups screen is built: one card per group that opens
// its chat, with the unread count.
import { useI18n } from '../i18n/I18nProvider.jsx';
import { Avatar } from '../i18n/components.jsx';

export function GroupsTab({ state, onOpen, activeId }) {
  const { t } = useI18n();
  const groups = Array.isArray(state.groups) ? state.groups : [];
  return (
    <div className="card-list stack-sm">
      {groups.map((g) => (
        <button type="button" key={g.id} className={g.id === activeId ? 'card group-card active row' : 'card group-card row'}
          onClick={() => onOpen(g.id)}>
          <Avatar id={g.id} label={g.name} size={44} />
          <span className="grow ellipsis">{g.name}</span>
          {g.chat?.unread > 0 ? <span className="badge-count">{g.chat.unread}</span> : null}
        </button>
      ))}
      {groups.length === 0 ? <div className="muted">{t('noMessages')}</div> : null}
    </div>
  );
}
