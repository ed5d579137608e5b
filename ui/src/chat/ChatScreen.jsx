// Stand-in until the chat screen is built: its header with Back and the name.
import { useI18n } from '../i18n/I18nProvider.jsx';
import { Avatar } from '../i18n/components.jsx';
import { Icon } from '../shell/Icon.jsx';

export function ChatScreen({ group, onBack }) {
  const { t } = useI18n();
  return (
    <div className="screen chat">
      <div className="bg-layer" />
      <div className="chat-top">
        <button type="button" className="icon-btn" title={t('back')} onClick={onBack}><Icon name="back" /></button>
        <Avatar id={group.id} label={group.name} size={34} />
        <div className="chat-title grow ellipsis">{group.name}</div>
      </div>
      <div className="loading">{t('noMessages')}</div>
    </div>
  );
}
